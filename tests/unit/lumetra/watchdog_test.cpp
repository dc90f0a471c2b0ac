/*
 * Checks the stall watchdog by calling its functions directly with chosen times, with no
 * supervisor and no waiting. A test sets a recorder state and a last segment time, calls the check
 * with a "now", then reads the stalled flag, the mark and the log lines. The flag lives in the
 * runtime and the mark with the caller, so both carry over from call to call, and tests that run
 * several cases reset them. The primary has separate check and recovery functions; a child's
 * single check both sets and clears.
 */
#include "core/lumetra/recorder/watchdog.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/lumetra/segments/recorder_helpers.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/unit/lumetra/log_lines.hpp"

namespace corvane::lumetra {
namespace {

using namespace std::chrono_literals;
using testing::run_coro;

const WallTime kStart{std::chrono::seconds{1'700'000'000}};  // 2023-11-14T22:13:20Z

class Watchdog : public ::testing::Test {
 protected:
  // Sets the state first and then writes the segment time directly, so that an empty value also
  // replaces the one left by an earlier call.
  void status(RecorderState state, std::optional<WallTime> last_segment) {
    run_coro(runtime_->set_recorder_status(state, "as the recorder says"));
    run_coro([](LumetraRuntime& rt, std::optional<WallTime> at) -> boost::asio::awaitable<void> {
      auto guard = co_await rt.recorder_status_part().write();
      guard->last_segment_at = at;
    }(*runtime_, last_segment));
  }
  // The task is taken as running since kStart; only the generation, the time and the threshold
  // vary. The result tells whether a new stall was found, not whether the flag is set.
  bool check(std::uint64_t generation, WallTime now, std::uint64_t threshold = 300) {
    return run_coro(primary_stall_check(
        *runtime_, mark_,
        PrimaryWatch{
            .generation = generation, .started_at = kStart, .running = true, .threshold_secs = threshold, .now = now}));
  }
  bool stalled() { return run_coro(runtime_->is_recorder_stalled()); }

  testing::LogCapture log_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(kStart);
  std::shared_ptr<LumetraRuntime> runtime_ = LumetraRuntime::create(clock_);
  PrimaryStallMark mark_;
};

TEST_F(Watchdog, ThresholdsAndTheirDetails) {
  struct Case {
    std::uint32_t segment_seconds;
    std::uint64_t threshold;
    const char* minutes;
  };
  // The cases fit four segment lengths with a floor of 300 s: 60 s gives 240, raised to 300; 120 s
  // gives 480; 100 s gives 400. The text shows whole minutes rounded down, so 400 s reads as 6.
  const Case cases[] = {{60, 300, "5"}, {120, 480, "8"}, {100, 400, "6"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segment_seconds);
    ASSERT_EQ(stall_threshold_secs(c.segment_seconds), c.threshold);
    // All cases use generation 1, so the mark of the previous case would suppress the next report.
    // The status must be set again as well, because a stall leaves it in Error.
    mark_ = {};
    status(RecorderState::kRecording, std::nullopt);
    // Without a segment the age counts from the start of the task, and one second past the
    // threshold is enough.
    const WallTime now = kStart + std::chrono::seconds(c.threshold + 1);
    ASSERT_TRUE(check(1, now, c.threshold));
    EXPECT_EQ(run_coro(runtime_->recorder_status()).detail,
              std::string("录像已停摆：超过 ") + c.minutes +
                  " 分钟没有新片段产生，已自动重启录像；请检查摄像头与网络，若反复出现请发送诊断报告");
  }
}

TEST_F(Watchdog, OnlyARecordingTaskOlderThanTheThresholdWithOldSegmentsStalls) {
  struct Case {
    const char* name;
    RecorderState state;
    std::optional<WallTime> last_segment;
    WallTime now;
    bool stall;
  };
  // Both the task and its last segment must be older than 300 s. A task of exactly 300 s is spared
  // even with an hour-old segment from before its start; a segment from 100 s is 300 s old at 400
  // s and passes, and 301 s old at 401 s and stalls.
  const Case cases[] = {
      {"young task, old segment", RecorderState::kRecording, kStart - 1h, kStart + 300s, false},
      {"error state", RecorderState::kError, kStart, kStart + 1000s, false},
      {"stopped state", RecorderState::kStopped, kStart, kStart + 1000s, false},
      {"segment exactly threshold old", RecorderState::kRecording, kStart + 100s, kStart + 400s, false},
      {"segment a second older", RecorderState::kRecording, kStart + 100s, kStart + 401s, true},
      {"never a segment", RecorderState::kRecording, std::nullopt, kStart + 301s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mark_ = {};
    // The flag outlives a check, so it is cleared to make each case show only what its own check
    // did.
    run_coro(runtime_->set_recorder_stalled(false));
    status(c.state, c.last_segment);
    EXPECT_EQ(check(1, c.now), c.stall);
    EXPECT_EQ(stalled(), c.stall);
  }
}

TEST_F(Watchdog, AStallIsMarkedOncePerGenerationWithItsLine) {
  status(RecorderState::kRecording, kStart - 10s);
  ASSERT_TRUE(check(3, kStart + 400s));
  // The mark keeps the generation and the segment time seen at the stall. The generation prevents
  // a second report, and the segment time is what recovery compares with.
  EXPECT_EQ(mark_, (PrimaryStallMark{.marked = true, .generation = 3, .last_segment = kStart - 10s}));
  EXPECT_EQ(run_coro(runtime_->recorder_status()).state, RecorderState::kError);
  // The same generation is not reported again (the status says Error now anyway).
  status(RecorderState::kRecording, kStart - 10s);
  // The status was put back to recording, so here it is the mark for generation 3 that holds back
  // a second report.
  EXPECT_FALSE(check(3, kStart + 500s));
  // A restarted task is a new generation; no segment at all shows as None.
  status(RecorderState::kRecording, std::nullopt);
  EXPECT_TRUE(check(4, kStart + 500s));
  EXPECT_EQ(
      testing::logged(log_, "ERROR"),
      (std::vector<std::string>{
          "lumetra: 看门狗检出录像停摆（第 3 代，阈值 300s，最近片段 Some(2023-11-14T22:13:10Z)），abort 录像任务待重拉",
          "lumetra: 看门狗检出录像停摆（第 4 代，阈值 300s，最近片段 None），abort 录像任务待重拉",
      }));
  // Generation 0 (nothing started) never stalls.
  mark_ = {};
  EXPECT_FALSE(check(0, kStart + 5000s));
}

TEST_F(Watchdog, TheMarkClearsOnlyOnANewerSegmentOrAHardFault) {
  status(RecorderState::kRecording, kStart);
  ASSERT_TRUE(check(1, kStart + 400s));
  // The same segment, or a status in Error: the mark stays.
  status(RecorderState::kError, kStart);
  // Recovery needs evidence newer than the mark. The segment time still equals the marked one, so
  // neither the flag nor the mark changes.
  run_coro(primary_stall_recovery(*runtime_, mark_));
  EXPECT_TRUE(stalled());
  EXPECT_TRUE(mark_.marked);
  // A newer segment clears it.
  status(RecorderState::kRecording, kStart + 1s);
  run_coro(primary_stall_recovery(*runtime_, mark_));
  EXPECT_FALSE(stalled());
  EXPECT_FALSE(mark_.marked);
  EXPECT_EQ(mark_.last_segment, std::nullopt);

  // These two states clear the stall with no segment at all, because the local fault is now the
  // cause to show to the user.
  for (const RecorderState hard : {RecorderState::kNoCamera, RecorderState::kFfmpegMissing}) {
    mark_ = {};
    status(RecorderState::kRecording, kStart);
    ASSERT_TRUE(check(1, kStart + 1000s));
    status(hard, std::nullopt);
    run_coro(primary_stall_recovery(*runtime_, mark_));
    EXPECT_FALSE(stalled());
    EXPECT_FALSE(mark_.marked);
  }
  std::vector<std::string> info = testing::logged(log_, "INFO");
  // One line per clearing, in order; the recovery call that changed nothing logged nothing.
  EXPECT_EQ(info, (std::vector<std::string>{
                      "lumetra: 录像片段恢复流动，停摆标记已清除",
                      "lumetra: 本地状态已转为 NoCamera，停摆标记已清除（以本地硬故障为当前根因）",
                      "lumetra: 本地状态已转为 FfmpegMissing，停摆标记已清除（以本地硬故障为当前根因）",
                  }));
}

TEST_F(Watchdog, AChildThatNeverWroteIsMarkedEveryCycle) {
  std::optional<WallTime> child_mark;
  status(RecorderState::kRecording, std::nullopt);
  // Exactly 300 s after the start is not a stall yet; 301 s is.
  run_coro(child_stall_check("cam-2", *runtime_, child_mark, kStart, 300, kStart + 300s));
  EXPECT_FALSE(stalled());
  run_coro(child_stall_check("cam-2", *runtime_, child_mark, kStart, 300, kStart + 301s));
  EXPECT_TRUE(stalled());
  // The child's mark is a segment time, and with no segment there is nothing to store. The next
  // cycle therefore cannot tell that the stall was already reported and logs it again, which makes
  // two lines.
  run_coro(child_stall_check("cam-2", *runtime_, child_mark, kStart, 300, kStart + 306s));
  EXPECT_EQ(
      testing::logged(log_, "ERROR"),
      std::vector<std::string>(2, "lumetra: 子相机 cam-2 录像停摆（阈值 300s 无新片段），已标记 recorder_stalled"));

  // One that wrote is marked once at its last segment, and cleared by a newer one.
  log_.stop();
  run_coro(runtime_->set_recorder_stalled(false));
  status(RecorderState::kRecording, kStart + 10s);
  // The segment from 10 s is 301 s old here, and its time becomes the mark.
  run_coro(child_stall_check("cam-2", *runtime_, child_mark, kStart, 300, kStart + 311s));
  EXPECT_TRUE(stalled());
  EXPECT_EQ(child_mark, kStart + 10s);
  run_coro(child_stall_check("cam-2", *runtime_, child_mark, kStart, 300, kStart + 400s));
  EXPECT_TRUE(stalled());
  status(RecorderState::kRecording, kStart + 20s);
  // The segment from 20 s is already 385 s old, beyond the threshold, yet it clears the flag: with
  // a mark present, being newer than the marked segment is enough.
  run_coro(child_stall_check("cam-2", *runtime_, child_mark, kStart, 300, kStart + 405s));
  EXPECT_FALSE(stalled());
  EXPECT_EQ(child_mark, std::nullopt);
}

// A stall seen before any segment leaves no mark to compare with, and a restarted child starts
// without one; in both cases the flag must still clear once fresh segments come.
TEST_F(Watchdog, AChildFlagWithoutAMarkClearsOnceSegmentsFlow) {
  std::optional<WallTime> child_mark;
  status(RecorderState::kRecording, std::nullopt);
  run_coro(child_stall_check("cam-2", *runtime_, child_mark, kStart, 300, kStart + 301s));
  ASSERT_TRUE(stalled());
  // The flag is set but the mark is empty, the state in which a comparison with the mark alone
  // could never clear it.
  ASSERT_EQ(child_mark, std::nullopt);
  // Still nothing written: the flag stays (and the stall is reported again).
  run_coro(child_stall_check("cam-2", *runtime_, child_mark, kStart, 300, kStart + 306s));
  EXPECT_TRUE(stalled());
  // The first segment arrives: recording again.
  status(RecorderState::kRecording, kStart + 308s);
  // Without a mark the segment's age decides: it is 3 s old, well within 300 s, so the flag
  // clears.
  run_coro(child_stall_check("cam-2", *runtime_, child_mark, kStart, 300, kStart + 311s));
  EXPECT_FALSE(stalled());
  // One report at 301 s and one at 306 s; the clearing adds no error line.
  EXPECT_EQ(testing::logged(log_, "ERROR").size(), 2u);
  // A segment older than the threshold is no proof of flow: the flag is set again, not cleared.
  status(RecorderState::kRecording, kStart + 308s);
  // The same segment is now 609 - 308 = 301 s old, so it counts as a stall. This time there is a
  // segment time to keep, and it becomes the mark.
  run_coro(child_stall_check("cam-2", *runtime_, child_mark, kStart, 300, kStart + 609s));
  EXPECT_TRUE(stalled());
  EXPECT_EQ(child_mark, kStart + 308s);
}

}  // namespace
}  // namespace corvane::lumetra
