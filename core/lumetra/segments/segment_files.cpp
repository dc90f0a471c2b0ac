/*
 * Turns a folder of time-stamped recordings into a list and answers time questions about it. The
 * directory walk builds one entry per accepted file, taking the start from the name and the size
 * and last write from stat; the list functions then work on those snapshots, with the current time
 * passed in by the caller. Functions that take a sorted list rely on that order, because a
 * neighbour's start serves as a segment's end and the last element is the one that may still be
 * growing. Results made of pointers refer into the caller's vector, which must stay alive and
 * unchanged while they are used.
 */
#include "core/lumetra/segments/segment_files.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/base/hash.hpp"
#include "core/base/text.hpp"
#include "core/config/config_store.hpp"
#include "core/logging/local_time.hpp"
#include "core/platform/process.hpp"

namespace corvane::lumetra {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

constexpr std::string_view kPrefix = "seg-";
constexpr std::string_view kSuffix = ".mp4";
constexpr std::size_t kStampLength = 15;  // YYYYMMDDTHHMMSS
constexpr int kFirstYear = 1678;          // WallTime's range, whole years
constexpr int kLastYear = 2261;
constexpr std::uint64_t kSmallSegmentBytes = 4096;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kClosedAfterWriteNs = 2 * kNanosPerSecond;
constexpr std::int64_t kWindowPadNs = 10 * kNanosPerSecond;
constexpr std::int64_t kMaxNs = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinNs = std::numeric_limits<std::int64_t>::min();

// Overflow needs both operands on the same side of zero, so the sign of b alone tells which end
// was passed.
std::int64_t saturated_sum(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMaxNs : kMinNs;
  return r;
}

// An overflowing product has no zero factor, so comparing the two signs picks the end it ran past.
std::int64_t saturated_product(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kMinNs : kMaxNs;
  return r;
}

WallTime shifted(WallTime at, std::int64_t by_ns) {
  return WallTime{nanoseconds{saturated_sum(at.time_since_epoch().count(), by_ns)}};
}

// Subtracts directly instead of adding -by_ns, since negating the lowest 64-bit value would itself
// overflow. Taking away a positive amount can only run past the low end.
WallTime shifted_back(WallTime at, std::int64_t by_ns) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(at.time_since_epoch().count(), by_ns, &r)) r = by_ns > 0 ? kMinNs : kMaxNs;
  return WallTime{nanoseconds{r}};
}

// later - earlier in nanoseconds, saturated.
std::int64_t elapsed_ns(WallTime earlier, WallTime later) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(later.time_since_epoch().count(), earlier.time_since_epoch().count(), &r)) {
    return later > earlier ? kMaxNs : kMinNs;
  }
  return r;
}

// Fits: 2^32 seconds are about 4.3e18 ns, twice that still below 2^63.
std::int64_t length_ns(std::uint32_t segment_seconds) {
  return static_cast<std::int64_t>(segment_seconds) * kNanosPerSecond;
}

// start + length, replaced by the last write when that lies strictly between the two.
WallTime own_end(const SegmentFile& segment, std::uint32_t segment_seconds) {
  const WallTime full = shifted(segment.start, length_ns(segment_seconds));
  // With 60 s segments and a start of 10:00:00, a last write at 10:00:42 ends the segment there,
  // while one at 10:01:03, or one before the start, leaves the end at 10:01:00.
  if (segment.modified > segment.start && segment.modified < full) return segment.modified;
  return full;
}

// A last write later than now gives a negative elapsed time and so counts as recent.
bool written_within(const SegmentFile& segment, WallTime now, std::uint32_t segment_seconds) {
  return elapsed_ns(segment.modified, now) <= length_ns(segment_seconds);
}

// Lists the folder open on `fd` (taken over and closed here).
void collect_from(int fd, const fs::path& folder, const std::optional<std::string>& prefix,
                  std::vector<SegmentFile>& out) {
  // On success the DIR owns the descriptor and closedir releases both; on failure the descriptor
  // is still ours and has to be closed by hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    struct stat st{};
    // Looked up relative to the open directory, so renaming the folder during the walk does not
    // redirect it. An entry that vanished since readdir is skipped.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      // The recursive call below passes a prefix, which is what stops the walk one level down.
      if (prefix) continue;
      // O_NOFOLLOW: the entry may have been swapped for a link since fstatat.
      const int sub = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      collect_from(sub, folder / raw, text::to_valid_utf8(raw), out);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    std::string name = text::to_valid_utf8(raw);
    const auto start = parse_segment_time(name);
    if (!start) continue;
    if (prefix) name = fmt::format("{}/{}", *prefix, name);
    out.push_back(SegmentFile{std::move(name), folder / raw, static_cast<std::uint64_t>(st.st_size), *start,
                              wall_time_of(st.st_mtim)});
  }
  ::closedir(dir);
}

}  // namespace

