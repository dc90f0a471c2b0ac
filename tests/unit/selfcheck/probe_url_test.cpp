#include <chrono>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/unique_fd.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/selfcheck/selfcheck.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
namespace ts = corvane::testing;
using namespace std::chrono_literals;

namespace {

// A loopback listener; it accepts nothing unless told to answer.
struct Listener {
  Listener() {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  UniqueFd fd;
  int port = 0;
};

}  // namespace

TEST(ProbeUrlReachable, AnyResponseCountsAndNothingElseDoes) {
  ts::ScopedEnv no_proxy("no_proxy", "*");
  ts::ScopedEnv no_proxy_upper("NO_PROXY", "*");
  runtime::TaskRuntime runtime(1, "probe-test");

  // A 401 whose announced body never comes: the head is enough, the body is not waited for.
  Listener answering;
  bool closed_after_head = false;
  std::thread server([&] {
    const int conn = ::accept(answering.fd.get(), nullptr, nullptr);
    ASSERT_GE(conn, 0);
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(request.rfind("GET /rest/v1/ HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_EQ(request.find("uthorization"), std::string::npos) << request;
    const std::string body(100000, 'x');
    const std::string head = "HTTP/1.1 401 Unauthorized\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    EXPECT_EQ(::write(conn, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // A client that stops after the head closes the connection at once; one that waits for the
    // body gets it after a while.
    pollfd ready{conn, POLLIN, 0};
    if (::poll(&ready, 1, 30'000) == 1 && ::read(conn, buffer, sizeof buffer) == 0) {
      closed_after_head = true;
    } else {
      EXPECT_EQ(::write(conn, body.data(), body.size()), static_cast<ssize_t>(body.size()));
      while (::read(conn, buffer, sizeof buffer) > 0) {
      }
    }
    ::close(conn);
  });
  EXPECT_TRUE(runtime.block_on(selfcheck::probe_url_reachable(answering.url("/rest/v1/"), 60s)));
  server.join();
  EXPECT_TRUE(closed_after_head);

  // A closed port.
  const auto closed = ts::free_port();
  EXPECT_FALSE(
      runtime.block_on(selfcheck::probe_url_reachable("http://127.0.0.1:" + std::to_string(closed) + "/", 60s)));

  // A listener that never answers: the limit ends the request.
  Listener silent;
  EXPECT_FALSE(runtime.block_on(selfcheck::probe_url_reachable(silent.url(), 300ms)));

  // Blank and unusable addresses.
  for (const char* url : {"", "   ", " \t\n", "ftp://127.0.0.1/", "not a url"}) {
    EXPECT_FALSE(runtime.block_on(selfcheck::probe_url_reachable(url, 60s))) << url;
  }
}
