/*
 * Compares the time of the newest segment with a threshold and turns the outcome into a runtime
 * flag, a mark held by the caller and log lines. For the primary, clearing and detecting are
 * separate functions that share one mark; for a further camera, one function does both. The mark
 * keeps the segment time seen at the stall, so an old segment that is still reported cannot pass
 * for a recovery.
 */
#include "core/lumetra/recorder/watchdog.hpp"

#include <chrono>
#include <string>

#include <fmt/core.h>

#include "core/base/instant.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/recorder/recorder_launch.hpp"
#include "core/lumetra/shared_state/runtime.hpp"

namespace corvane::lumetra {

namespace asio = boost::asio;

namespace {

const logging::Logger kLog{"corvane_core::lumetra"};

std::string optional_time_text(const std::optional<WallTime>& at) {
  return at ? fmt::format("Some({})", format_rfc3339(*at)) : std::string("None");
}

// Drops fractions and keeps the sign: 300.9 s counts as 300, and a `now` earlier than the
// reference gives a negative number, which stays below the threshold.
std::int64_t whole_seconds(WallTime::duration span) {
  return std::chrono::duration_cast<std::chrono::seconds>(span).count();
}

}  // namespace

asio::awaitable<void> primary_stall_recovery(LumetraRuntime& runtime, PrimaryStallMark& mark) {
  // The runtime's flag decides here, not the mark, so a mark without the flag is left as it is.
  if (!co_await runtime.is_recorder_stalled()) co_return;
  const RecorderStatus status = co_await runtime.recorder_status();
  if (status.state == RecorderState::kNoCamera || status.state == RecorderState::kFfmpegMissing) {
    co_await runtime.set_recorder_stalled(false);
    mark.marked = false;
    mark.last_segment.reset();
    kLog.info("lumetra: 本地状态已转为 {}，停摆标记已清除（以本地硬故障为当前根因）",
              status.state == RecorderState::kNoCamera ? "NoCamera" : "FfmpegMissing");
    co_return;
  }
  // The comparison is strict: after a mark at 12:00:00 the same time changes nothing, while
  // 12:05:00 clears it. If no segment had been seen at the stall, the first one reported is
  // enough.
  if (status.last_segment_at && (!mark.last_segment || *status.last_segment_at > *mark.last_segment)) {
    co_await runtime.set_recorder_stalled(false);
    mark.marked = false;
    mark.last_segment.reset();
    kLog.info("lumetra: 录像片段恢复流动，停摆标记已清除");
  }
}

asio::awaitable<bool> primary_stall_check(LumetraRuntime& runtime, PrimaryStallMark& mark, const PrimaryWatch& watch) {
  if (!watch.started_at || !watch.running) co_return false;
  const RecorderStatus status = co_await runtime.recorder_status();
  const std::optional<WallTime> baseline = co_await runtime.baseline_segment_at();
  const bool due = stall_due(StallInputs{.generation = watch.generation,
                                         .marked = mark.marked,
                                         .marked_generation = mark.generation,
                                         .started = *watch.started_at,
                                         .latest_segment = later_instant(status.last_segment_at, baseline),
                                         .not_recording = status.state != RecorderState::kRecording,
                                         .now = watch.now,
                                         .threshold_secs = static_cast<std::int64_t>(watch.threshold_secs)});
  if (!due) co_return false;
  // Takes the status's own time, not the one combined with the baseline, because recovery compares
  // against this same status field.
  mark.last_segment = status.last_segment_at;
  mark.marked = true;
  mark.generation = watch.generation;
  co_await runtime.set_recorder_stalled(true);
  // The minutes in the text are rounded down: a threshold of 304 s reads as 5.
  co_await runtime.set_recorder_status(
      RecorderState::kError,
      fmt::format(
          "录像已停摆：超过 {} 分钟没有新片段产生，已自动重启录像；请检查摄像头与网络，若反复出现请发送诊断报告",
          watch.threshold_secs / 60));
  kLog.error("lumetra: 看门狗检出录像停摆（第 {} 代，阈值 {}s，最近片段 {}），abort 录像任务待重拉", watch.generation,
             watch.threshold_secs, optional_time_text(status.last_segment_at));
  co_return true;
}

asio::awaitable<void> child_stall_check(std::string_view key, LumetraRuntime& runtime, std::optional<WallTime>& mark,
                                        WallTime started_at, std::uint64_t threshold_secs, WallTime now) {
  const RecorderStatus status = co_await runtime.recorder_status();
  if (status.state != RecorderState::kRecording) co_return;
  if (mark) {
    if (status.last_segment_at && *status.last_segment_at > *mark) {
      co_await runtime.set_recorder_stalled(false);
      mark.reset();
    }
    // Returning even when nothing newer came keeps a marked stall from being logged again on each
    // cycle.
    co_return;
  }
  // With a threshold of 300 and a reference of 12:00:00, 12:05:00 is still in time and 12:05:01 is
  // a stall.
  const WallTime reference = status.last_segment_at.value_or(started_at);
  if (whole_seconds(now - reference) <= static_cast<std::int64_t>(threshold_secs)) {
    // Without a mark (a stall before any segment, or a task started after a stall) a fresh segment
    // is what ends the stall; otherwise the flag would outlive it for the rest of the run.
    if (status.last_segment_at && co_await runtime.is_recorder_stalled()) co_await runtime.set_recorder_stalled(false);
    co_return;
  }
  co_await runtime.set_recorder_stalled(true);
  mark = status.last_segment_at;
  kLog.error("lumetra: 子相机 {} 录像停摆（阈值 {}s 无新片段），已标记 recorder_stalled", key, threshold_secs);
}

}  // namespace corvane::lumetra
