#pragma once
// Evidence clips: the finished ring segments of a camera that overlap a time window, joined by
// ffmpeg's concat demuxer without re-encoding, checked for size and measured with ffprobe. Every
// failure is one sentence for the user; the caller logs it and keeps the event's keyframes.
//
// The concat list lives in a private folder (0700) beside the clip while ffmpeg runs and goes with
// that folder after every outcome. ffmpeg and ffprobe run with time limits and are killed with
// their process groups past them, so a stuck child never stalls the detection worker that awaits
// the cut. Nothing here logs.
//
// Threading: a cut runs on the caller's executor and moves its file work to the blocking pool;
// cuts of different cameras may run at once (file names come from the clip path alone).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "core/runtime/rw_lock.hpp"
#include "core/vision/ingest/vision_ingest.hpp"

namespace corvane::vision {

inline constexpr std::string_view kClipWindowText = "固化时间段不对：结束时间必须晚于开始时间";
inline constexpr std::string_view kClipNoSegmentsText =
    "这段时间在片段环里没有已收尾的录像（可能还没录到、或已经超出环保留窗口被清掉）";
inline constexpr std::string_view kClipNoFfmpegText =
    "录像组件异常（ffmpeg 不可用），无法固化片段；已自动记录，请稍后重试或联系支持";
inline constexpr std::string_view kClipTooSmallText = "固化出的文件太小，不像有效录像，已丢弃——请换一段时间重试";
inline constexpr std::string_view kClipFolderFailedPrefix = "固化目录创建失败：";
inline constexpr std::string_view kClipListFailedPrefix = "固化清单写入失败：";
inline constexpr std::string_view kClipStartFailedPrefix = "固化进程启动失败：";
// A job that could not run to its end on the blocking pool.
inline constexpr std::string_view kBackgroundTaskFailedText = "background task failed";

// A clip of this size or less is not a recording.
inline constexpr std::uint64_t kClipMinBytes = 4096;
// The stderr tail shown in a failure, in characters.
inline constexpr std::size_t kClipTailChars = 160;

struct EvidenceClip {
  std::filesystem::path path;
  std::uint64_t size_bytes = 0;  // above kClipMinBytes
  double duration_seconds = 0;   // ffprobe's, else the window length

  bool operator==(const EvidenceClip&) const = default;
};

struct ClipOptions {
  std::shared_ptr<const Clock> clock = system_clock_ptr();  // "now", read once per cut
  std::chrono::milliseconds ffmpeg_limit{std::chrono::seconds{60}};
  std::chrono::milliseconds ffprobe_limit{std::chrono::seconds{10}};
};

// The segments of a sorted listing that a clip of the window is cut from, in listing order: the
// usable ones, less the newest when it was written within one segment length of now (it may still
// grow), whose span (up to the next remaining segment's start, the last one's own end estimate)
// overlaps the window strictly on both sides.
std::vector<lumetra::SegmentFile> select_clip_segments(const std::vector<lumetra::SegmentFile>& sorted,
                                                       WallTime window_start, WallTime window_end,
                                                       std::uint32_t segment_seconds, WallTime now);

// Cuts the window of the camera's ring into `clip_path` (its folder is created when missing).
// `settings` is read once, briefly, for the ring root and the segment length.
boost::asio::awaitable<std::expected<EvidenceClip, std::string>> cut_evidence_clip(
    runtime::RwValue<RingSettings>& settings, std::string camera_id, std::filesystem::path clip_path,
    WallTime window_start, WallTime window_end, ClipOptions options = {});

}  // namespace corvane::vision
