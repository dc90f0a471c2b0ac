#pragma once
// Runs the hub log pipeline for one test with standard error going to a private file, and hands back
// the WARN and ERROR lines as (level, message).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/logging/logging.hpp"
#include "support/test_support.hpp"

namespace corvane::records::dim::test {

class LogCapture {
 public:
  LogCapture() {
    fd_ = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    logging::LoggingOptions options;
    options.home_dir = (dir_ / "home").string();
    options.filter = "warn";
    options.stderr_fd = fd_;
    const auto started = logging::init_logging(options);
    EXPECT_TRUE(started) << started.error().text;
  }
  ~LogCapture() {
    logging::reset_logging_for_tests();
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines are "YYYY-MM-DD HH:MM:SS LEVEL message", the level padded to five characters.
  std::vector<std::pair<std::string, std::string>> lines() const {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string text = testing::read_file(dir_ / "stderr");
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      if (line.size() < 26) continue;
      std::string level = line.substr(20, 5);
      level.erase(0, level.find_first_not_of(' '));
      out.emplace_back(level, line.substr(26));
    }
    return out;
  }
  std::string messages() const {
    std::string out;
    for (const auto& [level, message] : lines()) out += message + "\n";
    return out;
  }

 private:
  testing::TempDir dir_;
  int fd_ = -1;
};

}  // namespace corvane::records::dim::test
