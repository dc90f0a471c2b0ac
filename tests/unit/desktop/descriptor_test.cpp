// The hub's descriptors stay its own: the web view's processes start after clients connected, yet
// inherit none of the hub's sockets and files, so a connection the hub ends reads end-of-stream at
// its client.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include "tests/unit/desktop/desktop_session.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// One TCP socket of this network namespace, asked of the kernel's socket diagnostics by its ends:
// 127.0.0.1:`local_port`, and 127.0.0.1:`remote_port` (0 for the listener on `local_port`). The
// answer and its cost are the same however many other sockets the machine has; a busy one may list
// a hundred thousand rows in /proc/net/tcp, and a scan of those per descriptor of the hub outlasts
// the hub's handshake deadline of the very connection looked for.
struct LoopbackTcpSocket {
  std::uint8_t state = 0;   // TCP_LISTEN, TCP_ESTABLISHED, ...
  unsigned long inode = 0;  // 0 while no process holds it (not yet accepted) or none does any more
};
std::optional<LoopbackTcpSocket> loopback_tcp_socket(std::uint16_t local_port, std::uint16_t remote_port) {
  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) throw std::system_error(errno, std::generic_category(), "socket diagnostics");
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(local_port);
  message.request.id.idiag_dport = htons(remote_port);
  message.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  message.request.id.idiag_dst[0] = remote_port == 0 ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    throw std::system_error(errno, std::generic_category(), "socket diagnostics request");
  }
  alignas(nlmsghdr) char reply[8192];
  ssize_t n = 0;
  do {
    n = ::recv(diag.get(), reply, sizeof reply, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw std::system_error(errno, std::generic_category(), "socket diagnostics reply");
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (!NLMSG_OK(header, static_cast<unsigned>(n))) throw std::runtime_error("socket diagnostics: a short reply");
  if (header->nlmsg_type == NLMSG_ERROR && header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
    // No socket of these ends (yet) is an answer; any other error is the test's own.
    const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
    if (error == ENOENT) return std::nullopt;
    throw std::system_error(error, std::generic_category(), "socket diagnostics");
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    throw std::runtime_error("socket diagnostics: an unknown reply");
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // Without a connection of these ends the kernel answers with the port's listener.
  if (found->id.idiag_dport != htons(remote_port)) return std::nullopt;
  return LoopbackTcpSocket{found->idiag_state, found->idiag_inode};
}

std::string socket_name(unsigned long inode) { return "socket:[" + std::to_string(inode) + "]"; }

// Every descriptor of the process, number and target, from /proc.
std::map<int, std::string> descriptors(pid_t pid) {
  std::map<int, std::string> out;
  const fs::path folder = fs::path("/proc") / std::to_string(pid) / "fd";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::error_code link_error;
    const fs::path target = fs::read_symlink(entry.path(), link_error);
    if (!link_error) out[std::stoi(entry.path().filename().string())] = target.string();
  }
  return out;
}

// Every process below `root`, from the parent links in /proc.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    children.emplace(parent, std::stoi(name));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> open{root};
  while (!open.empty()) {
    const pid_t pid = open.back();
    open.pop_back();
    for (auto [it, end] = children.equal_range(pid); it != end; ++it) {
      out.push_back(it->second);
      open.push_back(it->second);
    }
  }
  return out;
}

