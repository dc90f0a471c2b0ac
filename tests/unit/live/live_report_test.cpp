// The live status report (with the frame pipe's status and the supervisor's restart counts), the
// heartbeat summary and its 300 s rhythm, and the diagnostics figures.
#include "core/live/live_report.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cloud/supervisor.hpp"
#include "core/hub/framepipe_shared.hpp"
#include "core/hub/live_report_state.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::live {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class LiveReportTest : public ::testing::Test {
 protected:
  std::optional<json> report(std::string_view hub_row_id, bool with_framepipe = true) {
    return build_live_status_report(state_, with_framepipe ? &framepipe_ : nullptr, restarts_.get(), *clock_,
                                    hub_row_id);
  }
  void add_pending(PendingTable LiveReportData::* table, const std::string& session, const std::string& hub_row_id) {
    state_.with([&](LiveReportData& data) { (data.*table)[session] = PendingVerdict{hub_row_id, clock_->mono_now()}; });
  }
  // The key order of the object as written out.
  static std::vector<std::string> written_keys(const json& object) {
    std::vector<std::string> keys;
    const std::string text = object.dump();
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    std::vector<std::pair<std::size_t, std::string>> placed;
    for (const auto& key : keys) placed.emplace_back(text.find("\"" + key + "\":"), key);
    std::sort(placed.begin(), placed.end());
    keys.clear();
    for (const auto& [at, key] : placed) keys.push_back(key);
    return keys;
  }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  LiveReportState state_;
  frame_pipe::FramePipeShared framepipe_{clock_};
  std::shared_ptr<cloud::SupervisedRestarts> restarts_ = std::make_shared<cloud::SupervisedRestarts>();
};

TEST_F(LiveReportTest, AnUnknownHubWithAnIdleFramePipeHasNoReport) {
  EXPECT_EQ(report("row-1"), std::nullopt);
  EXPECT_EQ(report("row-1", false), std::nullopt);
  // Entries of other hubs change nothing.
  state_.with([](LiveReportData& data) { data.hub_stats["row-2"].rounds = 4; });
  add_pending(&LiveReportData::claimed_sessions, "s-1", "row-1");
  EXPECT_EQ(report("row-1"), std::nullopt);
}

TEST_F(LiveReportTest, AFramePipeStatusAloneGivesAZeroReportWithTheFramePipe) {
  clock_->advance(250ms);
  framepipe_.framepipe_set_roster_status(true, "cloud", 2);
  const auto built = report("row-1");
  ASSERT_TRUE(built);
  const json expected = {{"live_status_report",
                          {{"v", 1},
                           {"sent_at", "2023-11-14T22:13:20.250+00:00"},
                           {"rounds", 0},
                           {"last_round_at", nullptr},
                           {"last_claim_outcome", nullptr},
                           {"last_claim_rows", 0},
                           {"claim_fetch_fail_streak", 0},
                           {"verdicts_active", 0},
                           {"verdicts_failed", 0},
                           {"watchdog_timeouts", 0},
                           {"pending_verdicts", 0},
                           {"diag_last_flush_ok_at", nullptr},
                           {"diag_flush_fail_streak", 0},
                           {"diag_queue_depth", 0},
                           {"diag_reporting_disabled", false},
                           {"live_task_restarts", 0},
                           {"diag_task_restarts", 0},
                           {"framepipe",
                            {{"v", 1},
                             {"enabled", true},
                             {"roster_source", "cloud"},
                             {"roster_count", 2},
                             {"last_roster_sync_at", nullptr},
                             {"last_flush_ok_at", nullptr},
                             {"cameras", json::array()}}}}}};
  EXPECT_EQ(*built, expected);
  // Written out, the keys come in byte order, not in the order the report lists them.
  json flat = (*built)["live_status_report"];
  flat["framepipe"] = 0;  // its own keys would be found first
  std::vector<std::string> keys = written_keys(flat);
  ASSERT_EQ(keys.size(), 18u);
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(keys, sorted);
  EXPECT_EQ(keys.front(), "claim_fetch_fail_streak");
  EXPECT_EQ(keys.back(), "watchdog_timeouts");
  // Without the frame pipe the report leaves the key out only when the hub has figures.
  EXPECT_EQ(report("row-1", false), std::nullopt);
}

