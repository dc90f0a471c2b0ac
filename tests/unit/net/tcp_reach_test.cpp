// The TCP reachability test against real loopback sockets: a listener, a refused port, a listener
// whose accept queue is full (only the time limit ends the attempt) and an IPv6 loopback listener.
#include "core/net/tcp_reach.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/base/unique_fd.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/support/tcp_printer.hpp"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;

TEST(TcpReach, TargetParsing) {
  const struct {
    const char* text;
    std::optional<ReachTarget> target;
  } cases[] = {
      {"127.0.0.1:9100", ReachTarget{"127.0.0.1", "9100"}},
      {"printer.local:1", ReachTarget{"printer.local", "1"}},
      {"[::1]:554", ReachTarget{"::1", "554"}},
      {"::1:554", std::nullopt},
      {":554", std::nullopt},
      {"host", std::nullopt},
      {"host:", std::nullopt},
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:12ab", std::nullopt},
      {"host:+80", std::nullopt},
      {"   :80", std::nullopt},
      {"a b:80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_reach_target(c.text), c.target) << c.text;
}

TEST(TcpReach, ListenersRefusalsAndTheLimit) {
  runtime::TaskRuntime runtime(1, "reach-test");
  auto reachable = [&](const std::string& target, std::chrono::milliseconds limit = 30s) {
    return runtime.block_on(tcp_reachable(target, limit));
  };
  testing::FakeTcpPrinter printer;
  EXPECT_TRUE(reachable(printer.address()));
  EXPECT_EQ(printer.received_when_closed(), "");  // closed at once, nothing sent

  testing::RefusingPort refusing;
  EXPECT_FALSE(reachable("127.0.0.1:" + std::to_string(refusing.port())));
  EXPECT_FALSE(reachable("not a target"));

  // Nobody answers: only the (scaled down) limit ends the attempt.
  testing::StalledListener stalled;
  EXPECT_FALSE(reachable("127.0.0.1:" + std::to_string(stalled.port()), 300ms));

  // An IPv6 literal in brackets.
  UniqueFd six(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  if (::bind(six.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_EQ(::listen(six.get(), 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(six.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  EXPECT_TRUE(reachable("[::1]:" + std::to_string(ntohs(addr.sin6_port))));
}

}  // namespace
}  // namespace corvane::net
