#include "core/platform/capture_registry.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/base/unique_fd.hpp"
#include "core/logging/logging.hpp"
#include "core/platform/process.hpp"

namespace corvane::platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<pid_t, UniqueFd> children;
};

Registry& registry() {
  // Never destroyed: the exit hook may run while statics are being torn down.
  // process-wide: the registry of the process's child processes
  static auto* instance = new Registry;
  return *instance;
}

// A pidfd becomes readable once its process has exited; anything else counts as running.
bool still_running(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  const int ready = ::poll(&p, 1, 0);
  return !(ready > 0 && (p.revents & POLLIN));
}

const logging::Logger kLog{"corvane_core::procutil"};

pid_t pid_of_fd(const std::map<pid_t, UniqueFd>& taken, int fd) {
  for (const auto& [pid, held] : taken) {
    if (held.get() == fd) return pid;
  }
  return 0;
}

// The files one process holds open; empty when its fd folder cannot be read.
void add_open_files(pid_t pid, std::set<FileId>& out) {
  const std::string folder = fmt::format("/proc/{}/fd", pid);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const int dir_fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    struct stat st{};
    // Following the fd link is the point here: it names the open file itself.
    if (::fstatat(dir_fd, entry->d_name, &st, 0) == 0) out.insert(FileId{st.st_dev, st.st_ino});
  }
  ::closedir(dir);
}

}  // namespace

void register_capture_process(pid_t pid) {
  if (pid <= 0) return;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  UniqueFd owned(fd);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.children.insert_or_assign(pid, std::move(owned));
}

void register_capture_process(const Child& child) {
  if (child.pidfd() < 0 || child.pid() <= 0) return;
  UniqueFd owned(::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0));
  if (!owned) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.children.insert_or_assign(child.pid(), std::move(owned));
}

void unregister_capture_process(pid_t pid) {
  UniqueFd dropped;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.children.find(pid);
  if (it == r.children.end()) return;
  dropped = std::move(it->second);
  r.children.erase(it);
}

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.children.find(pid);
  return it != r.children.end() && it->second && still_running(it->second.get());
}

bool kill_process(pid_t pid) {
  if (pid <= 0) return false;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.children.find(pid);
  if (it == r.children.end() || !it->second) return false;
  return ::syscall(SYS_pidfd_send_signal, it->second.get(), SIGKILL, nullptr, 0) == 0;
}

std::vector<pid_t> registered_capture_processes() {
  std::vector<pid_t> pids;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& [pid, fd] : r.children) pids.push_back(pid);
  return pids;
}

std::set<FileId> files_open_in_capture_processes() {
  std::set<FileId> held;
  for (pid_t pid : registered_capture_processes()) {
    if (!process_alive(pid)) continue;
    std::set<FileId> files;
    add_open_files(pid, files);
    // A pid cannot name another process while our pidfd shows it running, so what was read is its.
    if (process_alive(pid)) held.merge(files);
  }
  return held;
}

namespace {

// Whether process `pid` holds a file below `folder` open.
bool pid_holds_files_below(pid_t pid, const std::string& prefix) {
  const std::string folder = fmt::format("/proc/{}/fd", pid);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool held = false;
  char target[4096];
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with(prefix)) {
      held = true;
      break;
    }
  }
  ::closedir(dir);
  return held;
}

// Polls the pidfd until its process ends or `limit` passes, or, with `until`, until that holds.
bool ended_within(int pidfd, std::chrono::milliseconds limit, const std::function<bool()>& until = {}) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (still_running(pidfd)) {
    if (until && until()) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{pidfd, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
  }
  return true;
}

}  // namespace

