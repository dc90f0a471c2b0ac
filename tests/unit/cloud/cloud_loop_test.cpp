// The main cloud loop's status transitions and degraded back-off, the roster channel's exit and
// abort, and the start-once rule of the root task; against the fake cloud with scaled timings.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cloud/cloud_part.hpp"
#include "core/cloud/cloud_root.hpp"
#include "core/config/config_store.hpp"
#include "core/hub/background_starts.hpp"
#include "core/logging/logging.hpp"
#include "core/platform/sealer.hpp"
#include "core/runtime/timers.hpp"
#include "core/ws/bindings.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/eventually.hpp"
#include "tests/unit/cloud/devices_fixture.hpp"

namespace corvane::cloud {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::eventually;

class CloudLoopTest : public DevicesTest {
 protected:
  CloudLoopTest() {
    cloud_.script_realtime({{"joins", json::array({{{"reply", "ok"}}})}, {"heartbeats", "reply"}});
    hub_ = ws::create_hub_state(config::HubConfig{}, hub::HubStateOptions{.sealer = sealer_});
    hub_->cloud.set(std::make_shared<CloudPart>([this](records::DiagEvent report) -> boost::asio::awaitable<void> {
      std::lock_guard lock(mutex_);
      reports_.push_back(report.level + "/" + report.step + "/" + report.error_code.value_or(""));
      co_return;
    }));
  }
  ~CloudLoopTest() override {
    task_.abort();
    eventually([&] { return task_.finished(); });
  }

  void pair(bool on) {
    auto live = hub_->config.write_blocking();
    live->hub.hub_id = "0b6f1c2e-5a1d-4c1e-9f00-1234567890ab";
    live->hub.token_hash = on ? std::optional<std::string>("salted-hash") : std::nullopt;
    live->cloud.enabled = on;
    live->cloud.supabase_url = cloud_.base_url();
    live->cloud.supabase_anon_key = cloud_.anon_key();
    live->cloud.organization_id = "org-1";
  }
  std::vector<std::string> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // A ready roster entry for `key` (also its hub row id) in the fake's organisation.
  void add_roster_entry(const std::string& key) {
    ws::BindingEntry entry;
    entry.local_key = key;
    entry.hub_row_id = key;
    entry.org_id = "org-1";
    entry.brand = "quillory";
    entry.api_base = "http://localhost:9000/";
    entry.device_token_hash = "proof";
    entry.state = ws::BindingState::kActive;
    hub_->roster().file().write_blocking()->entries.push_back(entry);
  }
  std::vector<std::string> errors() const { return log_->messages("ERROR"); }
  int count(std::string_view text) const {
    int n = 0;
    for (const auto& line : log_->messages("INFO")) n += line == text ? 1 : 0;
    return n;
  }

  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  testing::ScopedEnv computer_{"COMPUTERNAME", "PACK-01"};
  std::shared_ptr<const codec::Sealer> sealer_ = std::make_shared<platform::SecretSealer>(dir_ / "keys" / "secret.key");
  std::shared_ptr<hub::HubState> hub_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
  runtime::TaskHandle task_;
};

constexpr const char* kReady = "云同步状态变化：未就绪 → 就绪（已配对且云凭证已绑定）";
constexpr const char* kSyncNotReady = "云同步状态变化：就绪 → 未就绪（未配对或云凭证未绑定）";
constexpr const char* kDegraded = "云同步状态变化：台账同步正常 → 降级运行（只读兜底映射）";
constexpr const char* kRecovered = "云同步状态变化：台账同步降级 → 恢复正常";

TEST_F(CloudLoopTest, ReadinessTransitionsAreLoggedAndReportedOnce) {
  task_ = runtime::TaskHandle::spawn(runtime_.executor(), main_cloud_loop(hub_, fast()));
  // Unpaired cycles are silent; pairing gives one ready line.
  pair(false);
  pair(true);
  ASSERT_TRUE(eventually([&] { return count(kReady) == 1; }));
  EXPECT_TRUE(reports().empty());
  ASSERT_TRUE(eventually([&] { return log_->contains("Realtime 订阅成功"); }));
  pair(false);
  // The session notices at its first polling cycle, once realtime has failed.
  cloud_.drop_realtime();
  ASSERT_TRUE(eventually([&] { return count(kSyncNotReady) == 1; }));
  ASSERT_TRUE(eventually([&] { return !reports().empty(); }));
  EXPECT_EQ(reports(), std::vector<std::string>{"warning/cloud_sync/CLOUD_UNREACHABLE"});
  EXPECT_EQ(count(kReady), 1);
}

TEST_F(CloudLoopTest, FailedSyncsDegradeWithDoublingBackoffThenRecover) {
  pair(true);
  cloud_.add_fault({{"path", "/rest/v1/corvanes"}, {"status", 503}, {"json", {{"message", "down"}}}});
  task_ = runtime::TaskHandle::spawn(runtime_.executor(), main_cloud_loop(hub_, fast()));
  ASSERT_TRUE(eventually([&] { return errors().size() >= 6; }, 120s));
  const auto lines = errors();
  const std::vector<std::string> seconds = {"10s", "20s", "40s", "80s", "160s", "300s"};
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    EXPECT_THAT(lines[i], ::testing::StartsWith("台账同步失败: ")) << i;
    EXPECT_THAT(lines[i], HasSubstr("打印任务通道降级运行，" + seconds[i] + " 后重试同步")) << i;
  }
  EXPECT_EQ(count(kDegraded), 1);
  EXPECT_EQ(reports(), std::vector<std::string>{"warning/cloud_sync/CLOUD_DEGRADED_READONLY"});
  cloud_.clear_faults();
  ASSERT_TRUE(eventually([&] { return count(kRecovered) == 1; }, 120s));
  // The success reset the back-off: the next failed sync (after an unpaired spell ends the
  // session) names 10 s again.
  cloud_.add_fault({{"path", "/rest/v1/corvanes"}, {"status", 503}, {"json", {{"message", "down"}}}});
  pair(false);
  // The session notices at its first polling cycle; its realtime run may still be connecting, so
  // its connection is dropped until it has.
  ASSERT_TRUE(eventually([&] {
    cloud_.drop_realtime();
    return count(kSyncNotReady) == 1;
  }));
  const std::size_t before = errors().size();
  pair(true);
  ASSERT_TRUE(eventually([&] { return errors().size() > before; }));
  EXPECT_THAT(errors()[before], HasSubstr("打印任务通道降级运行，10s 后重试同步"));
  EXPECT_EQ(count(kDegraded), 2);
}

