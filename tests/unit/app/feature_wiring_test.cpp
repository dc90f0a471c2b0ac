// Every local API action family built so far is served by the program, and no family's
// registration collides with another's.
#include "app/feature_wiring.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "app/updater/update_state.hpp"
#include "core/cloud/cloud_part.hpp"
#include "core/config/config_store.hpp"
#include "core/hub/edge_state.hpp"
#include "core/live/live_gateway.hpp"
#include "core/logging/hub_log.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/records/diag_journal.hpp"
#include "core/records/edge_action_queue.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/vision/ingest/vision_ingest.hpp"
#include "core/ws/dispatcher.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;

// Checks that the program's wiring gives a hub state parts that are connected to each other and to
// the right files. Most of the tests set APPDATA to a temporary folder, create a hub, run
// set_hub_parts and then read the parts back or send something through them. The order matters,
// since the paths of the action queue and the vision ring come from APPDATA. The last test needs
// no hub: it saves an update state and runs the start-up hook on it.
TEST(FeatureWiring, EveryBuiltActionFamilyHasItsHandlers) {
  corvane::testing::TempDir dir;
  corvane::testing::ScopedEnv appdata("APPDATA", dir.path().c_str());
  corvane::testing::LogCapture log;
  auto hub = ws::create_hub_state(config::HubConfig{});
  // In the start-up's order: the parts (the Lumetra runtime among them) before the actions.
  app::set_hub_parts(*hub, ws::WsHooks{});
  app::register_api_actions(*hub);
  // A failed registration shows as a log line, so the capture has to exist before the actions are
  // registered.
  EXPECT_FALSE(log.contains("本地 API 动作注册失败"));

  // The names come from the dispatcher's own table, so an action added there without a handler
  // fails here with no change to this test.
  for (const ws::ActionSpec& action : ws::action_table_for_tests()) {
    SCOPED_TRACE(action.name);
    EXPECT_NE(hub->actions().find(action.name), nullptr);
  }
}

TEST(FeatureWiring, TheEdgeStateHoldsTheActionQueueOfTheConfigurationFolder) {
  corvane::testing::TempDir dir;
  corvane::testing::ScopedEnv appdata("APPDATA", dir.path().c_str());
  const auto folder = config::config_dir();
  ASSERT_TRUE(folder);
  // A record left from the last run is there to be flushed.
  edge::EdgeActionRecord record = edge::new_edge_action_record();
  record.idempotency_key = "k-left";
  std::filesystem::create_directories(folder->parent_path());
  edge::EdgeActionQueue left{edge::edge_action_queue_path(*folder), {edge::new_queue_entry(record)}};
  ASSERT_TRUE(edge::rewrite_edge_action_queue(left));

  // Created after the rewrite, so the leftover record is already on disk when the parts are made.
  auto hub = ws::create_hub_state(config::HubConfig{});
  app::set_hub_parts(*hub, ws::WsHooks{});
  const auto state = hub->edge.get();
  // The lines below go through both pointers, so both are checked first.
  ASSERT_TRUE(state && state->action_queue());
  const auto queue = state->action_queue()->queue().read_blocking();
  EXPECT_EQ(queue->path, edge::edge_action_queue_path(*folder));
  ASSERT_EQ(queue->entries.size(), 1u);
  // The key shows that the entry is the one written above and not a new one.
  EXPECT_EQ(queue->entries[0].record.idempotency_key, "k-left");
}