TEST_F(LiveReportTest, ClaimFiguresPendingVerdictsAndDiagnosticsReachTheReportOfTheirHub) {
  state_.with([](LiveReportData& data) {
    HubClaimStats& stats = data.hub_stats["row-1"];
    stats.rounds = 12;
    stats.last_round_at = "2023-11-14T22:13:00+00:00";
    stats.last_claim_outcome = "ok_rows";
    stats.last_claim_rows = 2;
    stats.claim_fetch_fail_streak = 1;
    stats.verdicts_active = 3;
    stats.verdicts_failed = 4;
    stats.watchdog_timeouts = 5;
    data.hub_stats["row-2"].rounds = 99;
  });
  add_pending(&LiveReportData::claimed_sessions, "s-1", "row-1");
  add_pending(&LiveReportData::started_sessions, "s-2", "row-1");
  add_pending(&LiveReportData::signalled_sessions, "s-3", "row-1");
  add_pending(&LiveReportData::claimed_sessions, "s-4", "row-2");
  add_pending(&LiveReportData::started_sessions, "s-5", "row-1 ");
  record_diag_flush(state_, false, 7, clock_->wall_now());
  record_diag_flush(state_, false, 8, clock_->wall_now());
  mark_diag_reporting_disabled(state_);

  auto built = report("row-1", false);
  ASSERT_TRUE(built);
  json r = (*built)["live_status_report"];
  EXPECT_EQ(r["rounds"], 12);
  EXPECT_EQ(r["last_round_at"], "2023-11-14T22:13:00+00:00");
  EXPECT_EQ(r["last_claim_outcome"], "ok_rows");
  EXPECT_EQ(r["last_claim_rows"], 2);
  EXPECT_EQ(r["claim_fetch_fail_streak"], 1);
  EXPECT_EQ(r["verdicts_active"], 3);
  EXPECT_EQ(r["verdicts_failed"], 4);
  EXPECT_EQ(r["watchdog_timeouts"], 5);
  EXPECT_EQ(r["pending_verdicts"], 2);
  EXPECT_EQ(r["diag_flush_fail_streak"], 2);
  EXPECT_EQ(r["diag_queue_depth"], 8);
  EXPECT_EQ(r["diag_last_flush_ok_at"], nullptr);
  EXPECT_EQ(r["diag_reporting_disabled"], true);
  EXPECT_FALSE(r.contains("framepipe"));
  EXPECT_EQ(get_diag_flush_fail_streak(state_), 2u);

  // A success resets the streak and stamps the time; the figures are shared by every hub's report.
  clock_->advance(1500ms);
  record_diag_flush(state_, true, 0, clock_->wall_now());
  mark_diag_reporting_enabled(state_);
  set_diag_queue_depth(state_, 3);
  r = (*report("row-2", false))["live_status_report"];
  EXPECT_EQ(r["rounds"], 99);
  EXPECT_EQ(r["pending_verdicts"], 1);
  EXPECT_EQ(r["diag_flush_fail_streak"], 0);
  EXPECT_EQ(r["diag_last_flush_ok_at"], "2023-11-14T22:13:21.500+00:00");
  EXPECT_EQ(r["diag_queue_depth"], 3);
  EXPECT_EQ(r["diag_reporting_disabled"], false);
}

TEST_F(LiveReportTest, RestartsOfTheLiveAndDiagTasksAreReportedAndOthersOnlyCounted) {
  auto hub = ws::create_hub_state(config::HubConfig{});
  hub->supervised_restarts.set(restarts_);
  runtime::TaskRuntime runtime;
  const std::uint64_t live_before = cloud::supervised_restart_count_for_tests(*hub, "live");
  const std::uint64_t pull_before = cloud::supervised_restart_count_for_tests(*hub, "log_pull");
  // Each loop ends at once and is not started again within the test.
  const auto ends_at_once = [](std::shared_ptr<hub::HubState>) -> boost::asio::awaitable<void> { co_return; };
  cloud::spawn_supervised(runtime.executor(), hub, "live", ends_at_once, {.pause = 24h});
  cloud::spawn_supervised(runtime.executor(), hub, "log_pull", ends_at_once, {.pause = 24h});
  ASSERT_TRUE(testing::eventually([&] {
    return cloud::supervised_restart_count_for_tests(*hub, "live") == live_before + 1 &&
           cloud::supervised_restart_count_for_tests(*hub, "log_pull") == pull_before + 1;
  }));
  framepipe_.framepipe_set_roster_status(false, "local", 0);
  const json r = (*report("row-1"))["live_status_report"];
  EXPECT_EQ(r["live_task_restarts"], live_before + 1);
  EXPECT_EQ(r["diag_task_restarts"], 0);
  EXPECT_EQ(r.dump().find("log_pull"), std::string::npos);
}

