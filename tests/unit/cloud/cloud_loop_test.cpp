// The main cloud loop's status transitions and degraded back-off, the roster channel's exit and
// abort, and the start-once rule of the root task; against the fake cloud with scaled timings.
#include "core/cloud/cloud_root.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/cloud/cloud_part.hpp"
#include "core/logging/logging.hpp"
#include "core/platform/sealer.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/unit/cloud/devices_fixture.hpp"

namespace corvane::cloud {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

ChannelTiming fast() {
  ChannelTiming t;
  t.scale = 0.01;
  t.connect_limit = 1500;
  t.join_limit = 1500;
  return t;
}

class CloudLoopTest : public DevicesTest {
 protected:
  CloudLoopTest() {
    cloud_.script_realtime({{"joins", json::array({{{"reply", "ok"}}})}, {"heartbeats", "reply"}});
    hub_ = ws::create_hub_state(config::HubConfig{}, hub::HubStateOptions{.sealer = sealer_});
    hub_->cloud.set(std::make_shared<CloudPart>([this](ws::DiagnosticReport report) -> boost::asio::awaitable<void> {
      std::lock_guard lock(mutex_);
      reports_.push_back(report.level + "/" + report.component + "/" + report.code);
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
constexpr const char* kNotReady = "云同步状态变化：就绪 → 未就绪（未配对或云凭证未绑定）";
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
  ASSERT_TRUE(eventually([&] { return count(kNotReady) == 1; }));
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
}

TEST_F(CloudLoopTest, RosterChannelEndsOnceItsEntryIsGone) {
  pair(true);
  auto handle = start_roster_channel(runtime_.executor(), hub_, "no-such-key", fast());
  ASSERT_TRUE(eventually([&] { return handle.finished(); }));
  int exits = 0;
  for (const auto& line : log_->messages("INFO")) exits += line == "名册通道退出：条目 no-such-key 已消失或未就绪" ? 1 : 0;
  EXPECT_EQ(exits, 1);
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

}  // namespace
}  // namespace corvane::cloud
