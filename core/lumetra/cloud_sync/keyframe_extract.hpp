#pragma once
// Still pictures of recorded moments: which segment file holds a moment (and whether a missing one
// may still appear), and one JPEG frame grabbed there with ffmpeg. The look-ups are pure; the grab
// runs one ffmpeg child in a fresh private folder that is removed after every outcome.
//
// Threading: extract_keyframe is a coroutine on a task runtime; file work runs on the blocking pool.
// A cancelled grab kills and reaps its child.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/lumetra/segments/segment_files.hpp"

namespace corvane::lumetra {

inline constexpr std::chrono::milliseconds kKeyframeGrabLimit{15'000};

inline constexpr std::string_view kKeyframeNoFfmpeg =
    "录像组件异常（ffmpeg 不可用），关键帧无法生成；已自动记录，请稍后重试或联系支持";
inline constexpr std::string_view kKeyframeGrabFailed = "生成关键帧失败（录像片段可能已损坏）";

// The segment of a sorted list whose span (start up to its end estimate) holds the moment, and the
// offset: whole milliseconds from its start, / 1000.
std::optional<std::pair<const SegmentFile*, double>> locate_segment_offset(const std::vector<SegmentFile>& segments,
                                                                           WallTime moment,
                                                                           std::uint32_t segment_seconds);

enum class KeyframeSourceKind { Found, NotYet, Gone };

struct KeyframeSource {
  KeyframeSourceKind kind = KeyframeSourceKind::Gone;
  std::size_t index = 0;  // Found: the segment's place in the list
  double offset = 0.0;    // Found: seconds from its start

  bool operator==(const KeyframeSource&) const = default;
};

// Found when a segment holds the moment within twice the segment length of its start; otherwise
// Gone when a later segment exists or the moment is at least twice the segment length old, else
// NotYet (its segment may still be closed and listed).
KeyframeSource locate_keyframe_source(const std::vector<SegmentFile>& segments, WallTime moment,
                                      std::uint32_t segment_seconds, WallTime now);

// The offset as ffmpeg gets it: three decimals.
std::string keyframe_offset_text(double offset);

struct KeyframeGrabOptions {
  std::chrono::milliseconds limit = kKeyframeGrabLimit;  // past it the child is killed and reaped
};

// One JPEG frame of the segment at the offset, grabbed by the working ffmpeg (validated on every
// call) into "lumetra-kf-{tag}.jpg" (the tag sanitised, at most 64 characters) in a fresh private
// folder. Failures: kKeyframeNoFfmpeg, "生成关键帧启动失败：{…}" (no start, no wait, or past the
// limit), kKeyframeGrabFailed (non-zero exit), "读取关键帧失败：{…}" (no file, or over 32 MiB).
// The bytes are not inspected.
boost::asio::awaitable<Result<std::string>> extract_keyframe(std::filesystem::path segment, std::string tag,
                                                             double offset, KeyframeGrabOptions options = {});

}  // namespace corvane::lumetra
