#pragma once
// Shared by the measuring helper tests: a station that runs the fake helper, coroutines run to
// completion, a FIFO that tells whether a helper's descendants are gone, and the working folder
// changed for one test.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/base/unique_fd.hpp"
#include "core/config/dimensioning_section.hpp"
#include "tests/fakes/sidecar/fake_sidecar.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::dimensioning::testing {

using corvane::testing::run_coro;

// An enabled single-camera station whose helper is the fake in `folder`, run by Debian's python3.
inline config::DimensioningSection station(const std::filesystem::path& folder) {
  config::DimensioningSection s = config::default_dimensioning_section();
  s.enabled = true;
  s.python = corvane::testing::kPython;
  s.sidecar_dir = folder.string();
  return s;
}

// Whether `pid` no longer names a child of this process that is still running or unreaped.
inline bool reaped(int pid) {
  const std::string stat = corvane::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (stat.empty() || close == std::string::npos) return true;
  int ppid = 0;
  char state = '?';
  if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2) return true;
  return ppid != ::getpid();
}

// A FIFO read end opened before a helper starts. A helper's grandchild opens it for writing and
// writes "x"; the end of file after that byte means every writer is gone.
class WitnessFifo {
 public:
  explicit WitnessFifo(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd_) throw std::runtime_error("cannot open the FIFO");
  }
  const std::filesystem::path& path() const { return path_; }

  // The first byte a writer sent ('\0' when none came within the limit).
  char first_byte(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fd_.get(), POLLIN, 0};
      ::poll(&pfd, 1, 100);
      char c = 0;
      if (::read(fd_.get(), &c, 1) == 1) return c;
    }
    return '\0';
  }

  // Reads until the end of file; the bytes read, or none when writers stayed past the limit.
  std::optional<std::string> until_eof(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fd_.get(), POLLIN, 0};
      ::poll(&pfd, 1, 100);
      char buf[64];
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n > 0) data.append(buf, static_cast<std::size_t>(n));
      if (n == 0) return data;
    }
    return std::nullopt;
  }

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
};

// Changes the process's working folder for the lifetime of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& folder) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~ScopedCwd() {
    std::error_code ignored;
    std::filesystem::current_path(old_, ignored);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace corvane::dimensioning::testing
