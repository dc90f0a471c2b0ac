// The pack-video cloud tick end to end against the fake cloud and a private data folder: the order
// of its requests, its two hook steps, a refused recorder row that stops nothing, the summary line
// and its memo, and a tick without the machine channel.
#include "core/lumetra/cloud_sync/cloud_tick.hpp"

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/lumetra/segments/recorder_helpers.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/unit/lumetra/cloud_tick_support.hpp"
#include "tests/unit/lumetra/log_lines.hpp"

namespace corvane::lumetra {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::logged;
using ::testing::StartsWith;
using testing_support::at;

// Drives lumetra_cloud_tick against a fake cloud and judges it by what it leaves behind: the
// cloud's request log and table rows, the hub's log lines and the local outbox. The fixture makes
// the claim and reconcile routes answer with success, and tick() hands over the same two memos on
// each call, so several ticks in one test behave like successive ticks of one running hub. Order
// is read from the sequence numbers in the fake's log, not from time. The hooks note the last
// number given out while they run, which places them among the requests.
constexpr const char* kClaimPath = "/api/wms/lumetra/sessions/claim";
constexpr const char* kReconcilePath = "/api/wms/lumetra/segments/reconcile";

class CloudTick : public ::testing::Test {
 protected:
  CloudTick() {
    // The roster and the camera list name the same camera as section.camera_id, so the tick works
    // with one known camera that is recording.
    w_.set_roster({"cam-a"});
    w_.run(w_.rt->set_lumetra_camera_list(
        {LumetraCameraStatus{.local_key = "k", .camera_id = "cam-a", .state = "recording"}}));
    // An empty session list lets the claim succeed without giving the tick a download to run.
    w_.cloud.add_route({{"method", "POST"},
                        {"path", kClaimPath},
                        {"responses", json::array({{{"json", {{"ok", true}, {"sessions", json::array()}}}}})}});
    w_.cloud.add_route(
        {{"method", "POST"}, {"path", kReconcilePath}, {"responses", json::array({{{"json", {{"ok", true}}}}})}});
    // The hooks hold plain pointers to the memos, which are declared before hooks_ and so outlive
    // it. GoogleTest builds a new fixture for each test, so a test's first tick starts with empty
    // memos.
    hooks_.memo = &memo_;
    hooks_.camera_memo = &camera_memo_;
  }

  // Blocks until the tick's coroutine has finished, so a test can read the cloud and the log
  // straight afterwards.
  void tick() { w_.run(lumetra_cloud_tick(w_.context, w_.section, w_.rt, hooks_)); }
  std::vector<std::string> summaries(const LogCapture& log) const {
    std::vector<std::string> out;
    for (const std::string& m : logged(log, "INFO")) {
      if (m.starts_with("lm-chain step=tick ")) out.push_back(m);
    }
    return out;
  }
  // Sequence number of the first request with the method and path; 0 when none came.
  long first_seq(const std::string& method, const std::string& path) const {
    // Takes entry 0 as the earliest, so it relies on the log's order. With 0 standing for no
    // request, EXPECT_GT(seq, 0) reads as "was sent".
    const json found = w_.requests(method, path);
    return found.empty() ? 0 : found[0]["seq"].get<long>();
  }
  long last_seq() const { return w_.cloud.control("GET", "/control/log")["last_seq"].get<long>(); }

  testing_support::CloudStepWorld w_;
  ChainTickMemo memo_;
  CameraStatusLogMemo camera_memo_;
  CloudTickHooks hooks_;
};

TEST_F(CloudTick, StepsRunInOrderWithTheHooksBeforeTheClaim) {
  w_.segment(at("11:58:00"), 5000, at("11:59:00"));
  w_.segment(at("11:59:00"), 5000, at("11:59:59"));
  // Atomic because the hooks can run on a runtime thread while the test thread waits in tick().
  std::atomic<long> keyframes_at{0};
  std::atomic<long> checks_at{0};
  std::filesystem::path keyframe_folder;
  hooks_.keyframe_jobs = [&](const std::filesystem::path& data_dir, const LumetraCloudContext& context,
                             const config::LumetraSection& section,
                             std::shared_ptr<LumetraRuntime> shared) -> asio::awaitable<void> {
    // Copied out and compared after the tick. The folder is the first argument of this hook but
    // the last one of check_plans.
    keyframe_folder = data_dir;
    EXPECT_EQ(context.hub_row_id, "hub-1");
    EXPECT_EQ(section.camera_id, "cam-a");
    // Compares pointers: the hook must get the very runtime the tick was given, not an equal one.
    EXPECT_EQ(shared, w_.rt);
    keyframes_at = last_seq();
    co_return;
  };
  hooks_.check_plans = [&](const LumetraCloudContext&, const config::LumetraSection&, std::shared_ptr<LumetraRuntime>,
                           const std::filesystem::path& data_dir) -> asio::awaitable<void> {
    EXPECT_EQ(data_dir, w_.folder);
    checks_at = last_seq();
    co_return;
  };
  LogCapture log;
  tick();

  const std::vector<long> steps = {first_seq("POST", "/rest/v1/pack_video_segments"),
                                   first_seq("GET", "/rest/v1/pack_video_segments"),
                                   first_seq("POST", "/rest/v1/pack_hub_recorder_status"),
                                   first_seq("POST", "/rest/v1/pack_hub_camera_status"),
                                   first_seq("GET", "/rest/v1/pack_video_fetch_requests"),
                                   first_seq("POST", kClaimPath),
                                   first_seq("POST", kReconcilePath)};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Each number must be above the one before it, and the first above 0, so a missing request
    // fails as well: its 0 cannot exceed its predecessor.
    EXPECT_GT(steps[i], i == 0 ? 0 : steps[i - 1]) << "step " << i;
  }
  // The hooks send no request of their own, so they may read the same last number as the
  // fetch-request read or as each other; hence "at least". The claim comes later and must have a
  // strictly higher number.
  EXPECT_GE(keyframes_at, steps[4]);
  EXPECT_GE(checks_at, keyframes_at);
  EXPECT_LT(checks_at, steps[5]);
  EXPECT_EQ(keyframe_folder, w_.folder);
  EXPECT_EQ(w_.cloud.rows("pack_hub_recorder_status").size(), 1u);
  EXPECT_THAT(logged(log, "WARN"), IsEmpty());
  EXPECT_THAT(summaries(log), ElementsAre("lm-chain step=tick org_id=org-1 hub_row_id=hub-1 registered=2 pending=0 "
                                          "status_write=true result=ok reason_code=ok"));
}