bool end_leftover_capture_process(pid_t pid, const std::filesystem::path& folder, std::string_view output_arg,
                                  std::chrono::milliseconds grace) {
  if (pid <= 0 || pid == ::getpid()) return false;
  const UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
  if (!fd) return false;
  std::string cmdline;
  {
    const UniqueFd file(::open(fmt::format("/proc/{}/cmdline", pid).c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return false;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(file.get(), buffer, sizeof buffer)) > 0) cmdline.append(buffer, static_cast<std::size_t>(n));
  }
  std::string stat;
  {
    const UniqueFd file(::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[1024];
    const ssize_t n = file ? ::read(file.get(), buffer, sizeof buffer) : -1;
    if (n > 0) stat.assign(buffer, static_cast<std::size_t>(n));
  }
  // Still running after the reads: the pid named the process the pidfd holds all along.
  if (!still_running(fd.get())) return false;
  // A child of this process is its owner's business (a recorder restarted while the old child
  // still finishes): "<pid> (<name>) <state> <ppid> ...".
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return false;
  int parent = 0;
  if (std::sscanf(stat.c_str() + name_end + 1, " %*c %d", &parent) != 1 || parent == ::getpid()) return false;
  std::string wanted(output_arg);
  wanted.push_back('\0');
  if (cmdline.find(wanted) == std::string::npos) return false;

  const std::string prefix = folder.string() + "/";
  if (ended_within(fd.get(), grace, [&] { return !pid_holds_files_below(pid, prefix); })) return true;
  (void)::syscall(SYS_pidfd_send_signal, fd.get(), SIGINT, nullptr, 0);
  if (ended_within(fd.get(), grace)) return true;
  (void)::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
  kLog.warn("procutil: 上次运行遗留的采集进程 {} 在 {} ms 内未收尾，已强制结束", pid, grace.count());
  return true;
}

void assign_child_to_job_for_tests(const Child& child, std::string_view label) {
  if (child.pidfd() >= 0) return;
  kLog.warn("procutil: 进程级 Job 不可用，{} 子进程未登记（Hub 退出时可能残留孤儿进程）", label);
}

void assign_async_child_to_job(const Child& child) {
  if (child.pidfd() >= 0) return;
  kLog.warn("procutil: asio 子进程无系统句柄，未登记 Job（Hub 退出时该进程可能残留）");
}

std::size_t kill_registered_capture_processes(std::chrono::milliseconds grace) {
  std::map<pid_t, UniqueFd> taken;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    taken.swap(r.children);
  }
  // First the request to finish (ffmpeg writes the open segment's index on SIGINT), all at once.
  std::vector<pollfd> asked;
  for (auto& [pid, fd] : taken) {
    if (!fd || !still_running(fd.get())) continue;
    if (::syscall(SYS_pidfd_send_signal, fd.get(), SIGINT, nullptr, 0) == 0) asked.push_back({fd.get(), POLLIN, 0});
  }
  // Then the bounded wait for all of them together; only what still runs after it is killed.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (true) {
    std::size_t running = 0;
    for (pollfd& p : asked) {
      if (p.fd >= 0 && !still_running(p.fd)) p.fd = -p.fd - 1;  // poll skips negative descriptors
      if (p.fd >= 0) ++running;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (running == 0 || left.count() <= 0) break;
    (void)::poll(asked.data(), asked.size(), static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
  }
  for (const pollfd& p : asked) {
    if (p.fd < 0) continue;
    (void)::syscall(SYS_pidfd_send_signal, p.fd, SIGKILL, nullptr, 0);
    kLog.warn("procutil: 采集进程 {} 在 {} ms 内未收尾，退出时强制结束", pid_of_fd(taken, p.fd), grace.count());
  }
  return asked.size();
}

std::size_t run_capture_sweep(int stderr_fd, std::chrono::milliseconds grace) {
  const std::size_t killed = kill_registered_capture_processes(grace);
  if (killed > 0) {
    const std::string line = fmt::format("corvane: 退出时直杀在案采集进程 {} 个（相机释放兜底）\n", killed);
    [[maybe_unused]] const ssize_t n = ::write(stderr_fd, line.data(), line.size());
  }
  return killed;
}

}  // namespace corvane::platform
