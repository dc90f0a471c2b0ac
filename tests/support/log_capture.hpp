#pragma once
// Runs the hub log pipeline for one test in a private temporary home and reads back what it wrote.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_support.hpp"

namespace corvane::testing {

// One hub.log entry: level as written ("INFO", "WARN", ...) and the message with its fields;
// continuation lines are joined back with '\n'.
struct LogLine {
  std::string level;
  std::string message;
};

class LogCapture {
 public:
  // With capture, the process's standard output and error go into output() too, so that a test
  // can check that nothing leaks by any route.
  enum class Streams { keep, capture };

  // filter: directives; nullopt means "info".
  explicit LogCapture(std::optional<std::string> filter = std::nullopt, Streams streams = Streams::keep);
  // Only the lines of one target (and its "::" children), at every level.
  static LogCapture of_target(std::string_view target);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Removes the pipeline (and restores the standard streams); the texts stay readable.
  void stop();

  std::string text() const;  // hub.log as written
  std::vector<LogLine> lines() const;
  // Messages at the level, in order.
  std::vector<std::string> messages(std::string_view level) const;
  // Every message, each followed by '\n'.
  std::string messages() const;
  // Every line as "LEVEL message".
  std::vector<std::string> tagged() const;
  bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }
  // What reached standard error: the pipeline's WARN and ERROR copies, and with Streams::capture the
  // process's own standard output and error too.
  std::string output() const;

 private:
  TempDir dir_;
  int out_fd_ = -1;
  int saved_out_ = -1;
  int saved_err_ = -1;
  bool active_ = false;
};

}  // namespace corvane::testing
