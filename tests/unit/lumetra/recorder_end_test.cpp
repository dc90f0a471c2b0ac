#include "core/lumetra/recorder/recorder_end.hpp"

#include <gtest/gtest.h>

namespace corvane::lumetra {
namespace {

using namespace std::chrono_literals;
using enum FfmpegFailureKind;

ChildEnd exited(int code, std::string tail, std::int64_t run_secs = 10) {
  return ChildEnd{platform::ExitStatus{.code = code, .signal = std::nullopt}, std::move(tail), run_secs};
}

TEST(RecorderEnd, BackOffAndStatusByFailureCount) {
  RecorderCounters counters;
  const std::chrono::seconds pauses[] = {3s, 6s, 12s, 24s, 48s, 60s, 60s};
  for (int i = 0; i < 7; ++i) {
    const auto d = decide_child_end(counters, exited(1, "boom"), false, false);
    EXPECT_EQ(d.backoff, pauses[i]) << "failure " << i + 1;
    EXPECT_EQ(d.state, i < 2 ? RecorderState::kStopped : RecorderState::kError) << "failure " << i + 1;
    EXPECT_EQ(d.trip, BreakerTrip::kNone);
  }
  // A long run starts the count again.
  const auto after_long = decide_child_end(counters, exited(1, "boom", 600), false, false);
  EXPECT_EQ(counters.failures, 1u);
  EXPECT_EQ(after_long.backoff, 3s);
  EXPECT_EQ(after_long.state, RecorderState::kStopped);
}

TEST(RecorderEnd, Texts) {
  RecorderCounters counters;
  EXPECT_EQ(decide_child_end(counters, ChildEnd{std::nullopt, "", 5}, false, false).text,
            "录像进程状态未知，将自动重启");
  EXPECT_EQ(
      decide_child_end(counters, ChildEnd{platform::ExitStatus{.code = std::nullopt, .signal = 9}, "", 5}, false, false)
          .text,
      "录像进程意外退出（signal: 9）：录像进程异常退出，将自动重启");
  const auto gone = decide_child_end(counters, exited(1, "x\n/dev/video0: No such device"), false, false);
  EXPECT_EQ(gone.kind, DeviceGone);
  EXPECT_EQ(
      gone.text,
      "录像进程意外退出（exit code: 1）：摄像头找不到了（可能被拔掉或换了接口）——请重新插好摄像头，录像会自动恢复，将自动重启（ffmpeg 报错：/dev/video0: No such device）");
}

TEST(RecorderEnd, PermissionBreakerTripsOnTheFifthShortEnd) {
  RecorderCounters counters;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(decide_child_end(counters, exited(1, "Permission denied"), false, false).trip, BreakerTrip::kNone);
  }
  // A long run in between starts the count again.
  decide_child_end(counters, exited(1, "Permission denied", 120), false, false);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(decide_child_end(counters, exited(1, "Permission denied"), false, false).trip, BreakerTrip::kNone);
  }
  // A clean input end of a local camera counts as the same class.
  const auto tripped = decide_child_end(counters, exited(0, ""), false, false);
  EXPECT_EQ(tripped.kind, InputEnded);
  ASSERT_EQ(tripped.trip, BreakerTrip::kPermission);
  EXPECT_EQ(tripped.state, RecorderState::kError);
  EXPECT_TRUE(
      tripped.text.ends_with("（已连续 5 次同类失败，先停下不再自动重试——处理好后把打包录像关掉再打开即可恢复）"))
      << tripped.text;
  EXPECT_EQ(tripped.text.find("弹"), std::string::npos);
}

TEST(RecorderEnd, NetworkBreakerCountsInputEndsOfANetworkCamera) {
  RecorderCounters counters;
  for (int i = 0; i < 29; ++i) decide_child_end(counters, exited(0, ""), true, false);
  EXPECT_EQ(counters.network_failures, 29u);
  // Unknown leaves both counts; OutputFile clears them.
  decide_child_end(counters, exited(1, "boom"), true, false);
  EXPECT_EQ(counters.network_failures, 29u);
  const auto tripped = decide_child_end(counters, exited(0, "rtsp stream ended"), true, false);
  ASSERT_EQ(tripped.trip, BreakerTrip::kNetwork);
  EXPECT_EQ(
      tripped.text,
      "网络摄像头连接中断：已连续 30 次没能连上视频流，先停下不再自动重试——请检查摄像头/NVR 的网络连接、设备是否在线，以及录像配置里的 RTSP 地址是否正确；处理好后把打包录像关掉再打开即可恢复（ffmpeg 报错：rtsp stream ended）");

  RecorderCounters reset;
  for (int i = 0; i < 29; ++i) decide_child_end(reset, exited(0, ""), true, false);
  decide_child_end(reset, exited(1, "No space left on device"), true, false);
  EXPECT_EQ(reset.network_failures, 0u);
  EXPECT_EQ(reset.permission_failures, 0u);
  EXPECT_EQ(decide_child_end(reset, exited(0, ""), true, false).trip, BreakerTrip::kNone);
}

TEST(RecorderEnd, ModeLadder) {
  struct Case {
    bool capture_auto;
    int stage;
    bool long_run;
    const char* tail;
    std::optional<std::pair<int, int>> move;
  };
  const Case cases[] = {
      {false, 0, true, "Device or resource busy", std::pair{0, 1}},
      {true, 0, true, "Device or resource busy", std::pair{0, 2}},
      {false, 1, true, "Device or resource busy", std::pair{1, 2}},
      {false, 0, false, "Device or resource busy", std::nullopt},  // busy before any long run
      {false, 0, false, "video_size 4k: not supported", std::pair{0, 1}},
      {false, 2, false, "video_size 4k: not supported", std::nullopt},  // stage 2 stays
      {false, 0, true, "Permission denied", std::nullopt},
  };
  for (const auto& c : cases) {
    RecorderCounters counters;
    counters.reopen_stage = c.stage;
    counters.long_run_seen = c.long_run;
    const auto d = decide_child_end(counters, exited(1, c.tail), false, c.capture_auto);
    EXPECT_EQ(d.ladder_move, c.move) << c.tail << " stage " << c.stage;
    EXPECT_EQ(counters.reopen_stage, c.move ? c.move->second : c.stage);
  }

  // After a long run a busy camera gets the "not released yet" text.
  RecorderCounters counters;
  const auto d = decide_child_end(counters, exited(1, "Device or resource busy", 600), false, false);
  EXPECT_EQ(
      d.text,
      "录像进程意外退出：这个画质刚才还在正常录像，多半是摄像头还没释放干净，Hub 正在自动换方式重试；若反复出现请把打包录像关掉再打开一次（ffmpeg 报错：Device or resource busy）");
  EXPECT_EQ(d.backoff, 3s);
}

}  // namespace
}  // namespace corvane::lumetra
