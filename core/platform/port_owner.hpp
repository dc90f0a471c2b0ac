#pragma once
// Which process listens on a local TCP port (from /proc/net/tcp{,6} and /proc/*/fd), whether an
// executable is one of our product family's programs, and the close request sent to such a
// program when the local API port is taken over. All blocking: run them on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace corvane::platform {

// One LISTEN row of /proc/net/tcp or /proc/net/tcp6.
struct ListenRow {
  std::string local_address;  // dotted IPv4 for tcp and v4-mapped tcp6 rows, else the hex text
  std::uint16_t port = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
  bool is_ipv4_loopback() const { return local_address == "127.0.0.1"; }
};
std::vector<ListenRow> parse_proc_net_tcp(std::string_view text, bool ipv6);

// The listening row for the port: the first 127.0.0.1 row of `rows` wins, else the first.
std::optional<ListenRow> pick_listen_row(const std::vector<ListenRow>& rows, std::uint16_t port);

// The family's program names, with and without ".exe", in any ASCII case, and this build's
// "quillory_corvane".
bool is_hub_family_exe(std::string_view path);

enum class OwnerKind : std::uint8_t { kOwnLegacy, kForeignNamed, kUnknown };

struct PortOwnerInfo {
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::optional<std::uint32_t> pid;
  OwnerKind kind = OwnerKind::kUnknown;
  std::optional<std::uint64_t> start_time;  // field 22 of /proc/<pid>/stat, when the exe was read
  // Read whenever the owner's pid is known, also when its exe cannot be read (another user's).
  std::optional<std::uint32_t> uid;  // owner of /proc/<pid>
  std::optional<std::string> comm;   // /proc/<pid>/comm without its line feed
};

// A socket of a process that takes traffic: a TCP listener or a bound UDP socket.
struct ProcessSocket {
  bool udp = false;
  std::string local_address;  // as in ListenRow
  std::uint16_t port = 0;

  bool operator==(const ProcessSocket&) const = default;
};

// The process's TCP listeners and UDP sockets (its descriptors matched against
// /proc/<pid>/net/{tcp,tcp6,udp,udp6}); none when its descriptors cannot be read.
std::optional<std::vector<ProcessSocket>> process_sockets(pid_t pid);

// Who listens on the port; the `unknown` kind when nobody does or the owner cannot be read.
PortOwnerInfo tcp_port_owner(std::uint16_t port);

// The start time (clock ticks since boot) of a process, from /proc/<pid>/stat.
std::optional<std::uint64_t> process_start_time(pid_t pid);

// /proc/<pid>/comm without its line feed; none when it cannot be read.
std::optional<std::string> process_comm(pid_t pid);

// SIGKILLs the process through a pidfd, only when, checked after the pidfd is held, it still
// belongs to our user, has the command name `comm` and started at `start_time`; then waits up to
// `wait_limit_ms` for its end. True when the signal was delivered.
bool kill_own_process(std::uint32_t pid, std::string_view comm, std::uint64_t start_time, int wait_limit_ms);

// Asks an older family program to close: SIGTERM through a pidfd, sent only when the process
// still runs a family executable, belongs to our user and started at `start_time`. True when the
// signal was delivered.
bool close_process_windows(std::uint32_t pid, std::uint64_t start_time);

}  // namespace corvane::platform
