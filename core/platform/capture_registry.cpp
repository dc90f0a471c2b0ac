#include "core/platform/capture_registry.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <mutex>
#include <string>

#include <fmt/core.h>

#include "core/base/unique_fd.hpp"

namespace corvane::platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<pid_t, UniqueFd> children;
};

Registry& registry() {
  // Never destroyed: the exit hook may run while statics are being torn down.
  static auto* instance = new Registry;
  return *instance;
}

// A pidfd becomes readable once its process has exited; anything else counts as running.
bool still_running(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  const int ready = ::poll(&p, 1, 0);
  return !(ready > 0 && (p.revents & POLLIN));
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

void unregister_capture_process(pid_t pid) {
  UniqueFd dropped;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.children.find(pid);
  if (it == r.children.end()) return;
  dropped = std::move(it->second);
  r.children.erase(it);
}

std::size_t kill_registered_capture_processes() {
  std::map<pid_t, UniqueFd> taken;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    taken.swap(r.children);
  }
  std::size_t killed = 0;
  for (auto& [pid, fd] : taken) {
    if (!fd || !still_running(fd.get())) continue;
    if (::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0) == 0) ++killed;
  }
  return killed;
}

std::size_t run_capture_sweep(int stderr_fd) {
  const std::size_t killed = kill_registered_capture_processes();
  if (killed > 0) {
    const std::string line = fmt::format("corvane: 退出时直杀在案采集进程 {} 个（相机释放兜底）\n", killed);
    [[maybe_unused]] const ssize_t n = ::write(stderr_fd, line.data(), line.size());
  }
  return killed;
}

}  // namespace corvane::platform