TEST_F(CloudLoopTest, RosterChannelEndsOnceItsEntryIsGone) {
  pair(true);
  auto handle = start_roster_channel(runtime_.executor(), hub_, "no-such-key", fast());
  ASSERT_TRUE(eventually([&] { return handle.finished(); }));
  int exits = 0;
  for (const auto& line : log_->messages("INFO"))
    exits += line == "名册通道退出：条目 no-such-key 已消失或未就绪" ? 1 : 0;
  EXPECT_EQ(exits, 1);
}

TEST_F(CloudLoopTest, RosterChannelEndsWhenItsEntryGoesDuringASession) {
  pair(true);
  add_roster_entry("55555555-5555-4555-8555-555555555555");
  // A device sync that fails on a loaded machine runs the session degraded, under its own limit: a long
  // one, so that the session itself still meets the change.
  ChannelTiming timing = fast();
  timing.degraded_start = 6000;
  auto handle = start_roster_channel(runtime_.executor(), hub_, "55555555-5555-4555-8555-555555555555", timing);
  ASSERT_TRUE(eventually([&] { return log_->contains("Realtime 订阅成功"); }));
  hub_->roster().file().write_blocking()->entries.clear();
  // The session notices at its first polling cycle, once realtime has failed.
  cloud_.drop_realtime();
  ASSERT_TRUE(eventually([&] { return handle.finished(); }));
  EXPECT_EQ(count("云配置变更，重新同步"), 1);
  EXPECT_EQ(count("名册通道退出：条目 55555555-5555-4555-8555-555555555555 已消失或未就绪"), 1);
}

TEST_F(CloudLoopTest, AbortStopsTheTaskAtItsNextWait) {
  pair(true);
  task_ = runtime::TaskHandle::spawn(runtime_.executor(), main_cloud_loop(hub_, fast()));
  ASSERT_TRUE(eventually([&] { return log_->contains("Realtime 订阅成功"); }));
  task_.abort();
  ASSERT_TRUE(eventually([&] { return task_.finished(); }));
  // The dropped session leaves no connection behind.
  EXPECT_EQ(cloud_.wait_log({{"kind", "ws_close"}}).size(), 1u);
}

