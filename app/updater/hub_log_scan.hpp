#pragma once
// The hub log's last lines as the health probe and the print-busy test read them: each line with
// the instant of the local time stamp it begins with.
//
// Threading: any thread; blocking file work (the whole of hub.log is read).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"

namespace corvane::app {

inline constexpr std::size_t kScannedLogLines = 300;

struct ScannedLogLine {
  std::string text;
  std::optional<WallTime> at;  // none: no readable local time at its start
};

// The instant of a line's first 19 bytes read as a local "%Y-%m-%d %H:%M:%S": none when the line is
// shorter, byte 19 is inside a character, the text does not parse or the local time does not exist.
std::optional<WallTime> log_line_time(std::string_view line);

// The last 300 lines of hub.log, oldest first; the log reader's error text when it cannot be read.
Result<std::vector<ScannedLogLine>> scan_hub_log_tail();

// Whole seconds from `at` to `now`, fractions dropped (negative when `at` is later than `now`).
std::int64_t whole_seconds_between(WallTime at, WallTime now);

}  // namespace corvane::app
