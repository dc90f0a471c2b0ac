/*
 * Converts between nanosecond wall times and RFC 3339 text. Formatting splits the time into whole
 * seconds and a non-negative rest, shifts the seconds by the offset and builds the date from a day
 * count. Parsing goes the other way: TextScan reads the fields from left to right, parse_fields
 * checks them and removes the offset, and to_wall_time joins seconds and nanoseconds. The range
 * check in parse_fields has to come before that join, because the multiplication there is
 * unchecked.
 */
#include "core/base/instant.hpp"

#include <chrono>
#include <ctime>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace corvane {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

// Expects nanos in 0 to 999'999'999. 250'000'000 gives 3, 250'000 gives 6 and 1'500 gives 9. With
// kZMillis finer digits are cut off later, not rounded.
int fraction_digits(std::int64_t nanos, TimeForm form) {
  if (form == TimeForm::kZMillis) return 3;
  if (nanos == 0) return 0;
  if (nanos % 1'000'000 == 0) return 3;
  if (nanos % 1'000 == 0) return 6;
  return 9;
}

// A cursor over text it does not own. A failed read leaves the cursor on the offending character,
// and peek() may be called only while at_end() is false.
class TextScan {
 public:
  explicit TextScan(std::string_view text) : text_(text) {}

  // Exactly `count` digits.
  Result<int> digits(int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (pos_ >= text_.size()) return fail("premature end of input");
      const char c = text_[pos_];
      if (c < '0' || c > '9') return fail("input contains invalid characters");
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }
  Status expect(std::string_view accepted) {
    if (pos_ >= text_.size()) return fail("premature end of input");
    // `accepted` is a set of alternatives, not a sequence: "Tt " takes any one of its three
    // characters.
    if (accepted.find(text_[pos_]) == std::string_view::npos) return fail("input contains invalid characters");
    ++pos_;
    return ok();
  }
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip() { ++pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Whole seconds since the epoch (rounded down) and the nanoseconds after them.
std::pair<std::int64_t, std::int64_t> split_seconds(WallTime time) {
  const std::int64_t count = time.time_since_epoch().count();
  std::int64_t seconds = count / kNanosPerSecond;
  std::int64_t nanos = count % kNanosPerSecond;
  // Integer division rounds toward zero, so times before 1970 need a step down: -1 ns gives 0 s
  // and -1 ns at first, then -1 s and 999'999'999 ns.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  return {seconds, nanos};
}

// The date and clock reading of `local_seconds` with the fraction and the zone suffix; none outside
// the years 0000-9999.
std::optional<std::string> format_reading(std::int64_t local_seconds, std::int64_t nanos, int digits,
                                          std::string_view suffix) {
  std::int64_t day = local_seconds / 86'400;
  // The same step down for days: local second -1 becomes day -1 with in_day 86'399, that is
  // 23:59:59.
  if (local_seconds % 86'400 < 0) --day;
  const std::int64_t in_day = local_seconds - day * 86'400;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{days{day}}};
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return std::nullopt;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), in_day / 3600, in_day / 60 % 60, in_day % 60);
  if (digits > 0) {
    // Padded to nine digits first, so leading zeros survive the cut: 5'000'000 is "005000000" and
    // three digits give "005".
    std::string fraction = fmt::format("{:09}", nanos);
    out += '.';
    out.append(fraction, 0, static_cast<std::size_t>(digits));
  }
  out += suffix;
  return out;
}

struct ParsedTime {
  std::int64_t utc_seconds = 0;
  std::int64_t nanos = 0;
  int offset_minutes = 0;
};

Result<ParsedTime> parse_fields(std::string_view text) {
  TextScan scan(text);
  int fields[6];
  static constexpr const char* kSeparators[] = {"-", "-", "Tt ", ":", ":"};
  static constexpr int kWidths[] = {4, 2, 2, 2, 2, 2};
  for (int i = 0; i < 6; ++i) {
    auto value = scan.digits(kWidths[i]);
    if (!value) return std::unexpected(value.error());
    fields[i] = *value;
    if (i < 5) {
      if (auto sep = scan.expect(kSeparators[i]); !sep) return std::unexpected(sep.error());
    }
  }
  std::int64_t nanos = 0;
  if (!scan.at_end() && scan.peek() == '.') {
    scan.skip();
    int count = 0;
    while (!scan.at_end() && scan.peek() >= '0' && scan.peek() <= '9') {
      // Digits after the ninth are checked and counted but not added, which also keeps nanos from
      // overflowing.
      if (count < 9) nanos = nanos * 10 + (scan.peek() - '0');
      ++count;
      scan.skip();
    }
    if (count == 0) return fail(scan.at_end() ? "premature end of input" : "input contains invalid characters");
    // Scales a short fraction up to nanoseconds: ".25" leaves 25 after two digits, and seven more
    // factors of ten give 250'000'000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  if (scan.at_end()) return fail("premature end of input");
  int offset_minutes = 0;
  const char zone = scan.peek();
  if (zone == 'Z' || zone == 'z') {
    scan.skip();
  } else if (zone == '+' || zone == '-') {
    scan.skip();
    auto hours = scan.digits(2);
    if (!hours) return std::unexpected(hours.error());
    if (auto sep = scan.expect(":"); !sep) return std::unexpected(sep.error());
    auto minutes = scan.digits(2);
    if (!minutes) return std::unexpected(minutes.error());
    if (*hours > 23 || *minutes > 59) return fail("input is out of range");
    offset_minutes = (*hours * 60 + *minutes) * (zone == '-' ? -1 : 1);
  } else {
    return fail("input contains invalid characters");
  }
  if (!scan.at_end()) return fail("trailing input");

  const std::chrono::year_month_day ymd{std::chrono::year{fields[0]},
                                        std::chrono::month{static_cast<unsigned>(fields[1])},
                                        std::chrono::day{static_cast<unsigned>(fields[2])}};
  // ok() refuses dates such as 30 February. A seconds field of 60 is refused too, so leap seconds
  // do not parse.
  if (!ymd.ok() || fields[3] > 23 || fields[4] > 59 || fields[5] > 59) return fail("input is out of range");
  // Whole seconds first, so dates outside the nanosecond clock's range (1677-2262) are refused.
  const std::int64_t day_count = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // The offset is east of UTC and therefore subtracted: 08:30 at +08:00 is 00:30 UTC.
  const std::int64_t secs = day_count * 86'400 + fields[3] * 3'600 + fields[4] * 60 + fields[5] -
                            static_cast<std::int64_t>(offset_minutes) * 60;
  // One second less than the 64-bit limit, 9'223'372'035, so that adding up to 999'999'999 ns in
  // to_wall_time cannot overflow.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  if (secs > kMaxSeconds || secs < -kMaxSeconds) return fail("input is out of range");
  return ParsedTime{secs, nanos, offset_minutes};
}

WallTime to_wall_time(const ParsedTime& parsed) {
  return WallTime{nanoseconds{parsed.utc_seconds * kNanosPerSecond + parsed.nanos}};
}

}  // namespace

std::string format_rfc3339(WallTime time, TimeForm form) {
  const auto [seconds, nanos] = split_seconds(time);
  // Every WallTime lies within 1677-2262, so the reading always exists.
  return *format_reading(seconds, nanos, fraction_digits(nanos, form), form == TimeForm::kOffset ? "+00:00" : "Z");
}

std::optional<std::string> format_rfc3339_at_offset(WallTime time, int offset_minutes) {
  if (offset_minutes < -(23 * 60 + 59) || offset_minutes > 23 * 60 + 59) return std::nullopt;
  const auto [seconds, nanos] = split_seconds(time);
  // The sign is written separately from the magnitude, since -30 minutes has an hour part of 0
  // that could not carry it: the suffix is "-00:30".
  const int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  const std::string suffix =
      fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return format_reading(seconds + std::int64_t{offset_minutes} * 60, nanos, fraction_digits(nanos, TimeForm::kOffset),
                        suffix);
}

Result<WallTime> parse_rfc3339(std::string_view text) {
  auto parsed = parse_fields(text);
  if (!parsed) return std::unexpected(parsed.error());
  return to_wall_time(*parsed);
}

Result<WrittenInstant> parse_rfc3339_keeping_offset(std::string_view text) {
  auto parsed = parse_fields(text);
  if (!parsed) return std::unexpected(parsed.error());
  return WrittenInstant{to_wall_time(*parsed), parsed->offset_minutes};
}

std::string format_compact_utc(WallTime time) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(time));
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char buffer[32];
  // strftime returns the length without the terminating NUL, here 16 characters for a four-digit
  // year.
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(buffer, n);
}

}  // namespace corvane