TEST_F(CloudLoopTest, AFreshlyBoundHubHeartbeatsWithTheRowItsSyncCreated) {
  pair(true);  // bound, no hub row yet
  task_ = runtime::TaskHandle::spawn(runtime_.executor(), main_cloud_loop(hub_, fast()));
  const json created = cloud_.wait_log({{"kind", "http"}, {"method", "POST"}, {"path", "/rest/v1/corvanes"}});
  ASSERT_EQ(created.size(), 1u);
  ASSERT_TRUE(eventually([&] { return hub_->config.read_blocking()->cloud.hub_row_id.has_value(); }));
  const std::string row = *hub_->config.read_blocking()->cloud.hub_row_id;
  ASSERT_FALSE(row.empty());
  // The realtime session's hub-row heartbeats (every third channel heartbeat) after the row exists.
  const json beats = cloud_.wait_log({{"kind", "http"}, {"method", "PATCH"}, {"path", "/rest/v1/corvanes"}}, 2, 60s,
                                     created[0]["seq"].get<long>());
  ASSERT_EQ(beats.size(), 2u);
  for (const auto& beat : beats) EXPECT_EQ(beat["query"], "id=eq." + row + "&binding_state=eq.active");
  // Without a restart of the session in between.
  EXPECT_EQ(count("Realtime 订阅成功"), 1);
  EXPECT_EQ(count("云配置变更，重新同步"), 0);
  for (const auto& patch : cloud_.log({{"kind", "http"}, {"method", "PATCH"}})) {
    EXPECT_THAT(patch["query"].get<std::string>(), Not(HasSubstr("id=eq.&"))) << patch["path"];
  }
}

TEST_F(CloudLoopTest, SecondRootTaskStartsNothingAndDebugSwitchComesFirst) {
  logging::set_debug_logging(false);
  hub_->config.write_blocking()->hub.debug_logging = true;
  std::atomic<int> starts{0};
  std::atomic<int> root_starts{0};
  std::atomic<bool> debug_seen{false};
  CloudRootOptions options;
  options.timing = fast();
  options.live_debug.live_debug_state_changed = [&](const config::LiveDebugParams&) { ++root_starts; };
  options.tasks[static_cast<std::size_t>(BackgroundTask::wes_jobs)] =
      [&](std::shared_ptr<hub::HubState>) -> boost::asio::awaitable<void> {
    debug_seen = logging::debug_logging();
    ++starts;
    co_return;
  };
  task_ = runtime::TaskHandle::spawn(runtime_.executor(), cloud_root_task(hub_, options));
  ASSERT_TRUE(eventually([&] { return starts.load() == 1; }));
  EXPECT_TRUE(debug_seen.load());
  auto second = runtime::TaskHandle::spawn(runtime_.executor(), cloud_root_task(hub_, options));
  // The second root task has passed its start table once its live-debug step is done.
  ASSERT_TRUE(eventually([&] { return root_starts.load() == 2; }));
  second.abort();
  ASSERT_TRUE(eventually([&] { return second.finished(); }));
  EXPECT_EQ(starts.load(), 1);
  logging::set_debug_logging(false);
}

