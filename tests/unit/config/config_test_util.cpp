#include "core/logging/logging.hpp"
#include "config_test_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace config_test {

namespace {
const char* kReadScript = R"(
import json, sys, tomllib
with open(sys.argv[1], "rb") as f:
    print(json.dumps(tomllib.load(f), ensure_ascii=False))
)";
}  // namespace

nlohmann::ordered_json tomllib_read(const std::string& text) {
  corvane::testing::TempDir dir;
  corvane::testing::write_file(dir / "read.py", kReadScript);
  corvane::testing::write_file(dir / "doc.toml", text);
  const std::string command = std::string(corvane::testing::kPython) + " " + (dir / "read.py").string() + " " +
                              (dir / "doc.toml").string();
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start python";
    return {};
  }
  std::string output;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  if (pclose(pipe) != 0) {
    ADD_FAILURE() << "tomllib refused:\n" << text;
    return {};
  }
  return nlohmann::ordered_json::parse(output);
}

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
