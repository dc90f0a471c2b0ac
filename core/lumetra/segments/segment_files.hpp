#pragma once
// Segment folders of the recorder. Each recorder ffmpeg writes a ring of "seg-YYYYMMDDTHHMMSS.mp4"
// files named after the local wall-clock time at which each file starts; the folder itself is the
// only index. These pure functions read a folder back into a sorted list and answer what the rest
// of the hub asks of it: which segments are finished, which are usable, where a segment ends,
// which overlap a window, which one holds an instant. Nothing here keeps state or writes to disk.
//
// Instants are WallTime (64-bit nanoseconds, years 1678-2261): a stamp outside that range is not a
// segment, and arithmetic with segment lengths saturates at the ends of the range.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/clock.hpp"

namespace corvane::lumetra {

struct SegmentFile {
  std::string name;            // file name (UTF-8, lossy); "<subfolder>/<file>" one level down
  std::filesystem::path path;  // full path with the folder's own bytes
  std::uint64_t size = 0;
  WallTime start;     // from the name's local stamp
  WallTime modified;  // last write

  bool operator==(const SegmentFile&) const = default;
};

// The UTC start of a segment file name: exactly "seg-" + 8 digits + "T" + 6 digits + ".mp4" (case
// as written), a real local date and time. A local time that occurs twice gives the earlier
// instant; one the clock skipped gives none. Local time follows TZ.
std::optional<WallTime> parse_segment_time(std::string_view name);

// A file time (stat's st_mtim) as a WallTime, saturating at the ends of its range.
WallTime wall_time_of(const struct timespec& ts);

// Appends the segments of `folder` to `out` in listing order: plain files whose name parses, and
// (only when `prefix` is none) those of its immediate subfolders, named "<subfolder>/<file>".
// Symbolic links are skipped; an unreadable folder or entry adds nothing.
void collect_segment_files(const std::filesystem::path& folder, const std::optional<std::string>& prefix,
                           std::vector<SegmentFile>& out);

// collect_segment_files of the folder, stably sorted by start (equal starts keep listing order).
std::vector<SegmentFile> list_segments_sorted(const std::filesystem::path& folder);

// The finished segments of a sorted list. Two or more: every one but the newest whose last write
// is at least 2 s before now. Exactly one: that one when now minus its last write exceeds the
// segment length. The pointers point into `sorted`.
std::vector<const SegmentFile*> closed_segments(const std::vector<SegmentFile>& sorted, WallTime now,
                                                std::uint32_t segment_seconds);

// Copies of the segments in list order without those under 4096 bytes whose last write is more
// than one segment length before now (a small file written lately may still be growing).
std::vector<SegmentFile> usable_segments(const std::vector<SegmentFile>& segments, WallTime now,
                                         std::uint32_t segment_seconds);

// The next segment's start; without one, start plus the segment length, or the last write when it
// lies strictly between the two.
WallTime segment_end_estimate(const SegmentFile& segment, const SegmentFile* next, std::uint32_t segment_seconds);

// The segments whose span (end estimate, at most twice the segment length) overlaps the window
// widened by 10 s on each side; list order.
std::vector<const SegmentFile*> segments_in_padded_window(const std::vector<SegmentFile>& sorted, WallTime window_start,
                                                          WallTime window_end, std::uint32_t segment_seconds);

// Where an instant was recorded: inside a finished file at an offset, or (fallback) the newest
// closed segment when that one starts at or before the instant.
struct InSegment {
  std::filesystem::path path;
  double offset_seconds = 0;  // whole milliseconds from the segment's start, / 1000

  bool operator==(const InSegment&) const = default;
};
struct NewestClosed {
  std::filesystem::path path;

  bool operator==(const NewestClosed&) const = default;
};
using SegmentLocation = std::variant<InSegment, NewestClosed>;

// `sorted`: the usable segments of one camera. A last segment written within one segment length
// of now may still be growing and is not read from.
std::optional<SegmentLocation> locate_segment_at_for_tests(const std::vector<SegmentFile>& sorted, WallTime at,
                                                           WallTime now, std::uint32_t segment_seconds);

// The segment a player asked for by name: found in the order window's list, a usable segment
// outside that window (also any name that does not parse), or not here at all.
struct OutsideWindow {
  bool operator==(const OutsideWindow&) const = default;
};
struct SegmentMissing {
  bool operator==(const SegmentMissing&) const = default;
};
using WindowSegmentLookup = std::variant<SegmentFile, OutsideWindow, SegmentMissing>;

WindowSegmentLookup find_window_segment(const std::vector<SegmentFile>& usable,
                                        const std::vector<const SegmentFile*>& window, std::string_view requested);

// Names of the closed segments of a vision ring that ended at or before now minus the ring length.
// Closed here: all segments when the newest was last written more than one segment length ago,
// else all but the newest.
std::vector<std::string> expired_ring_segments(const std::vector<SegmentFile>& sorted, WallTime now,
                                               std::int64_t ring_seconds, std::uint32_t segment_seconds);

// Whether the whole seconds from `started` to now exceed twice the segment length.
bool recording_overdue(WallTime started, WallTime now, std::uint32_t segment_seconds);

// The capture record file of a segment folder: the configuration folder joined with
// "lm-capture-" + 16 lower-case hex digits of FNV-1a 64 over the folder's path text + ".json".
// None when there is no configuration folder.
std::optional<std::filesystem::path> capture_record_path(const std::filesystem::path& segment_folder);

}  // namespace corvane::lumetra