// tv_nsec counts forward even before the epoch: -1.5 s is stored as tv_sec -2 and tv_nsec
// 500000000, and the sum gives -1500000000.
WallTime wall_time_of(const struct timespec& ts) {
  return WallTime{nanoseconds{saturated_sum(saturated_product(ts.tv_sec, kNanosPerSecond), ts.tv_nsec)}};
}

std::optional<WallTime> parse_segment_time(std::string_view name) {
  // Exactly 4 + 15 + 4 = 23 characters, which keeps the fixed offsets below within the string.
  if (name.size() != kPrefix.size() + kStampLength + kSuffix.size()) return std::nullopt;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view stamp = name.substr(kPrefix.size(), kStampLength);
  // For seg-20240305T070911.mp4 the stamp is 20240305T070911: index 8 holds the T, and the pieces
  // around it become 2024-03-05 07:09:11.
  if (stamp[8] != 'T') return std::nullopt;
  // "YYYY-MM-DD HH:MM:SS" for the fixed-position parser, which insists on a digit at every place
  // and a real date and time.
  const std::string fixed = fmt::format("{}-{}-{} {}:{}:{}", stamp.substr(0, 4), stamp.substr(4, 2), stamp.substr(6, 2),
                                        stamp.substr(9, 2), stamp.substr(11, 2), stamp.substr(13, 2));
  const auto local = logging::local_time::parse_fixed(fixed, '-');
  if (!local) return std::nullopt;
  // Plain digit arithmetic works because the parser has already refused non-digits. The year is
  // checked before the conversion to UTC so that the instant fits 64-bit nanoseconds.
  const int year = (stamp[0] - '0') * 1000 + (stamp[1] - '0') * 100 + (stamp[2] - '0') * 10 + (stamp[3] - '0');
  if (year < kFirstYear || year > kLastYear) return std::nullopt;
  return logging::local_time::to_utc(*local);
}

void collect_segment_files(const fs::path& folder, const std::optional<std::string>& prefix,
                           std::vector<SegmentFile>& out) {
  // No O_NOFOLLOW here: the folder the caller names may itself be a link, unlike the entries found
  // inside it.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  collect_from(fd, folder, prefix, out);
}

std::vector<SegmentFile> list_segments_sorted(const fs::path& folder) {
  std::vector<SegmentFile> segments;
  collect_segment_files(folder, std::nullopt, segments);
  std::stable_sort(segments.begin(), segments.end(),
                   [](const SegmentFile& a, const SegmentFile& b) { return a.start < b.start; });
  return segments;
}

std::vector<const SegmentFile*> closed_segments(const std::vector<SegmentFile>& sorted, WallTime now,
                                                std::uint32_t segment_seconds) {
  std::vector<const SegmentFile*> closed;
  // A lone file has no successor to show that the writer moved on, so it must have been quiet for
  // longer than a whole segment: with 60 s segments, exactly 60 s is not enough.
  if (sorted.size() == 1) {
    if (elapsed_ns(sorted.front().modified, now) > length_ns(segment_seconds)) closed.push_back(&sorted.front());
    return closed;
  }
  // Written as i + 1 < size because size() - 1 would wrap on an empty list. The newest stays out
  // however old it is.
  for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
    if (elapsed_ns(sorted[i].modified, now) >= kClosedAfterWriteNs) closed.push_back(&sorted[i]);
  }
  return closed;
}

std::vector<SegmentFile> usable_segments(const std::vector<SegmentFile>& segments, WallTime now,
                                         std::uint32_t segment_seconds) {
  std::vector<SegmentFile> usable;
  for (const SegmentFile& segment : segments) {
    // Both conditions must hold: a large old file stays, and so does a tiny one that was just
    // started.
    if (segment.size < kSmallSegmentBytes && !written_within(segment, now, segment_seconds)) continue;
    usable.push_back(segment);
  }
  return usable;
}

WallTime segment_end_estimate(const SegmentFile& segment, const SegmentFile* next, std::uint32_t segment_seconds) {
  if (next != nullptr) return next->start;
  return own_end(segment, segment_seconds);
}