std::string command_name(pid_t pid) {
  std::string name = read_file(fs::path("/proc") / std::to_string(pid) / "comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Reads until the peer's end of stream (or a reset); false when `limit` passed first.
bool reads_end_of_stream(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == ECONNRESET;
  }
}

void send_text(int fd, std::string_view text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(Desktop, TheWebViewsProcessesHoldNoHubDescriptorAndClosedConnectionsEnd) {
  DesktopSession session;
  // GTK reads its settings file before the window and its web view exist: a FIFO there holds the
  // program after its local API is up, until the connections below are in the hub's hands.
  const fs::path gtk_folder = session.dir() / "xdg" / "gtk-3.0";
  fs::create_directories(gtk_folder);
  const fs::path gate = gtk_folder / "settings.ini";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0) << std::strerror(errno);

  platform::Child program = session.start({});
  const pid_t hub = program.pid();
  UniqueFd silent;  // ended by the hub's handshake deadline
  ASSERT_TRUE(wait_until([&] { return static_cast<bool>(silent = connect_to(session.port())); }))
      << session.file("stderr.txt");
  UniqueFd refused = connect_to(session.port());  // half a request now, a refused one later
  ASSERT_TRUE(refused);
  send_text(refused.get(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  const auto hub_holds = [&](const std::string& name) {
    const auto held = descriptors(hub);
    return std::any_of(held.begin(), held.end(), [&](const auto& d) { return d.second == name; });
  };
  // The hub's ends of the two connections, once it has accepted them.
  std::vector<std::string> connections;
  for (int fd : {silent.get(), refused.get()}) {
    std::string name;
    ASSERT_TRUE(wait_until([&] {
      const auto socket = loopback_tcp_socket(session.port(), local_port(fd));
      if (!socket || socket->state != TCP_ESTABLISHED || socket->inode == 0) return false;
      name = socket_name(socket->inode);
      return hub_holds(name);
    })) << "the hub did not take the connection";
    connections.push_back(name);
  }
  const auto listener = loopback_tcp_socket(session.port(), 0);
  ASSERT_TRUE(listener && listener->state == TCP_LISTEN && hub_holds(socket_name(listener->inode)))
      << "the hub holds no listener on its port";

  // Open the gate: the writer's open waits for GTK's; the FIFO is then replaced by a plain file for
  // whatever reads it later (the web process), and closing the writer ends GTK's read.
  UniqueFd writer;
  ASSERT_TRUE(wait_until([&] {
    writer = UniqueFd(::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return static_cast<bool>(writer);
  })) << "GTK never opened its settings file";
  write_file(gtk_folder / "settings.tmp", "");
  fs::rename(gtk_folder / "settings.tmp", gate);
  writer.reset();

  // The web view's processes started while the connections were open.
  ASSERT_TRUE(wait_until([&] {
    std::set<std::string> names;
    for (pid_t child : descendants(hub)) names.insert(command_name(child));
    return names.contains("WebKitWebProces") && names.contains("WebKitNetworkPr");
  })) << session.file("stderr.txt");

  // Checked as soon as the children exist, well within the hub's handshake deadline of the two
  // connections. No child holds one of the hub's TCP sockets or a file of its folders that the hub holds (the
  // web view's own data under the configuration folder is its business).
  std::set<std::string> held;
  const std::string tcp_table = read_file("/proc/net/tcp") + read_file("/proc/net/tcp6");
  const std::vector<std::string> hub_folders = {(session.dir() / "appdata").string() + "/",
                                                (session.dir() / ".quillory-hub").string() + "/",
                                                (session.dir() / "run").string() + "/"};
  const std::vector<std::string> known = {socket_name(listener->inode), connections[0], connections[1]};
  for (const auto& [fd, target] : descriptors(hub)) {
    if (target.starts_with("socket:[")) {
      if (std::find(known.begin(), known.end(), target) == known.end() &&
          tcp_table.find(" " + target.substr(8, target.size() - 9) + " ") == std::string::npos) {
        continue;
      }
      held.insert(target);
    } else if (std::any_of(hub_folders.begin(), hub_folders.end(),
                           [&](const auto& f) { return target.starts_with(f); })) {
      held.insert(target);
    }
  }
  for (const std::string& socket : known) {
    EXPECT_TRUE(held.contains(socket)) << "the hub no longer held " << socket << " when its children were checked";
  }
  for (pid_t child : descendants(hub)) {
    for (const auto& [fd, target] : descriptors(child)) {
      EXPECT_TRUE(fd <= 2 || !held.contains(target))
          << command_name(child) << " (pid " << child << ") holds the hub's " << target << " as descriptor " << fd;
    }
  }

  ASSERT_TRUE(wait_until([&] { return session.visible_window().has_value(); })) << session.file("stderr.txt");

  // A refused handshake: the hub answers and ends the connection, which its client sees end.
  send_text(refused.get(), "\r\n");
  EXPECT_TRUE(reads_end_of_stream(refused.get(), 60s)) << "the refused connection stayed open";
  // The silent one ends at the hub's handshake deadline or at its deadline for a first complete
  // request: both are 30 s from the accept, and either may fire first.
  EXPECT_TRUE(reads_end_of_stream(silent.get(), 120s)) << "the timed-out connection stayed open";
  EXPECT_TRUE(wait_until([&] {
    const std::string log = session.hub_log();
    return log.find("The socket was closed due to a timeout") != std::string::npos ||
           log.find("WS 连接在期限内未发出完整请求，已关闭") != std::string::npos;
  })) << session.hub_log();
  EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace corvane::testing
