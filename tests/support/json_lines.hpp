#pragma once
// Standard output of the harness programs that page tests drive: one JSON object a line, each
// line whole whichever thread writes it.
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::testing {

inline void emit_json_line(const nlohmann::json& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cout << line.dump() << std::endl;
}

// {"event": "harness_failed", "why": ...}; the exit status for main.
inline int harness_failed(const std::string& why) {
  emit_json_line({{"event", "harness_failed"}, {"why", why}});
  return 1;
}

}  // namespace corvane::testing