std::vector<const SegmentFile*> segments_in_padded_window(const std::vector<SegmentFile>& sorted, WallTime window_start,
                                                          WallTime window_end, std::uint32_t segment_seconds) {
  const WallTime low = shifted_back(window_start, kWindowPadNs);
  const WallTime high = shifted(window_end, kWindowPadNs);
  std::vector<const SegmentFile*> selected;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const SegmentFile& segment = sorted[i];
    const SegmentFile* next = i + 1 < sorted.size() ? &sorted[i + 1] : nullptr;
    // A gap in the recording does not stretch a segment beyond twice its length.
    const WallTime end = std::min(segment_end_estimate(segment, next, segment_seconds),
                                  shifted(segment.start, 2 * length_ns(segment_seconds)));
    // Both comparisons are strict, so touching is not overlapping. For a window of 12:00:00 to
    // 12:01:00 the bounds are 11:59:50 and 12:01:10; a segment ending at 11:59:50 or starting at
    // 12:01:10 is left out.
    if (segment.start < high && end > low) selected.push_back(&segment);
  }
  return selected;
}

std::optional<SegmentLocation> locate_segment_at_for_tests(const std::vector<SegmentFile>& sorted, WallTime at,
                                                           WallTime now, std::uint32_t segment_seconds) {
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const SegmentFile& segment = sorted[i];
    const bool last = i + 1 == sorted.size();
    // When two segments share a start, the first spans nothing and the instant falls to the
    // second.
    const WallTime end = last ? own_end(segment, segment_seconds) : sorted[i + 1].start;
    // The list is sorted, so no later segment can hold the instant either; the fallback below
    // decides.
    if (at < segment.start) break;
    if (at < end) {
      if (last && written_within(segment, now, segment_seconds)) break;  // may still be in writing
      const auto offset =
          std::chrono::duration_cast<std::chrono::milliseconds>(nanoseconds{elapsed_ns(segment.start, at)});
      return InSegment{segment.path, std::max(0.0, static_cast<double>(offset.count()) / 1000.0)};
    }
  }
  // Reached for an instant before, after or between the spans, or inside a last segment that was
  // written recently. Only the newest closed segment is considered: if it starts after the
  // instant, the answer is none even when older ones start before it.
  const auto closed = closed_segments(sorted, now, segment_seconds);
  if (closed.empty() || closed.back()->start > at) return std::nullopt;
  return NewestClosed{closed.back()->path};
}

WindowSegmentLookup find_window_segment(const std::vector<SegmentFile>& usable,
                                        const std::vector<const SegmentFile*>& window, std::string_view requested) {
  if (!parse_segment_time(requested)) return OutsideWindow{};
  for (const SegmentFile* segment : window) {
    // Returns a copy, so the result does not depend on the list behind the window.
    if (segment->name == requested) return *segment;
  }
  // This second pass only separates a segment that exists elsewhere from one that is gone.
  for (const SegmentFile& segment : usable) {
    if (segment.name == requested) return OutsideWindow{};
  }
  return SegmentMissing{};
}

std::vector<std::string> expired_ring_segments(const std::vector<SegmentFile>& sorted, WallTime now,
                                               std::int64_t ring_seconds, std::uint32_t segment_seconds) {
  std::vector<std::string> expired;
  if (sorted.empty()) return expired;
  // No 2-second condition on the older ones here: the vision ring writer has moved on from them.
  const std::size_t closed = written_within(sorted.back(), now, segment_seconds) ? sorted.size() - 1 : sorted.size();
  // Saturating keeps a huge ring length from wrapping into a cutoff that would expire everything.
  const WallTime cutoff = shifted_back(now, saturated_product(ring_seconds, kNanosPerSecond));
  for (std::size_t i = 0; i < closed; ++i) {
    // The last closed segment uses its own end, even when an excluded newest one follows. With a
    // 3600 s ring at 12:00:00 the cutoff is 11:00:00, and a segment ending exactly then is
    // expired.
    const WallTime end = i + 1 < closed ? sorted[i + 1].start : own_end(sorted[i], segment_seconds);
    if (end <= cutoff) expired.push_back(sorted[i].name);
  }
  return expired;
}

bool recording_overdue(WallTime started, WallTime now, std::uint32_t segment_seconds) {
  const std::int64_t whole_seconds = elapsed_ns(started, now) / kNanosPerSecond;  // truncates toward zero
  // With 60 s segments, 120.9 s truncates to 120 and is not overdue, while 121 s is. Widening
  // before doubling avoids 32-bit wraparound; a start later than now is never overdue.
  return whole_seconds > 2 * static_cast<std::int64_t>(segment_seconds);
}

std::optional<fs::path> capture_record_path(const fs::path& segment_folder) {
  auto config_folder = config::config_dir();
  if (!config_folder) return std::nullopt;
  // The path is hashed as spelled, without normalising, so the same folder must be passed in the
  // same spelling to reach the same record.
  const std::string text = text::to_valid_utf8(segment_folder.native());
  return *config_folder / fmt::format("lm-capture-{:016x}.json", fnv1a64(text));
}

}  // namespace corvane::lumetra
