#include "updater-service/caller.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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
  while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

std::filesystem::path config_dir_of_home(const std::filesystem::path& home) {
  return home / ".config" / "QuilloryHub";
}

std::optional<uid_t> console_user_uid() {
  char* session = nullptr;
  uid_t uid = 0;
  if (::sd_seat_get_active("seat0", &session, &uid) < 0 || session == nullptr) {
    std::free(session);
    return std::nullopt;
  }
  char* state = nullptr;
  char* session_class = nullptr;
  const bool active = ::sd_session_get_state(session, &state) >= 0 && state != nullptr &&
                      std::strcmp(state, "active") == 0;
  const bool user = ::sd_session_get_class(session, &session_class) >= 0 && session_class != nullptr &&
                    std::strcmp(session_class, "user") == 0;
  std::free(state);
  std::free(session_class);
  std::free(session);
  if (!active || !user) return std::nullopt;
  return uid;
}

}  // namespace corvane::update_service
