#pragma once
// Who is at the other end of the service's socket, and who sits at the console. Each fact is read
// afresh per call; nothing is cached. Any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "core/base/unique_fd.hpp"

namespace corvane::update_service {

// One connection's caller, filled by the caller checks and dropped with the connection.
struct CallerInfo {
  std::uint32_t pid = 0;
  std::string image_path;            // the caller's program (/proc/<pid>/exe)
  uid_t uid = 0;                     // the user the caller runs as
  std::filesystem::path config_dir;  // <home of uid>/.config/QuilloryHub, not resolved further
  gid_t gid = 0;                     // the caller's group as the kernel recorded it at connect
};

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The peer of a connected Unix socket as the kernel recorded it at connect (SO_PEERCRED).
std::optional<PeerCredentials> peer_credentials(int fd);

// A pidfd for the process (close-on-exec); empty when it cannot be opened (gone, or not permitted).
UniqueFd open_pidfd(pid_t pid);

// The kernel's pidfd of the process that connected the Unix socket (SO_PEERPIDFD), which names that
// process and no later one with its pid: nothing where the kernel has no such option, an empty
// descriptor when it has one but gave none (the process is gone).
std::optional<UniqueFd> peer_pidfd(int fd);

// The pid the pidfd's process has in this namespace; none once it has ended.
std::optional<pid_t> pidfd_pid(int pidfd);

// When the process started, in clock ticks since boot (/proc/<pid>/stat); and the same clock now.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);
std::uint64_t boot_ticks_now();

// What names a process's program for a later comparison: its path and the file it runs (device
// and inode of /proc/<pid>/exe), so an exec of another program shows even under the same path.
struct ProcessImage {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const ProcessImage&) const = default;
};
std::optional<ProcessImage> process_image_identity(pid_t pid);

// The process's program path. Nothing when it cannot be read or the program file was deleted.
std::optional<std::string> process_image(pid_t pid);

struct ProcessUids {
  uid_t real = 0;
  uid_t effective = 0;
  uid_t saved = 0;
  uid_t filesystem = 0;
};
// The "Uid:" line of /proc/<pid>/status.
std::optional<ProcessUids> process_uids(pid_t pid);

// Whether the process of the pidfd still runs. Read after the other facts of a pid: a pid reused by
// another process in between has a pidfd whose process has ended.
bool process_alive(int pidfd);

// The home folder of the user (passwd database); nothing for an unknown user or an empty entry.
std::optional<std::filesystem::path> user_home(uid_t uid);

// Where the hub of that home keeps its files: the default configuration folder, not a folder that a
// session's own APPDATA or XDG_CONFIG_HOME may point to.
std::filesystem::path config_dir_of_home(const std::filesystem::path& home);

// The user of the active session on seat0 (logind), when that session is active and of class "user".
// Nothing on a machine without seat0 (headless, SSH only, containers).
std::optional<uid_t> console_user_uid();

}  // namespace corvane::update_service
