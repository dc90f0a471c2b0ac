/*
 * Sums up samples as percentiles, builds the JSON rows, starts, watches and ends child processes,
 * and reads their memory and threads from /proc. A Process spawns in its constructor and stamps
 * the time just before, from which wait_accepting measures. Its pid_ doubles as its state:
 * whichever method reaps the child sets it to -1, so later calls neither wait for nor signal a pid
 * the system may have reused. What goes wrong is mostly thrown as PathBroken.
 */
#include "bench/client/harness.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane::bench::client {

// ---- figures ----

json Figures::to_json() const {
  std::vector<double> s = samples;
  std::sort(s.begin(), s.end());
  if (s.empty()) return nullptr;
  // Nearest rank, so each figure is a real sample: with 10 samples p50 is index ceil(5.0) - 1 = 4
  // and p99 is index ceil(9.9) - 1 = 9, the same as max.
  auto at = [&](double q) {
    const auto k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(s.size()))) - 1;
    return s[std::min(k, s.size() - 1)];
  };
  return json{{"p50", at(0.50)}, {"p99", at(0.99)}, {"max", s.back()}, {"n", s.size()}};
}

json one_value(double v, const char* unit) { return json{{"value", v}, {"unit", unit}}; }
json one_value(int v, const char* unit) { return json{{"value", v}, {"unit", unit}}; }

json row(const char* id, const char* path, json hub, json floor, const char* floor_name, const char* target) {
  return json{{"id", id},
              {"path", path},
              {"hub", std::move(hub)},
              {"floor", std::move(floor)},
              {"floor_name", floor_name},
              {"target", target}};
}

// ---- processes ----

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which makes bind pick a free one; getsockname then reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

Process::Process(const std::vector<std::string>& argv, const std::filesystem::path& log, char** env, Stdio stdio) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int errors[2] = {-1, -1};
  if (stdio == Stdio::kLikeHubWriter) {
    // Close-on-exec keeps both pipe ends out of the child; the copy dup2 makes on descriptor 2
    // loses the flag and stays open.
    if (::pipe2(errors, O_CLOEXEC) != 0) throw PathBroken("pipe");
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  started_ = Clock::now();
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must go, or the drain thread would never see the end of the pipe.
  // Draining keeps a child that writes much from blocking on a full pipe.
  if (errors[1] >= 0) {
    ::close(errors[1]);
    // Read to the end (the process's end closes it), the bytes dropped.
    drain_ = std::thread([fd = errors[0]] {
      char buffer[4096];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
      ::close(fd);
    });
  }
  // posix_spawnp returns the error number itself. The thread is joined before the throw because no
  // destructor runs for a half-built Process, and destroying a joinable std::thread terminates the
  // program.
  if (rc != 0) {
    pid_ = -1;
    if (drain_.joinable()) drain_.join();
    throw PathBroken("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
}

// The child is stopped first: its exit closes the pipe, which lets the drain thread finish.
Process::~Process() {
  stop();
  if (drain_.joinable()) drain_.join();
}

// Gives the exit code, or 128 if a signal ended the child or another method has reaped it; in the
// latter case usage is left untouched.
int Process::wait(rusage* usage) {
  if (pid_ <= 0) return 128;  // reaped before
  int status = 0;
  rusage ignored{};
  ::wait4(pid_, &status, 0, usage != nullptr ? usage : &ignored);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Polls at least once, even with a zero limit. On false the child still runs and still belongs to
// this object.
bool Process::ended_within(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return true;
  const auto end = Clock::now() + limit;
  int status = 0;
  do {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    std::this_thread::sleep_for(10ms);
  } while (Clock::now() < end);
  return false;
}

void Process::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // 300 polls of 10 ms give the child about 3 s to leave before SIGKILL.
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Reaps an ended child as it checks, so a later wait() returns 128 and not its exit code.
bool Process::alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

double Process::wait_accepting(std::uint16_t port) {
  const auto limit = started_ + 60s;
  while (Clock::now() < limit) {
    if (port_accepts(port)) return ms_between(started_, Clock::now());
    if (!alive()) throw PathBroken("process ended before its port accepted");
    std::this_thread::sleep_for(200us);
  }
  throw PathBroken("port " + std::to_string(port) + " not accepting after 60 s");
}

double Process::rss_mib() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel gives kB and stod stops at the unit: "VmRSS: 20480 kB" becomes 20.0.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  throw PathBroken("no VmRSS for pid " + std::to_string(pid_));
}

std::string Process::memory_parts() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  std::string out;
  while (std::getline(in, line)) {
    for (const char* key : {"RssAnon:", "RssFile:", "Threads:"}) {
      if (line.rfind(key, 0) != 0) continue;
      std::string value = line.substr(std::strlen(key));
      value.erase(0, value.find_first_not_of(" \t"));
      out += (out.empty() ? "" : ", ") + std::string(key, std::strlen(key) - 1) + " " + value;
    }
  }
  return out;
}

// Empty both when the file cannot be read and when no line starts with key. Callers include the
// colon in key, so a longer name with the same beginning does not match.
std::optional<double> proc_kb(pid_t pid, const char* file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size()));
  }
  return std::nullopt;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last try, for a condition that came true during the final sleep.
  return done();
}

void send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the bytes, so the next turn goes on from done.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw PathBroken("write failed");
    done += static_cast<std::size_t>(n);
  }
}

// ---- the run ----

bool wants(const Options& options, const char* row) { return options.skip.find(row) == std::string::npos; }

}  // namespace corvane::bench::client
