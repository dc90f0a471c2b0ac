#include "core/logging/logging.hpp"
#include "config_test_util.hpp"
#include "tests/support/tomllib.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace config_test {

nlohmann::ordered_json tomllib_read(const std::string& text) { return corvane::testing::tomllib_read(text); }

CapturedOutput::CapturedOutput() {
  std::fflush(stdout);
  std::fflush(stderr);
  const int fd = ::open((dir_ / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  saved_out_ = ::dup(STDOUT_FILENO);
  saved_err_ = ::dup(STDERR_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  // The hub log pipeline copies WARN and ERROR to standard error, which is captured here; the file
  // copy goes to a private home folder, read back by finish() as well.
  corvane::logging::LoggingOptions options;
  options.home_dir = (dir_ / "home").string();
  logging_ = corvane::logging::init_logging(options).has_value();
}

std::string CapturedOutput::finish() {
  if (!done_) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
    if (logging_) corvane::logging::reset_logging_for_tests();
    done_ = true;
  }
  return corvane::testing::read_file(dir_ / "out.txt") + corvane::testing::read_file(dir_ / "home" / "hub.log");
}

CapturedOutput::~CapturedOutput() { finish(); }

}  // namespace config_test
