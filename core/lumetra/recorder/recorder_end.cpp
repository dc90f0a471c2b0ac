/*
 * Judges one ended capture child against the counters its caller carries from child to child. The
 * run length is applied first, then the cause is classified, then the capture-mode ladder and the
 * breakers are updated from that cause. This order lets a long run clear old streaks before its
 * own end is counted. A tripped breaker replaces the usual state and pause.
 */
#include "core/lumetra/recorder/recorder_end.hpp"

#include <fmt/format.h>

#include "core/lumetra/cameras/camera_list.hpp"

namespace corvane::lumetra {

namespace {

std::string with_detail(std::string text, const std::optional<std::string>& detail) {
  if (detail) text += fmt::format("（ffmpeg 报错：{}）", *detail);
  return text;
}

}  // namespace

RecorderState failure_state(std::uint32_t failures) {
  return failures >= 3 ? RecorderState::kError : RecorderState::kStopped;
}

EndDecision decide_child_end(RecorderCounters& counters, const ChildEnd& end, bool network_source, bool capture_auto) {
  using enum FfmpegFailureKind;
  if (end.run_secs >= kLongRunSecs) {
    // The count restarts at 1, not 0, because this end is itself a failure.
    counters.failures = 1;
    counters.permission_failures = 0;
    counters.network_failures = 0;
    counters.long_run_seen = true;
  } else {
    counters.failures += 1;
  }

  EndDecision decision;
  if (!end.status) {
    decision.kind = Unknown;
    decision.text = "录像进程状态未知，将自动重启";
  } else {
    // A child killed by a signal has no code and passes as -1, so it cannot be taken for a clean
    // exit.
    FfmpegFailure failure = classify_ffmpeg_stderr(end.status->code.value_or(-1), end.tail);
    decision.kind = failure.kind;
    decision.detail = std::move(failure.detail);
    decision.text = with_detail(
        fmt::format("录像进程意外退出（{}）：{}，将自动重启", exit_status_text(*end.status), failure.message),
        decision.detail);
  }

  // A busy device counts here after some long run, including the one that has just ended, since
  // the flag is set above.
  const bool refused_mode =
      decision.kind == FormatUnsupported || (decision.kind == DeviceBusy && counters.long_run_seen);
  if (refused_mode) {
    // Without capture_auto the stage goes 0, 1, 2 over successive refusals; with it, 0 goes
    // straight to 2. At 2 the next stage equals the current one and no move is reported.
    const int next = capture_auto ? 2 : (counters.reopen_stage == 0 ? 1 : 2);
    if (next != counters.reopen_stage) {
      decision.ladder_move = std::pair{counters.reopen_stage, next};
      counters.reopen_stage = next;
    }
  }
  if (counters.long_run_seen && (decision.kind == DeviceBusy || decision.kind == FormatUnsupported)) {
    decision.text = with_detail(
        "录像进程意外退出：这个画质刚才还在正常录像，多半是摄像头还没释放干净，Hub 正在自动换方式重试；若反复出现请把打包录像关掉再打开一次",
        decision.detail);
  }

  // An input that ends on a local camera counts as a permission failure; on a network camera it
  // feeds the other breaker.
  const bool permission_class = decision.kind == Permission || (decision.kind == InputEnded && !network_source);
  if (permission_class) {
    counters.permission_failures += 1;
    counters.network_failures = 0;
    if (counters.permission_failures >= kPermissionBreaker) decision.trip = BreakerTrip::kPermission;
  } else if (decision.kind == InputEnded) {
    counters.network_failures += 1;
    counters.permission_failures = 0;
    // Unknown ends leave both streaks alone: four permission ends, an unknown one and a fifth
    // permission end still trip the breaker.
    if (counters.network_failures >= kNetworkBreaker) decision.trip = BreakerTrip::kNetwork;
  } else if (decision.kind != Unknown) {
    counters.permission_failures = 0;
    counters.network_failures = 0;
  }

  // A trip returns early with the error state whatever the failure count, and the backoff stays 0.
  switch (decision.trip) {
    case BreakerTrip::kPermission:
      decision.text =
          fmt::format("{}（已连续 {} 次同类失败，先停下不再自动重试——处理好后把打包录像关掉再打开即可恢复）",
                      decision.text, counters.permission_failures);
      decision.state = RecorderState::kError;
      return decision;
    case BreakerTrip::kNetwork:
      decision.text = with_detail(
          fmt::format(
              "网络摄像头连接中断：已连续 {} 次没能连上视频流，先停下不再自动重试——请检查摄像头/NVR 的网络连接、设备是否在线，以及录像配置里的 RTSP 地址是否正确；处理好后把打包录像关掉再打开即可恢复",
              counters.network_failures),
          decision.detail);
      decision.state = RecorderState::kError;
      return decision;
    case BreakerTrip::kNone: break;
  }
  decision.state = failure_state(counters.failures);
  decision.backoff = recorder_restart_delay(counters.failures);
  return decision;
}

}  // namespace corvane::lumetra
