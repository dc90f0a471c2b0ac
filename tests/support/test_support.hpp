#pragma once
// Small helpers shared by the test executables.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace corvane::platform {
class Child;
}

namespace corvane::testing {

// A private temporary folder (0700) removed with everything inside when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the lifetime of the object and restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // nullptr unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_old_ = false;
  std::string old_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

// Debian's interpreter, which has the test doubles' modules (aiohttp, websockets).
inline constexpr const char* kPython = "/usr/bin/python3";
// Folder of the Python test doubles and their data.
std::filesystem::path fakes_dir();
// The build's tests folder (test executables, screenshots); its parent holds the programs.
std::filesystem::path test_binary_dir();

// A TCP port free on every address, outside the kernel's ephemeral range and kept from other
// callers of this function (in any test process) while this process lives.
std::uint16_t free_port();

// TCP_NODELAY of the other end of the loopback connection `fd`, when that end is also a socket of
// this process (a server under test and its test client, or a client under test and its test
// server); none when no open socket here has the mirrored addresses.
std::optional<bool> nodelay_of_other_end(int fd);
// The descriptor of that other end, and whether it is close-on-exec.
std::optional<int> other_end(int fd);
std::optional<bool> cloexec_of_other_end(int fd);

// One line from `fd` (read a byte at a time, so nothing after it is consumed), with its '\n';
// empty when no whole line arrived within `timeout` or the stream ended first.
std::string read_line_within(int fd, std::chrono::milliseconds timeout);

// A child registered as a capture process that holds `path` open for appending until it is ended,
// as a stalled recorder holds its segment. Throws when it cannot start.
platform::Child spawn_capture_child_holding(const std::filesystem::path& path);

// A child whose standard input and output are pipes to us (both ends close-on-exec, so no other
// child inherits them and keeps this one alive). Throws std::runtime_error naming `what`.
struct PipedChild {
  pid_t pid = -1;
  int stdin_fd = -1;   // our writing end
  int stdout_fd = -1;  // our reading end
};
PipedChild spawn_piped(std::vector<std::string> argv, std::string_view what);

// Ends a fake started that way: closes its standard input (its cue to leave), waits up to `grace`
// for it to exit, then kills and reaps it, and closes its output. Each argument is reset (-1).
void stop_piped_child(pid_t& pid, int& stdin_fd, int& stdout_fd, std::chrono::seconds grace);

}  // namespace corvane::testing
