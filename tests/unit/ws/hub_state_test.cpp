/*
 * Exercises a hub state made by create_hub_state() and the parts reached through it: roster,
 * server status, stream subscribers and event bus, with small checks of the audience rule and the
 * handle beside them. The fixture points APPDATA at a temporary directory, so the roster file is
 * looked for under folder(). Order matters in the roster tests: a prepared file and the log
 * capture must exist before the state is created, because loading and its error line happen during
 * creation. The other tests start from an absent roster and drive one part directly.
 */
#include "core/hub/hub_state.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config/hub_config.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/device_registries.hpp"
#include "core/ws/event_bus.hpp"
#include "core/ws/hub_parts.hpp"
#include "core/ws/pairing_state.hpp"
#include "core/ws/server_status.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/devices/scale_engine_support.hpp"

using namespace corvane;
using namespace corvane::ws;
using corvane::testing::LogCapture;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

class HubStateTest : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return dir_.path() / "QuilloryHub"; }

  // Must stay ahead of appdata_, whose initializer takes the path from it. Members are destroyed
  // in reverse, so the variable is restored before the directory object goes.
  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
};

TEST_F(HubStateTest, MissingRosterIsEmptyWithoutErrorLine) {
  LogCapture log;
  auto state = create_hub_state(config::HubConfig{});
  const auto file = state->roster().file().read_blocking();
  EXPECT_TRUE(file->entries.empty());
  EXPECT_FALSE(file->legacy_slot);
  EXPECT_EQ(file->folder, folder());
  // An absent file is a normal first start, not a failed load: the flag stays false and no error
  // is logged.
  EXPECT_FALSE(state->roster().load_failed_for_tests());
  EXPECT_TRUE(log.messages("ERROR").empty());
}

