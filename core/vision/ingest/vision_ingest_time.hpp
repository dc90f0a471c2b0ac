#pragma once
// Reading a camera's clock out of an ONVIF GetSystemDateAndTime answer, and the offset arithmetic of
// the clock check. Pure and thread-safe.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/clock.hpp"

namespace corvane::vision {

// A UTC date and time of whole seconds: the date must exist in the proleptic Gregorian calendar,
// hour 0-23, minute and second 0-59 (no leap second). None as well for an instant WallTime cannot
// hold (before 1678 or after 2261).
std::optional<WallTime> utc_from_parts(std::int32_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour,
                                       std::uint32_t minute, std::uint32_t second);

// The device's UTC time: from the first "UTCDateTime" of the answer on, the first Year, Month,
// Day, Hour, Minute and Second elements (any prefix) as integers. None when there is no
// "UTCDateTime", when one of them is missing or not an integer (or outside the range of its
// part), or when utc_from_parts refuses them. The local time, zone and daylight saving are not read.
std::optional<WallTime> parse_utc_date_time(std::string_view answer);

// a - b in whole milliseconds, truncated toward zero; exact over the whole WallTime range.
std::int64_t millis_between(WallTime a, WallTime b);

}  // namespace corvane::vision
