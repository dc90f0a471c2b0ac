// The LAN scan round with a scripted prober against scripted fake-cloud replies: heartbeat fencing,
// the scan deadline, the discovery report's repeat and the final result.
#include "core/vision/discovery/lan_scan.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/race.hpp"
#include "core/runtime/timers.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/unit/vision/discovery/signed_hub_fixture.hpp"

namespace corvane::vision::discovery {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::run_coro;

constexpr const char* kSuspect = "vision discovery: 心跳回写遇栅栏嫌疑（未达确认拍数，续等复核）";
constexpr const char* kTransient = "vision discovery: 心跳回写瞬时拒绝（续等，相位预算兜底）";

const ClaimedNvrJob kLanJob{.id = "scan-1", .attempt_token = "tok-1"};

// What the scripted prober saw.
struct ProberRecord {
  std::atomic<int> runs{0};
  std::atomic<bool> cancelled{false};
};

class LanScanTest : public test::SignedHubTest {
 protected:
  // Returns `devices` once `answered` writes to the result path have been answered (checked every
  // few milliseconds; a minute at most), or, when `answered` is < 0, waits until cancelled (giving up
  // after a minute, so that a missing cancellation fails the test instead of hanging it).
  LanScanProber prober(int answered, std::vector<WsDiscoveryDevice> devices = {}) {
    return [this, answered, devices]() -> asio::awaitable<std::vector<WsDiscoveryDevice>> {
      ++record_.runs;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      try {
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        for (;;) {
          if (answered >= 0 && (answered_results() >= answered || std::chrono::steady_clock::now() > give_up)) break;
          if (answered < 0 && std::chrono::steady_clock::now() > give_up) break;
          timer.expires_after(answered < 0 ? std::chrono::milliseconds(60s) : 5ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
      } catch (const boost::system::system_error&) {
        record_.cancelled = true;
        throw;
      }
      co_return devices;
    };
  }

  int answered_results() const {
    int count = 0;
    for (const auto& entry : requests(kJobResultPath)) count += entry.at("status").is_null() ? 0 : 1;
    return count;
  }

  NvrJobOutcome round(LanScanProber p, LanScanTimings timings) {
    return run_coro(run_lan_scan_round(hub_, kLanJob, std::move(p), timings));
  }

  static LanScanTimings fast(std::chrono::milliseconds interval, std::chrono::milliseconds deadline) {
    return LanScanTimings{.checkpoint_wait = 10ms, .heartbeat_interval = interval, .scan_deadline = deadline};
  }

  std::vector<std::string> warnings() const { return log_.messages("WARN"); }

  ProberRecord record_;
  LogCapture log_ = LogCapture::of_target("corvane_core::vision_discovery");
};

const json kHeartbeat{{"job_id", "scan-1"},
                      {"attempt_token", "tok-1"},
                      {"kind", "progress"},
                      {"stage", "scanning"},
                      {"progress", {{"devices_found", 0}}}};

TEST_F(LanScanTest, HeartbeatsWithAnAcceptedOneBetweenDoNotFence) {
  respond_statuses(kJobResultPath, {200, 409, 200, 409, 200});
  respond_statuses(kDiscoveryReportPath, {200});
  const std::vector<WsDiscoveryDevice> found = {{.host = "10.0.0.5"}, {.host = "10.0.0.6", .port = 8000}};
  // Checkpoint and three heartbeats answered, then the prober returns.
  EXPECT_EQ(round(prober(4, found), fast(40ms, 60s)), NvrJobOutcome::Succeeded);

  const auto sent = bodies(kJobResultPath);
  ASSERT_GE(sent.size(), 5u);
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) EXPECT_EQ(sent[i], kHeartbeat) << i;
  EXPECT_EQ(sent.back(), (json{{"job_id", "scan-1"},
                               {"attempt_token", "tok-1"},
                               {"kind", "final"},
                               {"channels", json::array()},
                               {"progress", {{"devices_found", 2}}}}));
  const auto reports = bodies(kDiscoveryReportPath);
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(reports[0].at("hosts").size(), 2u);
  EXPECT_EQ(reports[0]["hosts"][1]["port"], 8000);
  const std::string suspect = std::string(kSuspect) + " job_id=scan-1 stage=scanning streak=1";
  EXPECT_EQ(warnings(), (std::vector<std::string>{suspect, suspect}));
  EXPECT_FALSE(record_.cancelled);
}

TEST_F(LanScanTest, TwoSuspectsAroundATransientOneFence) {
  respond_statuses(kJobResultPath, {200, 409, 500, 409, 200});
  EXPECT_EQ(round(prober(-1), fast(40ms, 60s)), NvrJobOutcome::Fenced);
  EXPECT_TRUE(record_.cancelled);

  const auto sent = bodies(kJobResultPath);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[4], (json{{"job_id", "scan-1"},
                           {"attempt_token", "tok-1"},
                           {"kind", "final"},
                           {"failure_reason", "attempt_fenced"},
                           {"failure_detail", {{"stage", "scanning"}, {"code", "fence_attested"}}}}));
  EXPECT_TRUE(requests(kDiscoveryReportPath).empty());
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{std::string(kSuspect) + " job_id=scan-1 stage=scanning streak=1",
                                      std::string(kTransient) + " job_id=scan-1 stage=scanning class=http_5xx"}));
}

