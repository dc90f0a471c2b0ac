#include "core/platform/terminate_process.hpp"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include <sys/syscall.h>
#include <unistd.h>

#include "core/base/atomic_file.hpp"
#include "core/base/unique_fd.hpp"
#include "core/platform/port_owner.hpp"

namespace corvane::platform {
namespace {

std::filesystem::path proc_dir(std::uint32_t pid) { return std::filesystem::path("/proc") / std::to_string(pid); }

// The real uid from the "Uid:" line of /proc/<pid>/status.
std::optional<uid_t> read_real_uid(std::uint32_t pid) {
  const auto status = read_whole_file(proc_dir(pid) / "status");
  if (!status) return std::nullopt;
  std::istringstream in(*status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      unsigned long uid = 0;
      if (fields >> uid) return static_cast<uid_t>(uid);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

bool terminate_process(std::uint32_t pid, std::uint64_t start_time,
                       const std::function<bool(std::string_view exe_path)>& expected_exe) {
  if (pid == 0 || pid == static_cast<std::uint32_t>(getpid())) return false;
  const long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return false;
  UniqueFd pidfd(static_cast<int>(fd));

  // From here the pidfd names the process we looked up or one that reused its pid; the checks
  // below tell them apart, and a signal through the pidfd never reaches a newcomer.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(proc_dir(pid) / "exe", ec);
  if (ec || !expected_exe || !expected_exe(exe.native())) return false;
  const auto uid = read_real_uid(pid);
  if (!uid || *uid != getuid()) return false;
  const auto started = process_start_time(static_cast<pid_t>(pid));
  if (!started || *started != start_time) return false;

  return syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0;
}

}  // namespace corvane::platform
