#pragma once
// Installs the hub log pipeline into a temporary home for one test and reads back what was logged.
#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/logging/logging.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::testing {

class CapturedLog {
 public:
  CapturedLog() {
    err_fd_ = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    logging::LoggingOptions options;
    options.home_dir = (dir_ / "home").string();
    options.stderr_fd = err_fd_;
    const Status status = logging::init_logging(options);
    EXPECT_TRUE(status.has_value()) << status.error().text;
  }
  ~CapturedLog() {
    logging::reset_logging_for_tests();
    ::close(err_fd_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Messages logged at the level ("INFO", "WARN", "ERROR"), in order, without time and level.
  std::vector<std::string> messages(std::string_view level) const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ / "home" / "hub.log"));
    constexpr std::size_t kTimeWidth = 20;  // "YYYY-MM-DD HH:MM:SS "
    constexpr std::size_t kLevelWidth = 5;  // right-aligned
    for (std::string line; std::getline(in, line);) {
      if (line.size() <= kTimeWidth + kLevelWidth) continue;
      std::string_view tag = std::string_view(line).substr(kTimeWidth, kLevelWidth);
      tag.remove_prefix(std::min(tag.find_first_not_of(' '), tag.size()));
      if (tag == level) out.push_back(line.substr(kTimeWidth + kLevelWidth + 1));
    }
    return out;
  }
  std::string text() const { return read_file(dir_ / "home" / "hub.log"); }

 private:
  TempDir dir_;
  int err_fd_ = -1;
};

}  // namespace corvane::testing
