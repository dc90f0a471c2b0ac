#pragma once
// What a test's code logged, without the pipeline's own start line.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/log_capture.hpp"

namespace corvane::testing {

inline bool is_log_start_line(std::string_view message) { return message.starts_with("日志系统已启动"); }

// Messages at the level, in order.
inline std::vector<std::string> logged(const LogCapture& log, std::string_view level) {
  auto messages = log.messages(level);
  std::erase_if(messages, [](const std::string& m) { return is_log_start_line(m); });
  return messages;
}

// Every line as "LEVEL message".
inline std::vector<std::string> logged(const LogCapture& log) {
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) {
    if (!is_log_start_line(line.message)) lines.push_back(line.level + " " + line.message);
  }
  return lines;
}

}  // namespace corvane::testing
