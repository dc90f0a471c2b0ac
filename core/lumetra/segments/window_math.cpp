#include "core/lumetra/segments/window_math.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/base/instant.hpp"
#include "core/base/text.hpp"
#include "core/logging/local_time.hpp"

namespace corvane::lumetra {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerMilli = 1'000'000;
constexpr std::int64_t kWindowMarginNs = 10 * kNanosPerSecond;
constexpr double kShortestCutSec = 0.05;
constexpr std::int64_t kMaxNs = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinNs = std::numeric_limits<std::int64_t>::min();

constexpr std::string_view kEventRangeMissing = "事件时间范围缺失，这次下载组不了包，请重新发起。";
constexpr std::string_view kWindowIncomplete = "窗口时间不完整（可能还没结束），这次下载组不了包，请稍后再试。";
constexpr std::string_view kRecordingGone = "这段时间的录像已经不在了（可能已被清理），下载组不了包。";
constexpr std::string_view kNoContent = "这段时间没有可用的录像内容，下载组不了包。";

WallTime plus_ns(WallTime at, std::int64_t by_ns) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(at.time_since_epoch().count(), by_ns, &r)) r = by_ns > 0 ? kMaxNs : kMinNs;
  return WallTime{nanoseconds{r}};
}

WallTime minus_ns(WallTime at, std::int64_t by_ns) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(at.time_since_epoch().count(), by_ns, &r)) r = by_ns > 0 ? kMinNs : kMaxNs;
  return WallTime{nanoseconds{r}};
}

// Whole seconds in nanoseconds; kMaxNs when they do not fit.
std::int64_t seconds_to_ns(std::uint64_t seconds) {
  std::int64_t r = 0;
  if (seconds > static_cast<std::uint64_t>(kMaxNs) ||
      __builtin_mul_overflow(static_cast<std::int64_t>(seconds), kNanosPerSecond, &r)) {
    return kMaxNs;
  }
  return r;
}

// (later - earlier) in seconds: whole milliseconds, truncated toward zero, / 1000. The difference
// of two WallTimes can exceed 64 bits of nanoseconds; it is taken in milliseconds first.
double seconds_between(WallTime earlier, WallTime later) {
  const std::int64_t a = later.time_since_epoch().count();
  const std::int64_t b = earlier.time_since_epoch().count();
  std::int64_t diff = 0;
  if (!__builtin_sub_overflow(a, b, &diff)) return static_cast<double>(diff / kNanosPerMilli) / 1000.0;
  // Only reachable across nearly the whole range: split into milliseconds and a remainder.
  const std::int64_t ms = (a / kNanosPerMilli) - (b / kNanosPerMilli);
  const std::int64_t rest = (a % kNanosPerMilli) - (b % kNanosPerMilli);
  return static_cast<double>(ms + rest / kNanosPerMilli) / 1000.0;
}

// A media length in seconds as whole milliseconds of nanoseconds, saturating.
std::int64_t duration_ns(double seconds) {
  const double ms = std::trunc(seconds * 1000.0);
  if (std::isnan(ms)) return 0;
  if (ms >= static_cast<double>(kMaxNs / kNanosPerMilli)) return kMaxNs;
  if (ms <= static_cast<double>(kMinNs / kNanosPerMilli)) return kMinNs;
  return static_cast<std::int64_t>(ms) * kNanosPerMilli;
}

// A decimal number: digits with at most one point, at least one digit, nothing else.
std::optional<double> decimal_number(std::string_view text) {
  bool point = false;
  bool digit = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

const codec::RecordInfo& describe(codec::Tag<SegmentItem>) {
  using R = SegmentItem;
  static const codec::RecordInfo info = codec::record<R>("SegmentItem")
                                            .field("file_name", &R::file_name)
                                            .field("start_at", &R::start_at)
                                            .field("duration_sec", &R::duration_sec)
                                            .field("bytes", &R::bytes);
  return info;
}

Result<TimeRange> download_time_range(std::string_view download_kind, std::optional<WallTime> range_start,
                                      std::optional<WallTime> range_end, std::optional<WallTime> window_opened,
                                      std::optional<WallTime> window_closed) {
  if (range_start && range_end && *range_start < *range_end) return TimeRange{*range_start, *range_end};
  if (download_kind == "event") return fail(std::string(kEventRangeMissing));
  if (window_opened && window_closed) {
    return TimeRange{minus_ns(*window_opened, kWindowMarginNs), plus_ns(*window_closed, kWindowMarginNs)};
  }
  return fail(std::string(kWindowIncomplete));
}

std::optional<double> parse_ffmpeg_duration(std::string_view output) {
  constexpr std::string_view kLabel = "Duration:";
  const std::size_t at = output.find(kLabel);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text::trim_ascii_space(output.substr(at + kLabel.size()));
  if (rest.empty()) return std::nullopt;
  const std::string_view token = rest.substr(0, rest.find_first_of(", \n"));

  double parts[3] = {0, 0, 0};
  std::string_view remaining = token;
  for (int i = 0; i < 3; ++i) {
    const std::size_t colon = remaining.find(':');
    if (colon == std::string_view::npos && i < 2) return std::nullopt;  // fewer than three parts
    const auto value = decimal_number(remaining.substr(0, colon));
    if (!value) return std::nullopt;
    parts[i] = *value;
    if (colon != std::string_view::npos) remaining.remove_prefix(colon + 1);
  }
  return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

Result<CutSpan> concat_cut_span(const std::vector<TimedSegment>& segments, WallTime start, WallTime end) {
  if (segments.empty()) return fail(std::string(kRecordingGone));
  std::vector<double> prefix(segments.size(), 0.0);
  double total = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    prefix[i] = total;
    total += segments[i].duration_sec;
  }

  const auto first = std::find_if(segments.begin(), segments.end(), [&](const TimedSegment& s) {
    return plus_ns(s.start, duration_ns(s.duration_sec)) > start;
  });
  if (first == segments.end()) return fail(std::string(kRecordingGone));
  const double offset =
      std::max(0.0, seconds_between(first->start, start)) + prefix[static_cast<std::size_t>(first - segments.begin())];

  const auto last =
      std::find_if(segments.rbegin(), segments.rend(), [&](const TimedSegment& s) { return s.start < end; });
  if (last == segments.rend()) return fail(std::string(kRecordingGone));
  const std::size_t last_index = static_cast<std::size_t>(segments.rend() - last) - 1;
  const double last_end =
      std::min(total, std::min(last->duration_sec, seconds_between(last->start, end)) + prefix[last_index]);
  const double length = last_end - offset;
  if (length < kShortestCutSec) return fail(std::string(kNoContent));
  return CutSpan{offset, length};
}

std::vector<SegmentItem> build_segment_items(const std::vector<SegmentFile>& files, std::uint32_t segment_seconds) {
  std::vector<SegmentItem> items;
  items.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const SegmentFile& file = files[i];
    const SegmentFile* next = i + 1 < files.size() ? &files[i + 1] : nullptr;
    const WallTime cap = plus_ns(file.start, seconds_to_ns(2 * static_cast<std::uint64_t>(segment_seconds)));
    const WallTime end = std::min(segment_end_estimate(file, next, segment_seconds), cap);
    items.push_back(SegmentItem{file.name, format_rfc3339(file.start, TimeForm::kOffset),
                                seconds_between(file.start, end), file.size});
  }
  return items;
}

std::string local_file_time_text(WallTime time) { return logging::local_time::format_file_stamp(time); }

}  // namespace corvane::lumetra
