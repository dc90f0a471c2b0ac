#pragma once
// RFC 3339 times in UTC with nanoseconds, in the text forms records use.
#include <cstdint>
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

// "20240501T083000Z" (UTC, whole seconds), for names of set-aside files.
std::string format_compact_utc(WallTime time);

}  // namespace corvane
