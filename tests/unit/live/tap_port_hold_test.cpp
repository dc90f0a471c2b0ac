// The hold of a live tap's port (tests/support/tap_recorder.hpp) against what takes a port that was
// merely seen free: another test's pick, a server given port 0 and an outgoing connection (the
// ingest's own tries to reach a tap not yet listening, which could meet themselves), in a network
// namespace of the test's own whose ephemeral range is the held port and the one above it; and the
// tap's listener (SO_REUSEADDR, as ffmpeg's) binding beside the hold.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/unique_fd.hpp"
#include "tests/support/tap_recorder.hpp"

namespace corvane {
namespace {

sockaddr_in loopback_at(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

UniqueFd tcp_socket(bool reuse_address) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (reuse_address) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return fd;
}

bool bind_to(const UniqueFd& fd, std::uint16_t port) {
  const sockaddr_in addr = loopback_at(port);
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

std::uint16_t local_port_of(const UniqueFd& fd) {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) return 0;
  return ntohs(addr.sin_port);
}

bool connect_to(const UniqueFd& fd, std::uint16_t port) {
  const sockaddr_in addr = loopback_at(port);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// Runs `body` on a thread moved into a fresh network namespace with its loopback up (the
// namespace is the thread's alone and ends with it); false when this machine cannot make one.
bool in_own_network_namespace(const std::function<void()>& body) {
  bool made = false;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    const UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
    if (::ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) return;
    request.ifr_flags |= IFF_UP;
    if (::ioctl(control.get(), SIOCSIFFLAGS, &request) != 0) return;
    made = true;
    body();
  }).join();
  return made;
}

TEST(TapPortHold, NoPickServerOrConnectionTakesTheHeldPortAndTheTapListensBesideIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace)";
  const bool ran = in_own_network_namespace([] {
    auto held = testing::HeldTapPort::take("hold-test-");
    ASSERT_TRUE(held) << held.error().text;
    const std::uint16_t port = held->port();
    // Automatic ports come from the held one and the one above it only.
    const char* range_file = "/proc/sys/net/ipv4/ip_local_port_range";
    std::ofstream(range_file) << port << ' ' << port + 1 << '\n';
    unsigned low = 0, high = 0;
    std::ifstream(range_file) >> low >> high;
    ASSERT_EQ(low, port);
    ASSERT_EQ(high, port + 1u);

    // Another test's pick sees the port taken.
    EXPECT_FALSE(bind_to(tcp_socket(false), port));
    EXPECT_FALSE(testing::tcp_port_listening(port));

    // Tries to reach the tap before it listens are refused: none is given the tap's own port as
    // its local end (which would connect it to itself and keep the tap from listening).
    for (int i = 0; i < 8; ++i) {
      const UniqueFd early = tcp_socket(false);
      EXPECT_FALSE(connect_to(early, port));
      EXPECT_NE(local_port_of(early), port);
    }
    // Servers given port 0, with SO_REUSEADDR and without, get the other port: each is closed
    // before the next, so that port is free for every one of them.
    for (const bool reuse : {false, true}) {
      for (int i = 0; i < 4; ++i) {
        const UniqueFd server = tcp_socket(reuse);
        ASSERT_TRUE(bind_to(server, 0)) << reuse << ": " << std::strerror(errno);
        EXPECT_EQ(local_port_of(server), port + 1) << reuse;
      }
    }
    // Connections elsewhere, kept open until no automatic port is left: the first takes the other
    // port, and the rest find none, never the held one.
    const UniqueFd elsewhere = tcp_socket(true);
    ASSERT_TRUE(bind_to(elsewhere, static_cast<std::uint16_t>(port + 2)));
    ASSERT_EQ(::listen(elsewhere.get(), 16), 0);
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(tcp_socket(false));
      if (connect_to(clients.back(), static_cast<std::uint16_t>(port + 2))) {
        EXPECT_EQ(local_port_of(clients.back()), port + 1) << i;
      } else {
        EXPECT_EQ(errno, EADDRNOTAVAIL);
        EXPECT_GT(i, 0) << "the first connection found no port: " << std::strerror(errno);
      }
    }

    // The tap's listener binds beside the hold, listens and serves its reader.
    const UniqueFd tap = tcp_socket(true);
    ASSERT_TRUE(bind_to(tap, port)) << std::strerror(errno);
    ASSERT_EQ(::listen(tap.get(), 1), 0) << std::strerror(errno);
    EXPECT_TRUE(testing::tcp_port_listening(port));
    clients.clear();
    const UniqueFd reader = tcp_socket(false);
    ASSERT_TRUE(connect_to(reader, port)) << std::strerror(errno);
    const UniqueFd served(::accept4(tap.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(served);
    ASSERT_EQ(::send(served.get(), "G", 1, MSG_NOSIGNAL), 1);
    char byte = 0;
    EXPECT_EQ(::recv(reader.get(), &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'G');
  });
  if (!ran) GTEST_SKIP() << "no network namespace here";
}

}  // namespace
}  // namespace corvane
