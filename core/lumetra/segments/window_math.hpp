#pragma once
// Time rules of pack video: which range a download covers, how long each segment really is, where
// a range lies inside the concatenation of segments, how a window's segments are described to a
// remote viewer, and the local time stamp of download file names. Which segments the ring deletes
// is the retention rule's (retention.hpp). Pure functions (only local_file_time_text reads the
// process's time zone).
//
// Time differences become seconds through their whole milliseconds (truncated toward zero) / 1000.
// Arithmetic that would leave WallTime's range saturates at its ends.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"
#include "core/lumetra/segments/segment_files.hpp"

namespace corvane::lumetra {

struct TimeRange {
  WallTime start;
  WallTime end;

  bool operator==(const TimeRange&) const = default;
};

// One segment of a download, in concatenation order.
struct TimedSegment {
  WallTime start;
  double duration_sec = 0;  // media length

  bool operator==(const TimedSegment&) const = default;
};

// Where a requested range lies in the concatenation of a list of TimedSegment.
struct CutSpan {
  double offset_sec = 0;  // from the start of the concatenation to the first requested moment
  double length_sec = 0;  // media to take from there

  bool operator==(const CutSpan&) const = default;
};

// A segment as a remote viewer sees it; written as a JSON object in this field order.
struct SegmentItem {
  std::string file_name;
  std::string start_at;  // RFC 3339, "+00:00", fraction only when not zero
  double duration_sec = 0;
  std::uint64_t bytes = 0;

  bool operator==(const SegmentItem&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<SegmentItem>);

// The range a download covers: a valid range (start before end) as given whatever the kind; for
// kind "event" nothing else; otherwise the window widened by 10 s on each side. A window closed
// before it opened is not refused here. Errors are user texts.
Result<TimeRange> download_time_range(std::string_view download_kind, std::optional<WallTime> range_start,
                                      std::optional<WallTime> range_end, std::optional<WallTime> window_opened,
                                      std::optional<WallTime> window_closed);

// The seconds of the first "Duration: HH:MM:SS.ss" of ffmpeg's diagnostic output; none when it is
// missing or does not parse ("N/A").
std::optional<double> parse_ffmpeg_duration(std::string_view output);

// The offset and length of [start, end) in the concatenation of `segments` (gaps between segments
// are not in the concatenation). Errors are user texts: the recording is gone, or the span is
// shorter than 0.05 s.
Result<CutSpan> concat_cut_span(const std::vector<TimedSegment>& segments, WallTime start, WallTime end);

// One item per file in list order; a file's end is segment_end_estimate, never more than twice the
// segment length after its start.
std::vector<SegmentItem> build_segment_items(const std::vector<SegmentFile>& files, std::uint32_t segment_seconds);

// "%Y%m%d-%H%M%S" in the process's local time zone (TZ applies), e.g. 20240501-083000.
std::string local_file_time_text(WallTime time);

}  // namespace corvane::lumetra