TEST_F(CloudLoopTest, EveryHubStateStartsItsOwnTasksOnce) {
  // Start counts per hub state; a root task has passed its start table once its live-debug step is done.
  std::mutex mutex;
  std::map<const hub::HubState*, int> starts;
  std::atomic<int> root_starts{0};
  CloudRootOptions options;
  options.timing = fast();
  options.live_debug.live_debug_state_changed = [&](const config::LiveDebugParams&) { ++root_starts; };
  for (const BackgroundTask row : {BackgroundTask::wes_jobs, BackgroundTask::dimension_requests}) {
    options.tasks[static_cast<std::size_t>(row)] =
        [&](std::shared_ptr<hub::HubState> hub) -> boost::asio::awaitable<void> {
      std::lock_guard lock(mutex);
      ++starts[hub.get()];
      co_return;
    };
  }
  auto other = ws::create_hub_state(config::HubConfig{}, hub::HubStateOptions{.sealer = sealer_});
  std::vector<runtime::TaskHandle> roots;
  for (const auto& hub : {hub_, other, hub_, other}) {
    roots.push_back(runtime::TaskHandle::spawn(runtime_.executor(), cloud_root_task(hub, options)));
  }
  ASSERT_TRUE(eventually([&] { return root_starts.load() == 4; }));
  for (auto& root : roots) root.abort();
  for (auto& root : roots) ASSERT_TRUE(eventually([&] { return root.finished(); }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(starts[hub_.get()], 2);
  EXPECT_EQ(starts[other.get()], 2);
}

TEST_F(CloudLoopTest, TheFramePipelineRosterStartsOnlyWithTheFramePipe) {
  std::mutex mutex;
  std::map<std::pair<const hub::HubState*, BackgroundTask>, int> starts;
  std::atomic<int> root_starts{0};
  CloudRootOptions options;
  options.timing = fast();
  options.live_debug.live_debug_state_changed = [&](const config::LiveDebugParams&) { ++root_starts; };
  for (const BackgroundTask row : {BackgroundTask::framepipe, BackgroundTask::frame_pipeline_roster}) {
    // Bodies that stay: the frame pipe's supervisor would start a body that returned again.
    options.tasks[static_cast<std::size_t>(row)] =
        [&, row](std::shared_ptr<hub::HubState> hub) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lock(mutex);
        ++starts[{hub.get(), row}];
      }
      co_await runtime::pause_for(1h);
    };
  }
  // Another hub whose frame pipe was started before: its roster loop is not started either.
  auto other = ws::create_hub_state(config::HubConfig{}, hub::HubStateOptions{.sealer = sealer_});
  other->background_starts.get()->claim(static_cast<std::size_t>(BackgroundTask::framepipe));
  std::vector<runtime::TaskHandle> roots;
  for (const auto& hub : {hub_, hub_, other}) {
    roots.push_back(runtime::TaskHandle::spawn(runtime_.executor(), cloud_root_task(hub, options)));
  }
  ASSERT_TRUE(eventually([&] { return root_starts.load() == 3; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return starts.size() == 2;
  }));
  for (auto& root : roots) root.abort();
  for (auto& root : roots) ASSERT_TRUE(eventually([&] { return root.finished(); }));
  std::lock_guard lock(mutex);
  const std::map<std::pair<const hub::HubState*, BackgroundTask>, int> expected{
      {{hub_.get(), BackgroundTask::framepipe}, 1}, {{hub_.get(), BackgroundTask::frame_pipeline_roster}, 1}};
  EXPECT_EQ(starts, expected);
}

constexpr const char* kRosterRow = "33333333-3333-4333-8333-333333333333";
constexpr const char* kOtherRosterRow = "44444444-4444-4444-8444-444444444444";

TEST_F(CloudLoopTest, RosterChannelDegradedCyclesAreCutAtADoublingBackoff) {
  pair(true);
  add_roster_entry(kRosterRow);
  cloud_.add_fault({{"path", "/rest/v1/corvanes"}, {"status", 503}, {"json", {{"message", "down"}}}});
  auto handle = start_roster_channel(runtime_.executor(), hub_, kRosterRow, fast());
  ASSERT_TRUE(eventually([&] { return errors().size() >= 3; }, 120s));
  handle.abort();
  ASSERT_TRUE(eventually([&] { return handle.finished(); }));
  const std::vector<std::string> seconds = {"10s", "20s", "40s"};
  const auto lines = errors();
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    EXPECT_THAT(lines[i], ::testing::StartsWith(std::string("名册通道台账同步失败（条目 ") + kRosterRow + "）: ")) << i;
    EXPECT_THAT(lines[i], ::testing::EndsWith("；只读兜底降级运行，" + seconds[i] + " 后重试")) << i;
  }
  // A degraded session never ends by itself (its identity stays), so every further cycle is the
  // deadline's doing.
  // The roster channel reports no status and no diagnostic event.
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(count(kDegraded), 0);
}

