// The channel session against the fake cloud with scaled timings: the probe back-off after short
// and long realtime runs (a test clock measures the run), what the polling legs do, the periodic
// re-sync, and the end of a session when its channel's identity changes.
#include "core/cloud/channel_session.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cloud/cloud_part.hpp"
#include "core/platform/sealer.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/ws/bindings.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/printer_entries.hpp"
#include "tests/unit/cloud/devices_fixture.hpp"

namespace corvane::cloud {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;

using testing::eventually;

// What the session's hooks saw, in order: "leg" when a polling leg reads its pause, "poll" with
// the mappings' cloud ids, "wake" when the vision ring is woken.
struct Event {
  std::string what;
  std::vector<std::string> ids = {};
  MonoTime at = {};
  json patches = {};  // for "wake": the PATCH requests the fake had seen by then
};

constexpr const char* kRow2 = "22222222-2222-4222-8222-222222222222";

class ChannelSessionTest : public DevicesTest {
 protected:
  ChannelSessionTest() {
    cloud_.insert_rows(
        "corvanes",
        json{{"id", "row-1"}, {"organization_id", "org-1"}, {"name", "PACK-01-0b6f1c2e"}, {"binding_state", "active"}});
    make_hub();
  }
  ~ChannelSessionTest() override { stop(); }

