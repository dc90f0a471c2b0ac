/*
 * Reads sockets and process details out of /proc, and signals a process only after checking its
 * identity. A port lookup chains three steps: the TCP tables give the listening row, the row's
 * inode leads to a pid through the fd links, and the pid leads to user, command name, program path
 * and start time. process_sockets makes the same join from the other end, starting at one pid. The
 * start time matters to both signalling calls, since a pid alone may have been reused since the
 * lookup.
 */
#include "core/platform/port_owner.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/base/atomic_file.hpp"
#include "core/base/text.hpp"
#include "core/base/unique_fd.hpp"
#include "core/logging/redaction.hpp"

namespace corvane::platform {

namespace {

// The whole text must be hex digits: "1F90" gives 8080, while an empty string, a trailing
// character or a value past 64 bits gives none.
std::optional<std::uint64_t> parse_hex(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_dec(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The kernel prints each 32-bit word of the address in host (little-endian) order.
std::string ipv4_text(std::uint32_t word) {
  // Lowest byte first: the table's 0100007F has 7F in its lowest byte and prints as 127.0.0.1.
  return fmt::format("{}.{}.{}.{}", word & 0xff, (word >> 8) & 0xff, (word >> 16) & 0xff, (word >> 24) & 0xff);
}

std::string address_text(std::string_view hex, bool ipv6) {
  if (!ipv6) {
    if (auto word = hex.size() == 8 ? parse_hex(hex) : std::nullopt)
      return ipv4_text(static_cast<std::uint32_t>(*word));
    return std::string(hex);
  }
  // ::ffff:a.b.c.d is the words 0, 0, 0xffff0000, address.
  if (hex.size() == 32 && hex.substr(0, 16) == "0000000000000000" && hex.substr(16, 8) == "FFFF0000") {
    if (auto word = parse_hex(hex.substr(24, 8))) return ipv4_text(static_cast<std::uint32_t>(*word));
  }
  // Other IPv6 addresses stay as the kernel's hex, so ::1 comes out as 24 zeros followed by
  // 01000000.
  return std::string(hex);
}

// A failed read becomes empty text, which parses to no rows, so a system without the IPv6 tables
// simply adds nothing to a lookup.
std::string read_text(const std::string& path) {
  auto text = read_whole_file(path);
  return text ? std::move(*text) : std::string();
}

std::optional<std::string> read_link(const std::string& path) {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  // readlink cuts long targets silently, so a completely filled buffer counts as a failure rather
  // than as a possibly shortened path.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// The pid of a process holding the socket inode; none when no fd we may read refers to it.
std::optional<std::uint32_t> find_socket_owner(std::uint64_t inode) {
  const std::string wanted = fmt::format("socket:[{}]", inode);
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<std::uint32_t> found;
  while (!found) {
    const dirent* entry = ::readdir(proc);
    if (!entry) break;
    const auto pid = parse_dec(entry->d_name);
    if (!pid || *pid == 0 || *pid > UINT32_MAX) continue;
    const std::string fd_dir = fmt::format("/proc/{}/fd", *pid);
    DIR* fds = ::opendir(fd_dir.c_str());
    // A folder that cannot be opened, for instance another user's, is passed over and the search
    // goes on with the next pid.
    if (!fds) continue;
    while (const dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      // Several processes can share one socket after a fork; the first one that readdir yields
      // wins.
      if (read_link(fd_dir + "/" + fd->d_name) == wanted) {
        found = static_cast<std::uint32_t>(*pid);
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

std::optional<std::uint32_t> process_uid(pid_t pid) {
  struct stat st{};
  if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

}  // namespace

namespace {

// The rows of a /proc/net/{tcp,udp}[6] table, each with its state; `keep` picks by state.
template <class Keep>
std::vector<ListenRow> parse_socket_rows(std::string_view text, bool ipv6, Keep keep) {
  std::vector<ListenRow> rows;
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retrnsmt, uid, timeout, inode;
    // Columns are split on whitespace; the tx:rx queues and the timer pair are one word each,
    // which puts the inode tenth. A row with fewer words is skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retrnsmt >> uid >> timeout >> inode))
      continue;
    if (!keep(std::string_view(state))) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    // In 0100007F:1F90 the colon is at index 8, and the 1F90 after it gives port 8080.
    const auto port = parse_hex(std::string_view(local).substr(colon + 1));
    const auto uid_value = parse_dec(uid);
    const auto inode_value = parse_dec(inode);
    // The range check has to come before the 16-bit cast below, which would turn 65536 into port
    // 0.
    if (!port || *port > 65535 || !uid_value || !inode_value) continue;
    ListenRow row;
    row.local_address = address_text(std::string_view(local).substr(0, colon), ipv6);
    row.port = static_cast<std::uint16_t>(*port);
    row.uid = static_cast<std::uint32_t>(*uid_value);
    row.inode = *inode_value;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

std::vector<ListenRow> parse_proc_net_tcp(std::string_view text, bool ipv6) {
  return parse_socket_rows(text, ipv6, [](std::string_view state) { return state == "0A"; });
}

std::optional<std::vector<ProcessSocket>> process_sockets(pid_t pid) {
  const std::string fd_dir = fmt::format("/proc/{}/fd", pid);
  DIR* fds = ::opendir(fd_dir.c_str());
  // None means the fd folder could not be opened; a process without matching sockets gives an
  // empty list instead.
  if (!fds) return std::nullopt;
  std::vector<std::uint64_t> inodes;
  while (const dirent* fd = ::readdir(fds)) {
    if (fd->d_name[0] == '.') continue;
    const auto link = read_link(fd_dir + "/" + fd->d_name);
    if (!link || !link->starts_with("socket:[") || !link->ends_with("]")) continue;
    // For socket:[12345], 14 characters long, this takes 5 characters from index 8: 12345.
    if (const auto inode = parse_dec(std::string_view(*link).substr(8, link->size() - 9))) inodes.push_back(*inode);
  }
  ::closedir(fds);
  std::vector<ProcessSocket> out;
  const auto collect = [&](const char* table, bool ipv6, bool udp) {
    // A connected UDP socket (state 01) hears only its peer; every other bound one is a listener.
    const auto keep = [udp](std::string_view state) { return udp ? state != "01" : state == "0A"; };
    // The table covers the process's whole network namespace, so other processes' rows appear too;
    // the inode match below keeps just this one's.
    for (const ListenRow& row : parse_socket_rows(read_text(fmt::format("/proc/{}/net/{}", pid, table)), ipv6, keep)) {
      if (std::ranges::find(inodes, row.inode) != inodes.end()) out.push_back({udp, row.local_address, row.port});
    }
  };
  collect("tcp", false, false);
  collect("tcp6", true, false);
  collect("udp", false, true);
  collect("udp6", true, true);
  return out;
}

// An IPv4 loopback listener wins wherever it stands in the list; otherwise the first row for the
// port is used, and none when no row has it.
std::optional<ListenRow> pick_listen_row(const std::vector<ListenRow>& rows, std::uint16_t port) {
  std::optional<ListenRow> first;
  for (const ListenRow& row : rows) {
    if (row.port != port) continue;
    if (row.is_ipv4_loopback()) return row;
    if (!first) first = row;
  }
  return first;
}

bool is_hub_family_exe(std::string_view path) {
  const std::string name = text::ascii_lower(logging::last_path_component(path));
  static constexpr std::string_view kNames[] = {
      "corvane",         "corvane.exe",         "quillory corvane", "quillory corvane.exe",
      "tavrin lodestry", "tavrin lodestry.exe", "quessel hub",      "quessel hub.exe",
      "ombrak corvane",  "ombrak corvane.exe",  "quillory_corvane",
  };
  // The whole name must match, so a longer one that merely starts with "corvane" does not count.
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  const std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
  // The command name may hold spaces and parentheses: count fields after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Counting starts at 3 because the pid and the command name lie before the cut; field 22 is the
  // start time in clock ticks since boot.
  for (int index = 3; fields >> field; ++index) {
    if (index == 22) return parse_dec(field);
  }
  return std::nullopt;
}

PortOwnerInfo tcp_port_owner(std::uint16_t port) {
  std::vector<ListenRow> rows = parse_proc_net_tcp(read_text("/proc/net/tcp"), false);
  std::vector<ListenRow> rows6 = parse_proc_net_tcp(read_text("/proc/net/tcp6"), true);
  // IPv4 rows go first, so without a loopback match they are preferred to IPv6 ones.
  rows.insert(rows.end(), rows6.begin(), rows6.end());
  PortOwnerInfo owner;
  const auto row = pick_listen_row(rows, port);
  if (!row) return owner;
  const auto pid = find_socket_owner(row->inode);
  if (!pid) return owner;
  owner.pid = pid;
  owner.uid = process_uid(static_cast<pid_t>(*pid));
  owner.comm = process_comm(static_cast<pid_t>(*pid));
  const auto start_time = process_start_time(static_cast<pid_t>(*pid));
  const auto path = read_link(fmt::format("/proc/{}/exe", *pid));
  // Without a readable exe link the caller still gets pid, user and command name, but path, name,
  // kind and start time keep their defaults.
  if (!path || path->empty()) return owner;
  owner.path = *path;
  owner.name = std::string(logging::last_path_component(*path));
  owner.kind = is_hub_family_exe(*path) ? OwnerKind::kOwnLegacy : OwnerKind::kForeignNamed;
  owner.start_time = start_time;
  return owner;
}

std::optional<std::string> process_comm(pid_t pid) {
  auto text = read_whole_file(fmt::format("/proc/{}/comm", pid));
  if (!text) return std::nullopt;
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return std::move(*text);
}

bool kill_own_process(std::uint32_t pid, std::string_view comm, std::uint64_t start_time, int wait_limit_ms) {
  if (pid == 0) return false;
  const int raw = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (raw < 0) return false;
  const UniqueFd pidfd(raw);
  // Re-checked after the pidfd is held, so the pid cannot be reused between check and signal.
  if (process_uid(static_cast<pid_t>(pid)) != ::getuid()) return false;
  // These comparisons also refuse when a value cannot be read, because an empty optional never
  // equals the expected one.
  if (process_comm(static_cast<pid_t>(pid)) != comm) return false;
  if (process_start_time(static_cast<pid_t>(pid)) != start_time) return false;
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0) return false;
  // The pidfd turns readable once the process has ended and closed its sockets.
  pollfd pfd{pidfd.get(), POLLIN, 0};
  while (::poll(&pfd, 1, wait_limit_ms) < 0 && errno == EINTR) {
  }
  return true;
}

bool close_process_windows(std::uint32_t pid, std::uint64_t start_time) {
  if (pid == 0) return false;
  const int raw = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (raw < 0) return false;
  const UniqueFd pidfd(raw);
  // Re-checked after the pidfd is held, so the pid cannot be reused between check and signal.
  const auto exe = read_link(fmt::format("/proc/{}/exe", pid));
  // The program name is checked here instead of comm, which limits the request to the names listed
  // in is_hub_family_exe.
  if (!exe || !is_hub_family_exe(*exe)) return false;
  if (process_uid(static_cast<pid_t>(pid)) != ::getuid()) return false;
  if (process_start_time(static_cast<pid_t>(pid)) != start_time) return false;
  // SIGTERM can be handled by the target, so it may close down in its own way; the call returns
  // without waiting for that.
  return ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0) == 0;
}

}  // namespace corvane::platform