TEST_F(CloudLoopTest, AbortedRosterChannelMakesNoFurtherRequest) {
  pair(true);
  for (const char* row : {kRosterRow, kOtherRosterRow}) {
    add_roster_entry(row);
    cloud_.insert_rows(
        "corvanes",
        json{{"id", row}, {"organization_id", "org-1"}, {"name", "PACK-01-0b6f1c2e"}, {"binding_state", "active"}});
  }
  // Long degraded limits: a device sync that fails on a loaded machine must not cut the sessions short.
  ChannelTiming timing = fast();
  timing.degraded_start = 6000;
  auto handle = start_roster_channel(runtime_.executor(), hub_, kRosterRow, timing);
  ASSERT_TRUE(eventually([&] { return log_->contains("Realtime 订阅成功"); }));
  const auto opened = cloud_.wait_log({{"kind", "ws_open"}});
  ASSERT_EQ(opened.size(), 1u);
  const auto conn = opened[0]["conn"];
  handle.abort();
  ASSERT_TRUE(eventually([&] { return handle.finished(); }));
  // Its connection goes with it.
  const auto closed = cloud_.wait_log({{"kind", "ws_close"}, {"conn", conn}});
  ASSERT_EQ(closed.size(), 1u);
  const long after = closed[0]["seq"].get<long>();
  // Another channel runs until one of its runs sends heartbeat 5 (two heartbeat periods, 50 s
  // scaled); in that time nothing arrives from the aborted one, neither on its connection nor for
  // its hub row.
  auto other = start_roster_channel(runtime_.executor(), hub_, kOtherRosterRow, timing);
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : cloud_.log({{"kind", "ws"}, {"direction", "in"}, {"event", "heartbeat"}}, after)) {
      if (entry["frame"]["ref"] == "5") return true;
    }
    return false;
  }));
  other.abort();
  ASSERT_TRUE(eventually([&] { return other.finished(); }));
  for (const auto& entry : cloud_.log(json::object(), after)) {
    if (entry.contains("conn")) EXPECT_NE(entry["conn"], conn) << entry.dump();
    if (entry["kind"] == "http") {
      EXPECT_EQ(entry.dump().find(kRosterRow), std::string::npos) << entry.dump();
    }
  }
}

TEST_F(CloudLoopTest, LiveDebugKnobsAreStoredOnlyWhenTheyChange) {
  config::LiveDebugParams stored;
  config::LiveDebugParams changed;
  changed.claim_poll_interval_secs = 9;
  struct Case {
    const char* what;
    std::optional<config::LiveDebugParams> before, remember;
    bool save_fails;
    std::optional<config::LiveDebugParams> after;
    bool written;
  };
  const std::vector<Case> cases = {
      {"nothing to remember", stored, std::nullopt, false, stored, false},
      {"same knobs", stored, stored, false, stored, false},
      {"first knobs", std::nullopt, stored, false, stored, true},
      {"changed knobs", stored, changed, false, changed, true},
      // The new copy stays in memory; the next start saves it.
      {"save fails", stored, changed, true, changed, false},
  };
  const auto path = config::config_path();
  ASSERT_TRUE(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart_log("off,corvane_core::cloud=trace");
    std::filesystem::remove_all(*path);
    // A folder where the file goes makes its replacement fail.
    if (c.save_fails) std::filesystem::create_directories(*path);
    hub_->config.write_blocking()->live_debug_last_effective = c.before;
    std::atomic<bool> applied{false};
    std::optional<config::LiveDebugParams> seen_last;
    CloudRootOptions options;
    options.timing = fast();
    options.live_debug.ensure_live_debug_file = [&](std::optional<config::LiveDebugParams> last) {
      seen_last = last;
      LiveDebugLoad load;
      load.params = changed;
      load.warnings = {"knob warning"};
      load.snapshot = c.remember;
      return load;
    };
    options.live_debug.log_live_debug_state = [](const LiveDebugLoad& load) {
      return std::vector<std::string>{"claim every " + std::to_string(load.params.claim_poll_interval_secs) + "s"};
    };
    options.live_debug.live_debug_state_changed = [&](const config::LiveDebugParams& p) {
      EXPECT_EQ(p, changed);
      applied = true;
    };
    task_ = runtime::TaskHandle::spawn(runtime_.executor(), cloud_root_task(hub_, options));
    ASSERT_TRUE(eventually([&] { return applied.load(); }));
    task_.abort();
    ASSERT_TRUE(eventually([&] { return task_.finished(); }));
    EXPECT_EQ(seen_last, c.before);
    EXPECT_EQ(hub_->config.read_blocking()->live_debug_last_effective, c.after);
    EXPECT_EQ(std::filesystem::is_regular_file(*path), c.written);
    if (c.written) {
      auto loaded = config::load_config(sealer_.get());
      ASSERT_TRUE(loaded) << loaded.error().text;
      EXPECT_EQ(loaded->live_debug_last_effective, c.after);
    }
    EXPECT_EQ(log_->messages("WARN").front(), "knob warning");
    EXPECT_TRUE(log_->contains("claim every 9s"));
    EXPECT_EQ(log_->contains("live-debug: 最后生效快照落盘失败（不影响本轮生效）: "), c.save_fails);
  }
  std::filesystem::remove_all(*path);
}

}  // namespace
}  // namespace corvane::cloud
