#pragma once
// A hub.log written by a test for the readers of its recent lines: each line begins with a local
// time stamp a given number of seconds before `now`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/clock.hpp"
#include "core/logging/local_time.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::testing {

struct AgedLogLine {
  std::int64_t age;  // seconds before now; negative: later than now
  std::string text;
};

// `home`/.quillory-hub/hub.log with one "<local time> INFO <text>" line per entry.
inline void write_hub_log_lines(const std::filesystem::path& home, WallTime now,
                                const std::vector<AgedLogLine>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += logging::local_time::format(now - std::chrono::seconds{line.age}) + " INFO " + line.text + "\n";
  }
  std::filesystem::create_directories(home / ".quillory-hub");
  write_file(home / ".quillory-hub" / "hub.log", text);
}

}  // namespace corvane::testing
