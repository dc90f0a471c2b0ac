/*
 * Starts the log pipeline on a temporary home and parses the hub.log it writes there back into
 * entries. The constructor picks the descriptor for the pipeline's standard error and, when
 * capturing, points the process's own streams at the same file; stop() undoes both. text() and
 * output() read the two files, and lines() parses text() for messages() and tagged().
 */
#include "tests/support/log_capture.hpp"

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/logging/logging.hpp"

namespace corvane::testing {

LogCapture::LogCapture(std::optional<std::string> filter, Streams streams) {
  out_fd_ = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int pipeline_err = out_fd_;
  if (streams == Streams::capture) {
    // Text buffered before the capture has to leave through the old streams; without the flush it
    // would turn up in output().
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(STDOUT_FILENO);
    saved_err_ = ::dup(STDERR_FILENO);
    ::dup2(out_fd_, STDOUT_FILENO);
    ::dup2(out_fd_, STDERR_FILENO);
    // Descriptor 2 now leads to the capture file, so the pipeline's copies and direct writes to
    // standard error end up together.
    pipeline_err = STDERR_FILENO;
  }
  logging::LoggingOptions logging_options;
  logging_options.home_dir = (dir_ / "home").string();
  logging_options.filter = std::move(filter);
  logging_options.stderr_fd = pipeline_err;
  const Status started = logging::init_logging(logging_options);
  EXPECT_TRUE(started.has_value()) << started.error().text;
  active_ = started.has_value();
}

// A target "a::b" gives the filter "off,a::b=trace". The class cannot be copied; the object is
// built directly in the caller's storage.
LogCapture LogCapture::of_target(std::string_view target) { return LogCapture(fmt::format("off,{}=trace", target)); }

void LogCapture::stop() {
  // The pipeline goes first: when capturing it writes to descriptor 2, which must still lead to
  // the file. Clearing active_ and the saved descriptors makes a second call, such as the
  // destructor's, do nothing.
  if (active_) logging::reset_logging_for_tests();
  active_ = false;
  if (saved_out_ >= 0) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
}

LogCapture::~LogCapture() {
  stop();
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::string LogCapture::text() const {
  logging::flush_log();  // the log thread writes behind the callers
  return read_file(dir_ / "home" / "hub.log");
}

std::string LogCapture::output() const {
  std::fflush(stdout);
  std::fflush(stderr);
  return read_file(dir_ / "stderr");
}

std::vector<LogLine> LogCapture::lines() const {
  // "YYYY-MM-DD HH:MM:SS LEVEL message", the level right-aligned in five characters; the lines
  // of a multi-line message after the first are indented by two spaces.
  constexpr std::size_t kTimeWidth = 20;
  constexpr std::size_t kLevelWidth = 5;
  std::vector<LogLine> out;
  const std::string all = text();
  std::string_view rest = all;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with("  ") && !out.empty()) {
      out.back().message += '\n';
      out.back().message += line.substr(2);
      continue;
    }
    // The message starts at offset 26, behind 20 characters of time, 5 of level and a space. A
    // line of 25 or fewer is skipped, so the substr below stays in range; one of exactly 26 gives
    // an empty message.
    if (line.size() <= kTimeWidth + kLevelWidth) continue;
    std::string_view level = line.substr(kTimeWidth, kLevelWidth);
    // " INFO" loses one blank and "ERROR" none; an all-blank level becomes empty, as min() turns
    // npos into the size.
    level.remove_prefix(std::min(level.find_first_not_of(' '), level.size()));
    out.push_back(LogLine{std::string(level), std::string(line.substr(kTimeWidth + kLevelWidth + 1))});
  }
  return out;
}

std::vector<std::string> LogCapture::messages(std::string_view level) const {
  std::vector<std::string> out;
  for (auto& line : lines()) {
    if (line.level == level) out.push_back(std::move(line.message));
  }
  return out;
}

std::vector<std::string> LogCapture::tagged() const {
  std::vector<std::string> out;
  for (const auto& line : lines()) out.push_back(line.level + " " + line.message);
  return out;
}

std::string LogCapture::messages() const {
  std::string out;
  for (const auto& line : lines()) out += line.message + "\n";
  return out;
}

}  // namespace corvane::testing