TEST_F(LanScanTest, AProberOutlivingTheDeadlineIsCancelledAndTheJobFails) {
  respond_statuses(kJobResultPath, {200});
  EXPECT_EQ(round(prober(-1), fast(1h, 200ms)), NvrJobOutcome::Failed);
  EXPECT_TRUE(record_.cancelled);
  const auto sent = bodies(kJobResultPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], (json{{"job_id", "scan-1"},
                           {"attempt_token", "tok-1"},
                           {"kind", "final"},
                           {"failure_reason", "nvr_unreachable"},
                           {"failure_detail", {{"stage", "scan"}, {"code", "scan_watchdog_timeout"}}}}));
}

TEST_F(LanScanTest, AFailedReportIsRepeatedOnceAndTheFinalStillGoesOut) {
  respond_statuses(kJobResultPath, {200});
  respond(kDiscoveryReportPath, json::array({{{"status", 500}, {"json", {{"code", "down"}}}}}));
  EXPECT_EQ(round(prober(0), fast(1h, 60s)), NvrJobOutcome::Succeeded);
  EXPECT_EQ(bodies(kDiscoveryReportPath), (std::vector<json>(2, json{{"hosts", json::array()}})));
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "vision lan scan: 发现清单上报失败（重试一次）: nvr report http 500 down",
                            "vision lan scan: 发现清单上报重试仍失败，本轮清单未达云端: nvr report http 500 down"}));
  const auto sent = bodies(kJobResultPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].at("channels"), json::array());
  EXPECT_EQ(sent[1].at("progress"), (json{{"devices_found", 0}}));
}

TEST_F(LanScanTest, FinalAndCheckpointRefusals) {
  respond_statuses(kJobResultPath, {200, 409});
  respond_statuses(kDiscoveryReportPath, {200});
  EXPECT_EQ(round(prober(0), fast(1h, 60s)), NvrJobOutcome::Fenced);
  EXPECT_EQ(bodies(kJobResultPath).size(), 2u);

  // A checkpoint refused three times: the fenced record, and no scan at all.
  cloud_.clear_log();
  record_.runs = 0;
  respond_statuses(kJobResultPath, {500, 500, 500, 200});
  EXPECT_EQ(round(prober(0), fast(1h, 60s)), NvrJobOutcome::WriteUnreachable);
  EXPECT_EQ(record_.runs, 0);
  const auto sent = bodies(kJobResultPath);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].at("failure_detail"), (json{{"stage", "scanning"}, {"code", "write_unreachable"}}));
}

TEST_F(LanScanTest, AbandoningTheRoundCancelsTheProber) {
  respond_statuses(kJobResultPath, {200});
  auto prober_started = [this]() -> asio::awaitable<void> {
    while (record_.runs == 0) co_await runtime::pause_for(5ms);
  };
  run_coro([&]() -> asio::awaitable<void> {
    const auto won =
        co_await runtime::race(run_lan_scan_round(hub_, kLanJob, prober(-1), fast(1h, 1h)), prober_started());
    EXPECT_EQ(won.index(), 1u);
  }());
  // run_coro returned once nothing was left to run: the prober had ended by then.
  EXPECT_TRUE(record_.cancelled);
  EXPECT_EQ(bodies(kJobResultPath).size(), 1u);  // the checkpoint only
}

}  // namespace
}  // namespace corvane::vision::discovery
