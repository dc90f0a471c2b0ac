#pragma once
// RFC 3339 times in UTC with nanoseconds, in the text forms records use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"

namespace corvane {

enum class TimeForm : std::uint8_t {
  kZ,        // "2024-05-01T08:30:00.250Z": suffix "Z", 0, 3, 6 or 9 fraction digits (the fewest that hold it)
  kZMillis,  // "2024-05-01T08:30:00.250Z": suffix "Z", exactly 3 fraction digits
  kOffset,   // "2024-05-01T08:30:00.250+00:00": offset "+00:00", 0, 3, 6 or 9 fraction digits
};

std::string format_rfc3339(WallTime time, TimeForm form = TimeForm::kZ);

// Any RFC 3339 date-time with "Z" or a numeric offset, converted to UTC; fraction digits beyond
// nanoseconds are dropped. Errors: "input contains invalid characters", "premature end of input",
// "trailing input", "input is out of range".
Result<WallTime> parse_rfc3339(std::string_view text);

// A time as it was written: its UTC instant and the offset of its text ("Z" and "-00:00" are 0).
struct WrittenInstant {
  WallTime utc;
  int offset_minutes = 0;  // east of UTC: "+08:00" is 480, "-05:30" is -330

  bool operator==(const WrittenInstant&) const = default;
};

// parse_rfc3339 that also keeps the offset the text was written with; same errors and range.
Result<WrittenInstant> parse_rfc3339_keeping_offset(std::string_view text);

// The local clock reading at the offset followed by that offset ("+00:00" for 0): seconds always,
// 0, 3, 6 or 9 fraction digits. None when the offset is not within ±23:59 or the local date falls
// outside the years 0000-9999.
std::optional<std::string> format_rfc3339_at_offset(WallTime time, int offset_minutes);

// "20240501T083000Z" (UTC, whole seconds), for names of set-aside files.
std::string format_compact_utc(WallTime time);

}  // namespace corvane
