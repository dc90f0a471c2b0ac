#pragma once
// What the recorder task makes of one capture child's end: the cause, the status text, a step up
// the capture-mode ladder, the circuit breakers over repeated ends of one kind and the pause before
// the next start. Pure; the task owns the counters and does the logging, the waiting and the
// status writes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/lumetra/cameras/status_reason.hpp"
#include "core/lumetra/recorder/recorder_failure.hpp"
#include "core/platform/process.hpp"

namespace corvane::lumetra {

// A child that ran this long (whole seconds) resets the failure counts and counts as a long run.
inline constexpr std::int64_t kLongRunSecs = 120;
// Breakers: consecutive permission-class ends, consecutive network input ends.
inline constexpr std::uint32_t kPermissionBreaker = 5;
inline constexpr std::uint32_t kNetworkBreaker = 30;

// The counters one recorder task keeps across its children.
struct RecorderCounters {
  std::uint32_t failures = 0;             // consecutive ends and failed starts
  std::uint32_t permission_failures = 0;  // Permission, or InputEnded of a local camera
  std::uint32_t network_failures = 0;     // InputEnded of a network camera
  bool long_run_seen = false;             // some child ran kLongRunSecs or more
  int reopen_stage = 0;                   // capture-mode ladder: 0, 1 or 2, only moving up

  bool operator==(const RecorderCounters&) const = default;
};

struct ChildEnd {
  std::optional<platform::ExitStatus> status;  // none: the exit could not be learnt
  std::string tail;                            // the stderr tail, lines joined with '\n'
  std::int64_t run_secs = 0;                   // whole seconds the child ran
};

enum class BreakerTrip { kNone, kPermission, kNetwork };

struct EndDecision {
  FfmpegFailureKind kind = FfmpegFailureKind::Unknown;
  std::optional<std::string> detail;
  std::string text;                                // the status text (the breaker's when tripped)
  std::optional<std::pair<int, int>> ladder_move;  // old and new stage, when the ladder moved
  BreakerTrip trip = BreakerTrip::kNone;
  RecorderState state = RecorderState::kStopped;  // kError when tripped or from the third failure
  std::chrono::seconds backoff{0};                // the pause before the next start (not tripped)
};

// Applies one child end to `counters` and says what follows. `network_source`: the camera is an
// RTSP camera; `capture_auto`: the configured capture_auto (the ladder then jumps straight to 2).
EndDecision decide_child_end(RecorderCounters& counters, const ChildEnd& end, bool network_source, bool capture_auto);

// The status of the recorder after `failures` consecutive failures: stopped for the first two.
RecorderState failure_state(std::uint32_t failures);

// The text of a child that is running but has written no picture for two segment lengths.
inline constexpr std::string_view kNoFramesText =
    "录像进程已启动，但一直没有收到任何画面：请检查摄像头是否连接正常，并确认运行 Hub 的用户有权访问摄像头设备（例如属于 video 组）；处理好后把打包录像关掉再打开一次";

}  // namespace corvane::lumetra
