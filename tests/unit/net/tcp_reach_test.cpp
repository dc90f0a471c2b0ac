// The TCP reachability test against real loopback sockets: a listener, a refused port, a listener
// whose accept queue is full (only the time limit ends the attempt) and an IPv6 loopback listener;
// and, in a network namespace of its own, a name server that never answers (the limit must cover
// name resolution too).
#include "core/net/tcp_reach.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "core/base/unique_fd.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/netns_pair.hpp"
#include "tests/support/tcp_printer.hpp"
#include "tests/support/test_support.hpp"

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

// A name server on 127.0.0.1:53 that takes every query and answers none until released, then
// answers each with "no such name". Only for a network namespace of its own.
class StalledNameServer {
 public:
  StalledNameServer() {
    socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!socket_ || ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~StalledNameServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ready() const { return thread_.joinable(); }

  std::size_t queries() {
    std::lock_guard lock(mutex_);
    return queries_.size();
  }
  // A datagram that came twice: the resolver gave up waiting for an answer and asked again.
  bool asked_again() {
    std::lock_guard lock(mutex_);
    return asked_again_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    for (const auto& query : queries_) answer(query);
  }

 private:
  struct Query {
    std::string bytes;
    sockaddr_in from{};
  };

  void serve() {
    while (!stop_) {
      pollfd p{socket_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      Query query;
      char buffer[1500];
      socklen_t len = sizeof query.from;
      const auto n =
          ::recvfrom(socket_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&query.from), &len);
      if (n < 12) continue;
      query.bytes.assign(buffer, static_cast<std::size_t>(n));
      std::lock_guard lock(mutex_);
      for (const auto& seen : queries_) asked_again_ = asked_again_ || seen.bytes == query.bytes;
      if (released_) answer(query);
      queries_.push_back(std::move(query));
    }
  }

  // The header and the question of the query, flagged as a reply with "no such name".
  void answer(const Query& query) {
    std::size_t end = 12;
    while (end < query.bytes.size() && query.bytes[end] != 0) end += 1 + static_cast<unsigned char>(query.bytes[end]);
    end += 1 + 4;  // the root label, type and class
    if (end > query.bytes.size()) return;
    std::string reply = query.bytes.substr(0, end);
    reply[2] = static_cast<char>(0x80 | (reply[2] & 0x79));  // a reply; opcode and recursion wish kept
    reply[3] = static_cast<char>(0x83);                      // recursion available, no such name
    for (int i = 6; i < 12; ++i) reply[i] = 0;               // no answer, authority or extra records
    ::sendto(socket_.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&query.from),
             sizeof query.from);
  }

  UniqueFd socket_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Query> queries_;
  bool asked_again_ = false;
  bool released_ = false;
};

// The name server of a namespace: `ip netns exec` mounts /etc/netns/<name>/resolv.conf over the
// machine's for the commands it runs.
class NamespaceResolvConf {
 public:
  NamespaceResolvConf(const std::string& netns, const std::string& text)
      : folder_(std::filesystem::path("/etc/netns") / netns) {
    std::filesystem::create_directories(folder_);
    testing::write_file(folder_ / "resolv.conf", text);
  }
  ~NamespaceResolvConf() {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

 private:
  std::filesystem::path folder_;
};

TEST(TcpReach, TheLimitCoversANameServerThatNeverAnswers) {
  testing::NetnsPair pair;
  const auto made = pair.create({}, {});
  if (made.unavailable()) GTEST_SKIP() << made.text;
  ASSERT_TRUE(made.ready()) << made.text;
  // One try per name, each waiting the longest the resolver allows.
  const NamespaceResolvConf resolv(pair.a().netns, "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n");
  const auto ran = testing::run_test_inside(pair.a().netns, "TcpReachInNamespace.StalledNameServer");
  ASSERT_EQ(ran.failure, "");
  EXPECT_EQ(ran.result, "ok");
}

TEST(TcpReachInNamespace, StalledNameServer) {
  const auto result_file = testing::netns_result_path();
  if (!result_file) GTEST_SKIP() << "runs only inside the namespace test";
  StalledNameServer server;
  ASSERT_TRUE(server.ready());
  {
    runtime::TaskRuntime runtime(1, "reach-dns");
    EXPECT_FALSE(runtime.block_on(tcp_reachable("printer.stall.test:9100", 300ms)));
    // The limit ended the attempt while the resolver still waited for its first answer.
    const bool asked_again = server.asked_again();
    EXPECT_TRUE(testing::eventually([&] { return server.queries() > 0; })) << "the resolver never asked";
    EXPECT_FALSE(asked_again);
    // Answered, the abandoned lookup ends and the runtime can stop.
    server.release();
  }
  testing::write_file(*result_file, ::testing::Test::HasFailure() ? "failed" : "ok");
}

}  // namespace
}  // namespace corvane::net