TEST(FeatureWiring, TheCloudPartSubmitsThroughTheServersDiagnosticHook) {
  corvane::testing::TempDir dir;
  corvane::testing::ScopedEnv appdata("APPDATA", dir.path().c_str());
  corvane::testing::ScopedEnv home("HOME", dir.path().c_str());
  auto hub = ws::create_hub_state(config::HubConfig{});
  // Nothing is there before the wiring, so the part found below must come from set_hub_parts.
  EXPECT_FALSE(hub->cloud.get());

  // The program's hooks as main() leaves them: the diagnostic journal serves both.
  const ws::WsHooks served = app::set_hub_parts(*hub, ws::WsHooks{});
  ASSERT_TRUE(hub->cloud.get());
  ASSERT_TRUE(served.submit_diagnostic);
  ASSERT_TRUE(hub->cloud.get()->submit_diagnostic());
  {
    // The block ends this runtime before the queue is read back from disk.
    runtime::TaskRuntime runtime;
    runtime.block_on(
        hub->cloud.get()->submit_diagnostic()(records::diag_event_error("supervisor", "TASK_EXITED", "m")));
  }
  // APPDATA and HOME both point into the new temporary folder, so the size counts just the one
  // report sent above.
  const auto queued = records::read_diag_queue(logging::hub_home_dir());
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ((*queued)[0].error_code, "TASK_EXITED");

  std::vector<std::string> codes;
  ws::WsHooks hooks;
  hooks.submit_diagnostic = [&codes](records::DiagEvent report) -> boost::asio::awaitable<void> {
    // A report without a code would still be listed, as an empty string, and so fail the
    // comparison.
    codes.push_back(report.error_code.value_or(""));
    co_return;
  };
  // Wiring the same hub again puts new parts in place. This time the caller brings a hook, which
  // must be used instead of the journal, and the part has to be fetched again to see it.
  app::set_hub_parts(*hub, hooks);
  const auto part = hub->cloud.get();
  ASSERT_TRUE(part && part->submit_diagnostic());
  runtime::TaskRuntime runtime;
  runtime.block_on(part->submit_diagnostic()(records::diag_event_error("supervisor", "TASK_EXITED", "m")));
  EXPECT_EQ(codes, std::vector<std::string>{"TASK_EXITED"});

  // The live gateway's push self-test reports through the same service.
  const auto gateway = hub->live_gateway.get();
  ASSERT_TRUE(gateway && gateway->submit_diagnostic());
  runtime.block_on(
      gateway->submit_diagnostic()(records::diag_event_error("vision_live", "LIVE_RELAY_PUSH_FAILED", "m")));
  EXPECT_EQ(codes, (std::vector<std::string>{"TASK_EXITED", "LIVE_RELAY_PUSH_FAILED"}));
  // The self-test can be claimed once; true here means that the wiring has not already used up
  // that claim.
  EXPECT_TRUE(gateway->begin_push_selftest_once());
  // Always-on live forks publish to the media plane's RTSP port.
  const auto recorder = hub->lumetra_runtime.get();
  ASSERT_TRUE(recorder);
  // The recorder and the gateway each hold this port, and if they differed the forks would publish
  // to a port that the gateway does not name.
  EXPECT_EQ(recorder->live_forks()->read_blocking()->relay_rtsp_port, gateway->endpoints().rtsp_port);
}

TEST(FeatureWiring, TheVisionRingStateIsBuiltFromTheLoadedConfiguration) {
  corvane::testing::TempDir dir;
  corvane::testing::ScopedEnv appdata("APPDATA", dir.path().c_str());
  config::HubConfig config;
  config.vision = {.enabled = true, .ring_seconds = 120, .segment_seconds = 30, .dev_sources_enabled = false};
  // The configuration is moved into the hub, so the values checked below have to come from there.
  auto hub = ws::create_hub_state(std::move(config));
  EXPECT_FALSE(hub->vision_ring.get());

  app::set_hub_parts(*hub, ws::WsHooks{});
  const auto ring = hub->vision_ring.get();
  ASSERT_TRUE(ring);
  // The 120 and the 30 set above must come back in this order, ring length before segment length;
  // swapped values would fail.
  EXPECT_EQ(*ring->settings.read_blocking(),
            (vision::RingSettings{dir.path() / "QuilloryHub" / "vision-ring", 120, 30}));
  EXPECT_TRUE(vision::vision_ingest_enabled(*ring));
  EXPECT_EQ(ring->onvif_adapter()->cache().file(), dir.path() / "QuilloryHub" / "vision-resolved-cache.json");
}

TEST(FeatureWiring, TheStartHookCountsAStartOfThePendingVersionAndKeepsTheLaunchLock) {
  corvane::testing::TempDir dir;
  corvane::testing::ScopedEnv appdata{"APPDATA", dir.path().c_str()};
  app::UpdateState state;
  // The pending version is the one now running, as after a restart into an update, so the hook
  // counts this start: one call gives boot_attempts 1.
  state.pending_version = CORVANE_VERSION;
  state.last_good_version = "0.0.1";
  // The hook takes no arguments, so the state has to be on disk before it runs.
  app::save_update_state(state);

  const app::StartupHooks hooks = app::startup_hooks();
  ASSERT_TRUE(hooks.updater_startup);
  hooks.updater_startup();
  EXPECT_EQ(app::load_update_state().boot_attempts, 1u);

  // The hook holds the lock: another open file of the same lock cannot take it.
  const int other = ::open((dir.path() / "QuilloryHub" / "updater-launch.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // An flock lock belongs to the open file, not to the process, so a second open conflicts even
  // within this test. LOCK_NB makes the attempt fail at once instead of blocking.
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}
