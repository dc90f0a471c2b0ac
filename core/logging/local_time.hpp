#pragma once
// Local civil time of the log area. Formatting follows localtime_r (so TZ applies as for every
// other program); turning a local time back into an instant uses the time-zone database for the
// zone that TZ (or the system setting) names.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.hpp"

namespace corvane::logging::local_time {

// Seconds since 1970-01-01 00:00:00 of the local calendar (no zone attached).
using LocalSeconds = std::int64_t;

// "%Y-%m-%d %H:%M:%S" in local time, or "<unknown time>".
std::string format(WallTime at);
// "%Y%m%d-%H%M%S" in local time (the UTC reading when local time cannot be computed), for file names.
std::string format_file_stamp(WallTime at);
// The local calendar date of an instant (the UTC date when local time cannot be computed).
std::chrono::year_month_day date_of(WallTime at);
// The local calendar date of a file time given as seconds since the epoch.
std::chrono::year_month_day date_of_seconds(std::int64_t epoch_seconds);

// Parses exactly 19 bytes as "%Y<sep>%m<sep>%d %H:%M:%S" with every field at its fixed position.
std::optional<LocalSeconds> parse_fixed(std::string_view text19, char date_sep);
// Parses exactly 10 bytes as "%Y-%m-%d".
std::optional<std::chrono::year_month_day> parse_date(std::string_view text10);

// The instant of a local time: the earlier one when the time occurs twice, none when the clock
// skipped it.
std::optional<WallTime> to_utc(LocalSeconds local);

std::string format_date(std::chrono::year_month_day date);

}  // namespace corvane::logging::local_time