TEST_F(CloudTick, ARefusedRecorderRowStopsNoLaterStep) {
  w_.cloud.add_fault(
      {{"method", "POST"}, {"path", "/rest/v1/pack_hub_recorder_status"}, {"status", 503}, {"text", "down"}});
  LogCapture log;
  tick();
  // Looks for this line among the warnings instead of demanding that it be the sole one.
  EXPECT_THAT(logged(log, "WARN"), Contains(StartsWith("lumetra: 录像机状态同步失败（下轮重试）：Supabase 503")));
  EXPECT_GT(first_seq("POST", "/rest/v1/pack_hub_camera_status"), 0);
  EXPECT_GT(first_seq("POST", kClaimPath), 0);
  EXPECT_GT(first_seq("POST", kReconcilePath), 0);
  // No segment was written, so registered=0 is expected here; the failure shows in status_write
  // and the reason code.
  EXPECT_THAT(summaries(log), ElementsAre("lm-chain step=tick org_id=org-1 hub_row_id=hub-1 registered=0 pending=0 "
                                          "status_write=false result=fail reason_code=status_write_failed"));
}

TEST_F(CloudTick, TheSummaryComesFirstThenOnChangeOrAfterFiveMinutes) {
  LogCapture log;
  const std::string quiet =
      "lm-chain step=tick org_id=org-1 hub_row_id=hub-1 registered=0 pending=0 "
      "status_write=true result=ok reason_code=ok";
  tick();
  EXPECT_THAT(summaries(log), ElementsAre(quiet));
  // The five minutes run from the last line written, not from the last tick. After the first line,
  // the ticks fall at 30 s, 299 s and 300 s, and the last of them alone writes again.
  w_.clock->advance(30s);
  tick();
  EXPECT_EQ(summaries(log).size(), 1u);
  w_.clock->advance(269s);
  tick();
  EXPECT_EQ(summaries(log).size(), 1u);
  w_.clock->advance(1s);  // 300 s after the last line
  tick();
  EXPECT_THAT(summaries(log), ElementsAre(quiet, quiet));

  // A changed count is written at once.
  w_.clock->advance(30s);
  // Started 90 s ago and last written 30 s ago: with 60 s segments it is complete and can be
  // registered.
  w_.segment(w_.clock->wall_now() - 90s, 5000, w_.clock->wall_now() - 30s);
  tick();
  ASSERT_EQ(summaries(log).size(), 3u);
  EXPECT_THAT(summaries(log)[2], ::testing::HasSubstr(" registered=1 pending=0 "));
}

TEST_F(CloudTick, WithoutMachineChannelDeletionsWaitInTheOutbox) {
  // The claim and the reconcile call both go through this channel, so neither may be sent once it
  // is gone.
  w_.context.hub_api.reset();
  const WallTime old_start = *parse_rfc3339("2024-04-27T10:00:00Z");  // older than the 72 h ring
  const std::filesystem::path old_file = w_.segment(old_start, 5000, old_start + 60s);
  w_.segment(at("11:59:00"), 5000, at("11:59:59"));
  tick();
  EXPECT_FALSE(std::filesystem::exists(old_file));
  // The old file has a row although it is gone from disk, so it was registered before it was
  // deleted.
  EXPECT_EQ(w_.cloud.rows("pack_video_segments").size(), 2u);
  const auto outbox = read_reconcile_outbox(testing::read_file(w_.config_dir() / "lm-reconcile-outbox.json"));
  ASSERT_TRUE(outbox);
  // The outbox keeps bare file names, without the folder, for a later reconcile; the segment that
  // is still on disk must not be listed.
  EXPECT_THAT(outbox->deleted, ElementsAre("seg-20240427T100000.mp4"));
  EXPECT_THAT(w_.requests("POST", kReconcilePath), IsEmpty());
  EXPECT_THAT(w_.requests("POST", kClaimPath), IsEmpty());
}

}  // namespace
}  // namespace corvane::lumetra
