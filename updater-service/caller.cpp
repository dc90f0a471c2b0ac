#include "updater-service/caller.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <systemd/sd-login.h>

namespace corvane::update_service {

std::optional<PeerCredentials> peer_credentials(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return std::nullopt;
  }
  if (credentials.pid <= 0) return std::nullopt;
  return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

UniqueFd open_pidfd(pid_t pid) {
  if (pid <= 0) return UniqueFd();
  // pidfd_open gives close-on-exec descriptors.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

std::optional<UniqueFd> peer_pidfd(int fd) {
#ifndef SO_PEERPIDFD
  constexpr int SO_PEERPIDFD = 77;  // Linux 6.5; older C library headers lack the name
#endif
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0) {
    if (errno == ENOPROTOOPT) return std::nullopt;
    return UniqueFd();
  }
  if (length != sizeof pidfd) return UniqueFd();
  return UniqueFd(pidfd);
}

std::optional<pid_t> pidfd_pid(int pidfd) {
  if (pidfd < 0) return std::nullopt;
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
  std::string line;
  while (std::getline(info, line)) {
    if (!line.starts_with("Pid:")) continue;
    long long pid = 0;
    std::istringstream field(line.substr(4));
    if (!(field >> pid) || pid <= 0) return std::nullopt;  // -1: the process has ended
    return static_cast<pid_t>(pid);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks and parentheses: fields follow its last ")".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after the name; the start time is field 22.
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  try {
    return std::stoull(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::uint64_t boot_ticks_now() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto ticks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * ticks +
         static_cast<std::uint64_t>(now.tv_nsec) * ticks / 1'000'000'000u;
}

std::optional<ProcessImage> process_image_identity(pid_t pid) {
  auto path = process_image(pid);
  if (!path) return std::nullopt;
  struct stat info{};
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &info) != 0) return std::nullopt;
  return ProcessImage{std::move(*path), info.st_dev, info.st_ino};
}

std::optional<std::string> process_image(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<char> buffer(4096);
  while (true) {
    const ssize_t got = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (got < 0) return std::nullopt;
    if (static_cast<std::size_t>(got) < buffer.size()) {
      std::string path(buffer.data(), static_cast<std::size_t>(got));
      if (path.empty() || path.front() != '/' || path.ends_with(" (deleted)")) return std::nullopt;
      return path;
    }
    if (buffer.size() >= 65536) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<ProcessUids> process_uids(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    long long real = -1, effective = -1, saved = -1, filesystem = -1;
    if (!(fields >> real >> effective >> saved >> filesystem)) return std::nullopt;
    for (long long id : {real, effective, saved, filesystem}) {
      if (id < 0 || id > 0xFFFFFFFELL) return std::nullopt;
    }
    return ProcessUids{static_cast<uid_t>(real), static_cast<uid_t>(effective), static_cast<uid_t>(saved),
                       static_cast<uid_t>(filesystem)};
  }
  return std::nullopt;
}

bool process_alive(int pidfd) {
  if (pidfd < 0) return false;
  pollfd entry{pidfd, POLLIN, 0};
  int got = 0;
  do {
    got = ::poll(&entry, 1, 0);
  } while (got < 0 && errno == EINTR);
  // A pidfd turns readable when its process ends.
  return got == 0;
}

std::optional<std::filesystem::path> user_home(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = 0;
  while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

std::filesystem::path config_dir_of_home(const std::filesystem::path& home) { return home / ".config" / "QuilloryHub"; }

std::optional<uid_t> console_user_uid() {
  char* session = nullptr;
  uid_t uid = 0;
  if (::sd_seat_get_active("seat0", &session, &uid) < 0 || session == nullptr) {
    std::free(session);
    return std::nullopt;
  }
  char* state = nullptr;
  char* session_class = nullptr;
  const bool active =
      ::sd_session_get_state(session, &state) >= 0 && state != nullptr && std::strcmp(state, "active") == 0;
  const bool user = ::sd_session_get_class(session, &session_class) >= 0 && session_class != nullptr &&
                    std::strcmp(session_class, "user") == 0;
  std::free(state);
  std::free(session_class);
  std::free(session);
  if (!active || !user) return std::nullopt;
  return uid;
}

}  // namespace corvane::update_service