  void make_hub(std::shared_ptr<const Clock> clock = nullptr) {
    stop();
    config::HubConfig c = bound_hub_config();
    c.printers = {testing::printer_entry("usb:P1", "Label", "label")};
    hub_ = ws::create_hub_state(std::move(c), hub::HubStateOptions{.clock = std::move(clock), .sealer = sealer_});
    ChannelHooks hooks;
    hooks.poll_print_jobs = [this](std::shared_ptr<hub::HubState>, RestClient,
                                   std::vector<PrinterCloudMapping> mappings) -> boost::asio::awaitable<void> {
      std::vector<std::string> ids;
      for (const auto& m : mappings) ids.push_back(m.cloud_device_id);
      record({"poll", std::move(ids)});
      co_return;
    };
    hooks.wake_vision_ring = [this] { record({"wake", {}, {}, cloud_.log({{"kind", "http"}, {"method", "PATCH"}})}); };
    hooks.sync_fallback_interval_secs = [this] {
      record({"leg"});
      return 30.0;
    };
    hub_->cloud.set(std::make_shared<CloudPart>(nullptr, std::string{}, ReportHooks{}, std::move(hooks)));
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  void start(ChannelTiming timing, std::vector<PrinterCloudMapping> mappings = {{"stale-id", "Label"}},
             std::optional<std::string> binding_key = std::nullopt, std::string hub_row_id = "row-1") {
    task_ = runtime::TaskHandle::spawn(runtime_.executor(),
                                       run_channel_session(hub_, client(), context(), std::move(hub_row_id),
                                                           std::move(binding_key), std::move(mappings), timing));
  }
  void stop() {
    task_.abort();
    EXPECT_TRUE(eventually([&] { return task_.finished(); }));
  }

  void record(Event event) {
    event.at = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The events of each polling leg, split at the "leg" markers; the last leg may still be running.
  std::vector<std::vector<Event>> legs() {
    std::vector<std::vector<Event>> out;
    for (auto& event : events()) {
      if (event.what == "leg") out.emplace_back();
      if (!out.empty()) out.back().push_back(std::move(event));
    }
    return out;
  }
  bool legs_started(std::size_t n) { return legs().size() >= n; }

  int count(std::string_view level, std::string_view text) const {
    int n = 0;
    for (const auto& line : log_->messages(level)) n += line == text ? 1 : 0;
    return n;
  }

  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  testing::ScopedEnv computer_{"COMPUTERNAME", "PACK-01"};
  std::shared_ptr<const codec::Sealer> sealer_ = std::make_shared<platform::SecretSealer>(dir_ / "keys" / "secret.key");
  std::shared_ptr<hub::HubState> hub_;
  runtime::TaskHandle task_;
  std::mutex mutex_;
  std::vector<Event> events_;
};

TEST_F(ChannelSessionTest, ARunOfSixtySecondsResetsTheProbeBackoff) {
  struct Case {
    int run_seconds;
    const char* next_probe;
  };
  for (const Case& c : {Case{59, "20s"}, Case{60, "10s"}}) {
    SCOPED_TRACE(c.run_seconds);
    auto clock = std::make_shared<TestClock>();
    make_hub(clock);
    restart_log();
    // The first run is refused; the second subscribes and lasts as long as the test clock says.
    cloud_.script_realtime(
        {{"joins", json::array({{{"reply", "error"}}, {{"reply", "ok"}}})}, {"heartbeats", "reply"}});
    const auto timing = fast();
    start(timing);
    ASSERT_TRUE(
        eventually([&] { return count("WARN", "Realtime 订阅被拒绝，转轮询兜底（10s 后探针重试 Realtime）") == 1; }));
    // The first leg lasts 10 s of the clock; the session then probes again. The leg reads its start
    // from the clock after the warning and before its first poll, so the clock moves after that poll.
    ASSERT_TRUE(eventually([&] {
      const auto all = legs();
      return !all.empty() && std::ranges::any_of(all.back(), [](const Event& e) { return e.what == "poll"; });
    }));
    clock->advance(timing.real(10));
    ASSERT_TRUE(eventually([&] { return log_->contains("Realtime 订阅成功"); }));
    clock->advance(timing.real(c.run_seconds));
    cloud_.close_realtime(4000, "bye");
    const std::string expected =
        std::string("Realtime 连接关闭，转轮询兜底（") + c.next_probe + " 后探针重试 Realtime）";
    ASSERT_TRUE(eventually([&] { return count("WARN", expected) == 1; })) << log_->messages();
    stop();
  }
}

TEST_F(ChannelSessionTest, PollingLegsPollAndWriteLivenessByTheirLength) {
  cloud_.script_realtime({{"joins", json::array({{{"reply", "error"}}})}});
  const auto timing = fast();
  start(timing);
  // Legs of 10, 20 and 40 s; the fourth has started once the third is over.
  ASSERT_TRUE(eventually([&] { return legs_started(4); }));
  stop();
  const auto all = legs();
  auto whats = [](const std::vector<Event>& leg) {
    std::vector<std::string> out;
    for (const auto& e : leg) out.push_back(e.what);
    return out;
  };
  // 10 s: a poll at the start and one when the time is up (the pause cut to what is left); no
  // heartbeat, so no wake-up.
  ASSERT_THAT(whats(all[0]), ElementsAre("leg", "poll", "poll"));
  EXPECT_GE(all[0][2].at - all[0][0].at, timing.real(10));
  EXPECT_THAT(all[0][1].ids, ElementsAre("stale-id"));
  // 20 s: polls only.
  for (const auto& what : whats(all[1])) EXPECT_NE(what, "wake");
  // 40 s: one heartbeat 30 s in: the hub row, then the device rows, then the ring's wake-up.
  int wakes = 0;
  for (const auto& e : all[2]) {
    if (e.what != "wake") continue;
    ++wakes;
    ASSERT_EQ(e.patches.size(), 2u) << e.patches.dump();
    EXPECT_EQ(e.patches[0]["path"], "/rest/v1/corvanes");
    EXPECT_EQ(e.patches[0]["query"], "id=eq.row-1&binding_state=eq.active");
    EXPECT_EQ(json::parse(e.patches[0]["body"].get<std::string>()).size(), 1u);
    EXPECT_TRUE(json::parse(e.patches[0]["body"].get<std::string>()).contains("last_heartbeat_at"));
    EXPECT_EQ(e.patches[1]["path"], "/rest/v1/devices");
    EXPECT_EQ(e.patches[1]["query"], "hub_id=eq.row-1");
  }
  EXPECT_EQ(wakes, 1);
  // Legs shorter than 300 s never re-sync.
  EXPECT_TRUE(cloud_.log({{"kind", "http"}, {"method", "GET"}, {"path_prefix", "/rest/v1/"}}).empty());
}

TEST_F(ChannelSessionTest, AFiveMinuteLegResyncsAndTheNextLegPollsWithTheNewMappings) {
  cloud_.script_realtime({{"joins", json::array({{{"reply", "error"}}})}});
  auto timing = fast();
  timing.probe_start = 300;  // the session's first leg is already a five-minute one
  start(timing);
  ASSERT_TRUE(eventually([&] { return legs_started(2) && legs()[1].size() >= 2; }));
  stop();
  const auto rows = cloud_.rows("devices");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  const std::string synced = rows[0]["id"].get<std::string>();
  const auto all = legs();
  // Every poll of the first leg used the session's mappings; the re-sync at its end replaced them.
  for (std::size_t i = 1; i < all[0].size(); ++i) {
    if (all[0][i].what == "poll") EXPECT_THAT(all[0][i].ids, ElementsAre("stale-id")) << i;
  }
  EXPECT_EQ(all[1][1].what, "poll");
  EXPECT_THAT(all[1][1].ids, ElementsAre(synced));
  EXPECT_TRUE(log_->messages("ERROR").empty());
}

TEST_F(ChannelSessionTest, EndsWhenItsChannelIdentityChanges) {
  struct Case {
    const char* what;
    std::optional<std::string> binding_key;
    std::function<void(hub::HubState&)> change;
  };
  const std::vector<Case> cases = {
      {"cloud section disabled", std::nullopt,
       [](hub::HubState& hub) { hub.config.write_blocking()->cloud.enabled = false; }},
      {"roster entry removed", kRow2,
       [](hub::HubState& hub) { hub.roster().file().write_blocking()->entries.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_hub();
    restart_log();
    ws::BindingEntry entry;
    entry.local_key = kRow2;
    entry.hub_row_id = kRow2;
    entry.org_id = "org-2";
    entry.brand = "quillory";
    entry.api_base = "http://localhost:9000/";
    entry.device_token_hash = "proof";
    entry.state = ws::BindingState::kActive;
    hub_->roster().file().write_blocking()->entries = {entry};
    cloud_.script_realtime({{"joins", json::array({{{"reply", "error"}}})}});
    start(fast(), {}, c.binding_key, c.binding_key.value_or("row-1"));
    // Unchanged identity: the session keeps polling through a second leg.
    ASSERT_TRUE(eventually([&] { return legs_started(2); }));
    EXPECT_FALSE(task_.finished());
    c.change(*hub_);
    ASSERT_TRUE(eventually([&] { return task_.finished(); }));
    EXPECT_EQ(count("INFO", "云配置变更，重新同步"), 1);
  }
}

}  // namespace
}  // namespace corvane::cloud