TEST_F(LiveReportTest, CameraStatusesComeInByteOrderAndABusyCameraTableIsNotWaitedFor) {
  {
    auto table = framepipe_.frame_status_map().write_blocking();
    (*table)["vision:b"].last_ok_at = clock_->wall_now();
    (*table)["lumetra:a"].last_err_code = "NO_FRAME";
    (*table)["Vision:c"].last_err_at = clock_->wall_now();
  }
  auto cameras = (*report("row-1"))["live_status_report"]["framepipe"]["cameras"];
  ASSERT_EQ(cameras.size(), 3u);
  EXPECT_EQ(cameras[0]["camera"], "Vision:c");
  EXPECT_EQ(cameras[1]["camera"], "lumetra:a");
  EXPECT_EQ(cameras[1]["last_err_code"], "NO_FRAME");
  EXPECT_EQ(cameras[2]["camera"], "vision:b");

  // A writer holds the table: the report goes without its cameras rather than wait.
  auto held = framepipe_.frame_status_map().write_blocking();
  framepipe_.framepipe_set_roster_status(true, "local", 3);
  auto pending = std::async(std::launch::async, [&] { return report("row-1"); });
  const bool returned = pending.wait_for(60s) == std::future_status::ready;
  if (!returned) {
    // Let the waiting report finish before failing, so the test ends cleanly.
    {
      auto release = std::move(held);
    }
    pending.wait();
  }
  ASSERT_TRUE(returned);
  const auto busy = pending.get();
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)["live_status_report"]["framepipe"]["cameras"], json::array());
  EXPECT_EQ((*busy)["live_status_report"]["framepipe"]["roster_count"], 3);
}

TEST_F(LiveReportTest, TheHeartbeatIsDueOncePer300SecondsPerHub) {
  const MonoTime t0 = clock_->mono_now();
  EXPECT_TRUE(live_heartbeat_due(state_, "row-1", t0));
  EXPECT_FALSE(live_heartbeat_due(state_, "row-1", t0));
  // A false answer does not move the stamp: the next true comes 300 s after the first.
  EXPECT_FALSE(live_heartbeat_due(state_, "row-1", t0 + 200s));
  EXPECT_FALSE(live_heartbeat_due(state_, "row-1", t0 + 299999ms));
  EXPECT_TRUE(live_heartbeat_due(state_, "row-2", t0 + 299999ms));
  EXPECT_TRUE(live_heartbeat_due(state_, "row-1", t0 + 300s));
  EXPECT_FALSE(live_heartbeat_due(state_, "row-1", t0 + 599s));
  EXPECT_TRUE(live_heartbeat_due(state_, "row-1", t0 + 600s));
  EXPECT_FALSE(live_heartbeat_due(state_, "row-2", t0 + 599s));
}

TEST_F(LiveReportTest, TheHeartbeatSummaryNamesTheHubsFigures) {
  EXPECT_EQ(live_heartbeat_summary(state_, "row-1"), std::nullopt);
  state_.with([](LiveReportData& data) {
    HubClaimStats& stats = data.hub_stats["row-1"];
    stats.rounds = 3;
    stats.verdicts_active = 1;
    stats.verdicts_failed = 2;
    stats.watchdog_timeouts = 4;
  });
  add_pending(&LiveReportData::claimed_sessions, "s-1", "row-1");
  add_pending(&LiveReportData::signalled_sessions, "s-2", "row-1");
  record_diag_flush(state_, false, 6, clock_->wall_now());
  EXPECT_EQ(
      live_heartbeat_summary(state_, "row-1"),
      "直播循环存活：rounds=3 最近领取=none（0 行）待裁=1 回执 active=1 failed=2 看门狗自裁=4 diag连败=1 diag队列=6");
  state_.with([](LiveReportData& data) {
    data.hub_stats["row-1"].last_claim_outcome = "fetch_failed";
    data.hub_stats["row-1"].last_claim_rows = 0;
  });
  EXPECT_THAT(*live_heartbeat_summary(state_, "row-1"), ::testing::HasSubstr("最近领取=fetch_failed（0 行）"));
}

}  // namespace
}  // namespace corvane::live