TEST_F(HubStateTest, MalformedRosterLogsAndStartsEmptyAndKeepsTheFile) {
  std::filesystem::create_directories(folder());
  // The array is never closed, so TOML parsing fails on this text.
  corvane::testing::write_file(folder() / "bindings.toml", "roster_epoch = [oops\n");
  LogCapture log;
  auto state = create_hub_state(config::HubConfig{});
  {
    // The result of read_blocking() lives only in this block and is released before the roster is
    // asked again below.
    const auto file = state->roster().file().read_blocking();
    EXPECT_TRUE(file->entries.empty());
    EXPECT_EQ(file->roster_epoch, 0u);
  }
  const auto errors = log.messages("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  // Just the fixed prefix is compared; the parser's own detail follows it.
  EXPECT_THAT(errors[0], StartsWith("名册加载失败，以空名册启动（绑定功能不可用直至修复）: 解析名册失败: "));
  EXPECT_TRUE(state->roster().load_failed_for_tests());
  // The broken file must survive byte for byte, since the operator repairs it by hand; starting
  // with an empty roster may not write that emptiness back.
  EXPECT_EQ(corvane::testing::read_file(folder() / "bindings.toml"), "roster_epoch = [oops\n");
}

TEST_F(HubStateTest, FreshStateIsStartingWithNoPortRecords) {
  config::HubConfig config;
  config.hub.hub_id = "hub-1";
  auto state = create_hub_state(config);
  EXPECT_EQ(state->server().current_ws_state(), WsServerState::kStarting);
  EXPECT_FALSE(state->server().get_port_owner());
  EXPECT_FALSE(state->server().get_port_takeover());
  EXPECT_EQ(state->config.read_blocking()->hub.hub_id, "hub-1");
  EXPECT_FALSE(state->pairing().last_paired_org_id.get());

  state->server().set_ws_state(WsServerState::kPortInUseOther);
  EXPECT_EQ(ws_server_state_text(state->server().current_ws_state()), "port_in_use_other");
  state->server().set_port_owner(
      PortOwner{"quillory_corvane", "/opt/q/quillory_corvane", 42u, PortOwnerKind::kOwnLegacy});
  EXPECT_EQ(state->server().get_port_owner()->pid, 42u);
  // The whole string is compared, so the key order kind, pid, name, path is checked too.
  EXPECT_EQ(port_owner_json(*state->server().get_port_owner()).dump(),
            R"({"kind":"own_legacy","pid":42,"name":"quillory_corvane","path":"/opt/q/quillory_corvane"})");
  // Unset fields are written as null, not left out.
  EXPECT_EQ(port_owner_json(PortOwner{}).dump(), R"({"kind":"unknown","pid":null,"name":null,"path":null})");
}

TEST_F(HubStateTest, ReleasingStreamSubscribersCountsDownThenUnsubscribes) {
  scale_test::FakeHidScale scale;
  auto state = create_hub_state(config::HubConfig{});
  state->devices().scale_readers = devices::ScaleRegistry::create({&scale.backend});
  config::ScaleEntry entry;
  entry.device_id = "scale:SN1";
  entry.family = "hid";
  auto subscription = devices::subscribe_scale(state->devices().scale_readers, entry);
  ASSERT_TRUE(subscription) << subscription.error().display_text();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // One real subscription is stored with a count of 2 set by hand, so it takes two releases to end
  // it.
  state->devices().stream_subscribers.with(
      [&](auto& map) { map.try_emplace("scale:SN1", StreamEntry{std::move(*subscription), 2, stop}); });
  // nullopt means the entry is gone, which a count of 0 would not show.
  const auto count = [&]() -> std::optional<std::uint64_t> {
    return state->devices().stream_subscribers.with([](auto& map) -> std::optional<std::uint64_t> {
      const auto it = map.find("scale:SN1");
      if (it == map.end()) return std::nullopt;
      return it->second.subscribers;
    });
  };
  const auto open = [&] { return devices::scale_reader_running(*state->devices().scale_readers, "scale:SN1"); };

  // An id without an entry changes nothing: the count stays 2.
  state->devices().release_stream_subscriber("unknown");
  EXPECT_EQ(count(), 2u);
  state->devices().release_stream_subscriber("scale:SN1");
  EXPECT_EQ(count(), 1u);
  EXPECT_TRUE(open());
  EXPECT_FALSE(stop->load());
  // The last release goes from 1 to no entry at all; with it the reader closes and the shared stop
  // flag is raised.
  state->devices().release_stream_subscriber("scale:SN1");
  EXPECT_EQ(count(), std::nullopt);
  EXPECT_FALSE(open());
  EXPECT_TRUE(stop->load());
  // One release too many finds no entry and must not bring one back.
  state->devices().release_stream_subscriber("scale:SN1");
  EXPECT_EQ(count(), std::nullopt);
  // The reader's thread may end a little after the release, so its disappearance is polled for.
  EXPECT_TRUE(scale_test::wait_until([] { return scale_test::threads_named("scale-") == 0; }));
}

TEST_F(HubStateTest, SlowSubscriberIsToldOnceWhatItMissedThenGetsTheNewest64) {
  auto state = create_hub_state(config::HubConfig{});
  auto receiver = state->events().subscribe();
  // One more than the 64 events kept for a subscriber: job-0 is pushed out, job-1 to job-64
  // remain.
  for (int i = 0; i < 65; ++i) {
    PrintJobCompleted done;
    done.job_id = "job-" + std::to_string(i);
    state->events().publish(done);
  }
  runtime::TaskRuntime runtime;
  // The loss comes first, as an error in place of an event, and names how many were missed: 65 -
  // 64 = 1.
  const auto first = runtime.block_on(receiver.recv());
  ASSERT_FALSE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<runtime::Lagged>(first.error()));
  EXPECT_EQ(std::get<runtime::Lagged>(first.error()).missed, 1u);
  for (int i = 1; i < 65; ++i) {
    const auto got = runtime.block_on(receiver.recv());
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(std::get<PrintJobCompleted>(got->event).job_id, "job-" + std::to_string(i));
  }
  // Nothing follows job-64, neither a repeated event nor a second loss report.
  EXPECT_TRUE(std::holds_alternative<runtime::Empty>(receiver.try_recv().error()));
}

TEST(HubEventAudience, WhoReceivesAnEvent) {
  const std::vector<std::string> streams = {"scale-1", "scale-2"};
  struct Case {
    EventAudience audience;
    ConnectionId connection;
    bool reaches;
  };
  // Stream holders are matched by the streams the connection holds, not by its id: connection 7
  // holds scale-1 and scale-2, so scale-2 reaches it and scale-3 does not.
  const Case cases[] = {
      {ToAuthenticated{}, 7, true},
      {ToConnection{7}, 7, true},
      {ToConnection{8}, 7, false},
      {ToStreamHolders{"scale-2"}, 7, true},
      {ToStreamHolders{"scale-3"}, 7, false},
  };
  for (const Case& c : cases) EXPECT_EQ(event_reaches(c.audience, c.connection, streams), c.reaches);
  EXPECT_FALSE(event_reaches(ToStreamHolders{"scale-1"}, 7, {}));
}

TEST(HubHandleTest, IsNullUntilItsOwnerSetsIt) {
  hub::Handle<int> handle;
  EXPECT_EQ(handle.get(), nullptr);
  handle.set(std::make_shared<int>(5));
  ASSERT_NE(handle.get(), nullptr);
  EXPECT_EQ(*handle.get(), 5);
}

TEST_F(HubStateTest, ConnectionIdsAreUniqueAndNonZero) {
  auto state = create_hub_state(config::HubConfig{});
  const ConnectionId a = state->server().next_connection_id();
  const ConnectionId b = state->server().next_connection_id();
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
}

}  // namespace
