#include "tests/support/test_support.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/unique_fd.hpp"
#include "core/platform/capture_registry.hpp"
#include "core/platform/process.hpp"

namespace corvane::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; open them up so removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

namespace {

// Fixtures change the environment while other threads already run: the log thread and every
// logging caller read TZ for each line, runtimes and recorders read their variables. glibc's
// setenv may move the environment to a larger array and free the old one under such a reader's
// getenv, which then follows freed pointers. So a change builds a new array and publishes it with
// one store; no array or string that was ever published is freed (never destroyed: threads may
// still read at exit).
struct KeptEnvironment {
  std::mutex mutex;
  std::deque<std::string> entries;  // "NAME=value"; deque elements never move
  std::vector<std::unique_ptr<char*[]>> arrays;
};

KeptEnvironment& kept_environment() {
  static auto* kept = new KeptEnvironment;
  return *kept;
}

// Sets `name` to `value`, or removes it when `value` is null.
void replace_environment_entry(const std::string& name, const char* value) {
  KeptEnvironment& kept = kept_environment();
  std::lock_guard lock(kept.mutex);
  std::vector<char*> next;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, name.c_str(), name.size()) == 0 && (*entry)[name.size()] == '=') continue;
    next.push_back(*entry);
  }
  if (value != nullptr) next.push_back(kept.entries.emplace_back(name + "=" + value).data());
  next.push_back(nullptr);
  auto array = std::make_unique<char*[]>(next.size());
  std::copy(next.begin(), next.end(), array.get());
  __atomic_store_n(&environ, array.get(), __ATOMIC_RELEASE);
  kept.arrays.push_back(std::move(array));
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_old_ = true;
    old_ = old;
  }
  replace_environment_entry(name_, value);
}

ScopedEnv::~ScopedEnv() { replace_environment_entry(name_, had_old_ ? old_.c_str() : nullptr); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void stop_piped_child(pid_t& pid, int& stdin_fd, int& stdout_fd, std::chrono::seconds grace) {
  if (stdin_fd >= 0) ::close(stdin_fd);
  stdin_fd = -1;
  if (pid > 0) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid = -1;
  }
  if (stdout_fd >= 0) ::close(stdout_fd);
  stdout_fd = -1;
}

PipedChild spawn_piped(std::vector<std::string> args, std::string_view what) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  PipedChild child;
  // A bare program name ("ip") is looked up in PATH.
  const int rc = ::posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("cannot start " + std::string(what) + ": " + std::strerror(rc));
  }
  child.stdin_fd = in[1];
  child.stdout_fd = out[0];
  return child;
}

namespace {

// The first port of the kernel's ephemeral range (connect() and bind to port 0 draw from it).
std::uint16_t ephemeral_low() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  if (!(in >> low) || low < 1024 || low > 65535) return 32768;
  return static_cast<std::uint16_t>(low);
}

bool wildcard_bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::uint16_t free_port() {
  // The port is bound later, often by a child process after its start-up, so one from the
  // ephemeral range could meanwhile become the local end of any connection on the machine.
  // Below that range only explicit binds take ports; a lock file per port, held until this
  // process ends, keeps parallel test processes off each other's picks.
  static std::mutex mutex;
  static std::vector<int> held;
  constexpr std::uint16_t kFirst = 20000;
  const std::uint16_t end = ephemeral_low();
  if (end <= kFirst + 100) throw std::runtime_error("no port range below the ephemeral ports");
  const std::filesystem::path folder = "/tmp/corvane-test-ports";
  if (::mkdir(folder.c_str(), 01777) == 0) ::chmod(folder.c_str(), 01777);  // shared by every user's runs
  const unsigned span = end - kFirst;
  const unsigned start = std::random_device{}() % span;
  std::lock_guard lock(mutex);
  for (unsigned i = 0; i < span; ++i) {
    const auto port = static_cast<std::uint16_t>(kFirst + (start + i) % span);
    const int fd = ::open((folder / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !wildcard_bindable(port)) {
      ::close(fd);
      continue;
    }
    held.push_back(fd);
    return port;
  }
  throw std::runtime_error("no free loopback port");
}

std::optional<int> other_end(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return std::nullopt;
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int other = -1;
    try {
      other = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    struct stat st{};
    if (other == fd || ::fstat(other, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage other_local{}, other_peer{};
    socklen_t other_local_len = sizeof other_local, other_peer_len = sizeof other_peer;
    if (::getsockname(other, reinterpret_cast<sockaddr*>(&other_local), &other_local_len) != 0 ||
        ::getpeername(other, reinterpret_cast<sockaddr*>(&other_peer), &other_peer_len) != 0) {
      continue;
    }
    // The other end: its local address is our peer and its peer is our local address.
    if (other_local_len != peer_len || other_peer_len != local_len || std::memcmp(&other_local, &peer, peer_len) != 0 ||
        std::memcmp(&other_peer, &local, local_len) != 0) {
      continue;
    }
    return other;
  }
  return std::nullopt;
}

std::optional<bool> nodelay_of_other_end(int fd) {
  const std::optional<int> other = other_end(fd);
  if (!other) return std::nullopt;
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(*other, IPPROTO_TCP, TCP_NODELAY, &value, &len) != 0) return std::nullopt;
  return value != 0;
}

std::optional<bool> cloexec_of_other_end(int fd) {
  const std::optional<int> other = other_end(fd);
  if (!other) return std::nullopt;
  const int flags = ::fcntl(*other, F_GETFD);
  if (flags < 0) return std::nullopt;
  return (flags & FD_CLOEXEC) != 0;
}

std::string read_line_within(int fd, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  std::string line;
  const auto deadline = Clock::now() + timeout;
  while (line.empty() || line.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return {};
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    line.push_back(c);
  }
  return line;
}

platform::Child spawn_capture_child_holding(const std::filesystem::path& path) {
  platform::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "exec 3>>\"$0\"; echo open; exec sleep 600", path.string()};
  command.std_out = platform::Output::pipe();
  auto child = platform::spawn(command);
  if (!child) throw std::runtime_error("spawn: " + child.error().text);
  UniqueFd out = child->take_stdout_pipe();
  if (read_line_within(out.get(), std::chrono::seconds(60)) != "open\n") {
    throw std::runtime_error("the holding child never opened " + path.string());
  }
  platform::register_capture_process(*child);
  return std::move(*child);
}

}  // namespace corvane::testing
