// The live tuning knobs and the live status report as the program wires them: the cloud root
// task's start loads the knob file, and the device sync carries the report when there is one.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/feature_wiring.hpp"
#include "app/startup.hpp"
#include "core//cloud/cloud_context.hpp"
#include "core/cloud/device_sync.hpp"
#include "core/config/config_store.hpp"
#include "core/env/env_snapshot.hpp"
#include "core/hub/background_starts.hpp"
#include "core/hub/framepipe_shared.hpp"
#include "core/hub/live_report_state.hpp"
#include "core/hub/report_memory.hpp"
#include "core/live/live_debug.hpp"
#include "core/platform/sealer.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/background_rows.hpp"
#include "tests/support/eventually.hpp"
#include "tests/unit/cloud/devices_fixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(LiveWiring, TheRootTasksStartWritesTheKnobTemplateAndRemembersTheKnobs) {
  testing::TempDir dir;
  testing::ScopedEnv appdata("APPDATA", dir.path().c_str());
  testing::ScopedEnv poll(live::kClaimPollEnv, "4");
  testing::ScopedEnv level(live::kLogLevelEnv, nullptr);
  testing::LogCapture log;
  auto hub = ws::create_hub_state(config::HubConfig{});
  app::set_hub_parts(*hub, ws::WsHooks{});
  // Every background task counts as started: the root task only loads the knobs and runs its main loop.
  testing::start_only(*hub, {});

  runtime::TaskRuntime runtime(2);
  auto task = runtime::TaskHandle::spawn(runtime.executor(), app::startup_hooks().cloud_root_task(hub));
  ASSERT_TRUE(testing::eventually([&] { return hub->config.read_blocking()->live_debug_last_effective.has_value(); }));
  task.abort();
  ASSERT_TRUE(testing::eventually([&] { return task.finished(); }));

  const fs::path folder = dir.path() / "QuilloryHub";
  EXPECT_EQ(testing::read_file(folder / "live-debug.toml"), live::kLiveDebugTemplate);
  config::LiveDebugParams expected = live::default_live_debug_params();
  expected.claim_poll_interval_secs = 4;
  EXPECT_EQ(hub->config.read_blocking()->live_debug_last_effective, expected);
  auto loaded = config::read_hub_config_toml(testing::read_file(folder / "config.toml"), nullptr);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->live_debug_last_effective, expected);
  EXPECT_EQ(live::current_live_debug_params(), expected);
  EXPECT_TRUE(log.contains("live-debug: effective claim_poll_interval_secs=4 source=env"));
}

class LiveReportWiringTest : public cloud::DevicesTest {
 protected:
  LiveReportWiringTest() {
    hub_ = ws::create_hub_state(bound_hub_config("row-1"), hub::HubStateOptions{.clock = clock_, .sealer = sealer_});
    hub_->report_memory.set(memory_);
    app::set_hub_parts(*hub_, ws::WsHooks{});
    cloud_.insert_rows(
        "corvanes",
        json{{"id", "row-1"}, {"organization_id", "org-1"}, {"name", "PACK-01-0b6f1c2e"}, {"binding_state", "active"}});
  }

  // The body of the one PATCH of the hub row that a device sync pass sends.
  json synced_row_body() {
    cloud_.clear_log();
    auto context = runtime_.block_on(cloud::cloud_context_from_config(hub_));
    EXPECT_TRUE(context);
    if (!context) return nullptr;
    const auto outcome = runtime_.block_on(cloud::device_sync(hub_, *context, false));
    EXPECT_TRUE(outcome) << outcome.error().text;
    for (const auto& entry : rest_log()) {
      if (entry["method"] == "PATCH" && entry["path"] == "/rest/v1/corvanes") return body_of(entry);
    }
    ADD_FAILURE() << "no PATCH of the hub row";
    return nullptr;
  }

  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<const codec::Sealer> sealer_ = std::make_shared<platform::SecretSealer>(dir_ / "keys" / "secret.key");
  std::shared_ptr<cloud::ReportMemory> memory_ = std::make_shared<cloud::ReportMemory>(
      clock_, [](const env::EnvInputs&) { return env::make_env_snapshot("Test OS 12", "x86_64", json{{"v", 1}}); });
  std::shared_ptr<hub::HubState> hub_;
};

TEST_F(LiveReportWiringTest, TheHubRowCarriesTheLiveStatusReportOnlyWhenThereIsOne) {
  // Nothing counted and the frame pipe idle: no report.
  json body = synced_row_body();
  EXPECT_FALSE(body.contains("live_status_report")) << body.dump();

  hub_->live_report.get()->with([](live::LiveReportData& data) { data.hub_stats["row-1"].rounds = 6; });
  body = synced_row_body();
  ASSERT_TRUE(body.contains("live_status_report")) << body.dump();
  EXPECT_EQ(body["live_status_report"]["rounds"], 6);
  EXPECT_EQ(body["live_status_report"]["sent_at"], "2023-11-14T22:13:20+00:00");
  EXPECT_FALSE(body["live_status_report"].contains("framepipe"));
  EXPECT_EQ(cloud_.rows("corvanes")[0]["live_status_report"]["rounds"], 6);

  // The frame pipe's status joins the report of this hub.
  hub_->framepipe.get()->framepipe_set_roster_status(true, "local", 1);
  body = synced_row_body();
  EXPECT_EQ(body["live_status_report"]["framepipe"]["roster_source"], "local");
}

}  // namespace
}  // namespace corvane
