// The TLS WebSocket client against a loopback TLS peer: trust store and host name checks, the
// server name sent, the 64 MiB message cap, and a wait for the next message that is cancelled
// while a frame is only half there.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/net/websocket_client.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/net/test_pki.hpp"

namespace corvane::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::CertPair;
using testing::pki;
using testing::ScopedEnv;
using testing::ServerProcess;
using Kind = WebSocketClient::MessageKind;

class WebSocketTlsTest : public ::testing::Test {
 protected:
  static std::unique_ptr<ServerProcess> peer(const CertPair& cert) {
    return std::make_unique<ServerProcess>(
        std::vector<std::string>{testing::kPython, (testing::fakes_dir() / "ws_peer.py").string(), "command", "--cert",
                                 cert.cert.string(), "--key", cert.key.string(), "--stdin-lifetime"});
  }
  WebSocketClient::Connected connect(const std::string& host, int port) {
    return runtime_.block_on(
        WebSocketClient::connect_tls(WebSocketClient::TlsTarget{host, static_cast<std::uint16_t>(port), "/"}, 30s));
  }
  bool send(WebSocketClient& ws, std::string text) {
    return runtime_.block_on(ws.send_text(std::move(text))).has_value();
  }
  WebSocketClient::Message next(WebSocketClient& ws) { return runtime_.block_on(ws.next_message()); }
  // The next message when one is complete within `limit`; none when the wait is cut first.
  std::optional<WebSocketClient::Message> next_within(WebSocketClient& ws, std::chrono::milliseconds limit) {
    return runtime_.block_on(
        [](WebSocketClient& ws,
           std::chrono::milliseconds limit) -> asio::awaitable<std::optional<WebSocketClient::Message>> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          timer.expires_after(limit);
          auto first = co_await (ws.next_message() || timer.async_wait(asio::use_awaitable));
          if (first.index() == 1) co_return std::nullopt;
          co_return std::get<0>(std::move(first));
        }(ws, limit));
  }

  ScopedEnv ca_file_{"SSL_CERT_FILE", nullptr};
  runtime::TaskRuntime runtime_{2};
};

TEST_F(WebSocketTlsTest, ChecksTrustAndNameAndSendsNamesOnly) {
  struct Case {
    const char* what;
    const CertPair* cert;
    const char* host;
    std::optional<std::string> trust;        // SSL_CERT_FILE; none: the system store
    std::optional<std::string> server_name;  // none: the connection must fail
  };
  const std::vector<Case> cases = {
      {"address in the certificate", &pki().server, "127.0.0.1", pki().ca().string(), ""},
      {"name in the certificate", &pki().localhost, "localhost", pki().ca().string(), "localhost"},
      {"address not in a name-only certificate", &pki().localhost, "127.0.0.1", pki().ca().string(), std::nullopt},
      {"certificate for another name", &pki().wrong_name, "127.0.0.1", pki().ca().string(), std::nullopt},
      {"CA not trusted", &pki().rogue, "127.0.0.1", pki().ca().string(), std::nullopt},
      {"test CA not in the system store", &pki().server, "127.0.0.1", std::nullopt, std::nullopt},
      {"store changed back: read again for the next connection", &pki().server, "127.0.0.1", pki().ca().string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv trust("SSL_CERT_FILE", c.trust ? c.trust->c_str() : nullptr);
    auto server = peer(*c.cert);
    auto connected = connect(c.host, server->port());
    if (!c.server_name) {
      EXPECT_FALSE(connected.client);
      EXPECT_EQ(connected.failure, WebSocketClient::ConnectFailure::other);
      EXPECT_FALSE(connected.error.empty());
      continue;
    }
    ASSERT_TRUE(connected.client) << connected.error;
    ASSERT_TRUE(send(*connected.client, "sni"));
    const auto reply = next(*connected.client);
    EXPECT_EQ(reply.kind, Kind::text);
    EXPECT_EQ(reply.data, *c.server_name);
  }
}

TEST_F(WebSocketTlsTest, MessagesUpTo64MiBArriveLargerOnesEndTheConnection) {
  ScopedEnv trust("SSL_CERT_FILE", pki().ca().c_str());
  auto server = peer(pki().server);
  auto connected = connect("127.0.0.1", server->port());
  ASSERT_TRUE(connected.client) << connected.error;
  auto& ws = *connected.client;
  constexpr std::size_t kCap = 64u * 1024 * 1024;
  ASSERT_TRUE(send(ws, "binary " + std::to_string(kCap)));
  const auto full = next(ws);
  ASSERT_EQ(full.kind, Kind::binary) << full.error;
  ASSERT_EQ(full.data.size(), kCap);
  for (std::size_t i : {std::size_t{0}, std::size_t{250}, std::size_t{251}, kCap / 2 + 7, kCap - 1}) {
    EXPECT_EQ(static_cast<unsigned char>(full.data[i]), i % 251) << i;
  }
  ASSERT_TRUE(send(ws, "binary " + std::to_string(kCap + 1)));
  const auto over = next(ws);
  EXPECT_EQ(over.kind, Kind::error);
  EXPECT_FALSE(over.error.empty());
  // The ending is kept for every later call.
  EXPECT_EQ(next(ws).kind, Kind::error);
}

TEST_F(WebSocketTlsTest, CancelledWaitsLeaveAHalfReadFrameWhole) {
  ScopedEnv trust("SSL_CERT_FILE", pki().ca().c_str());
  auto server = peer(pki().server);
  auto connected = connect("127.0.0.1", server->port());
  ASSERT_TRUE(connected.client) << connected.error;
  auto& ws = *connected.client;
  constexpr std::size_t kSize = 1024 * 1024;
  // The peer sends the first half of one frame and holds the rest until our next message, so no
  // wait can end with the message: each is cut by its timer while the frame is half read.
  ASSERT_TRUE(send(ws, "split " + std::to_string(kSize)));
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(next_within(ws, 5ms)) << i;
  }
  ASSERT_TRUE(send(ws, "go"));
  const auto message = next(ws);
  ASSERT_EQ(message.kind, Kind::text) << message.error;
  EXPECT_EQ(message.data, std::string(kSize, 'x'));
  // The connection still works afterwards.
  ASSERT_TRUE(send(ws, "sni"));
  const auto reply = next(ws);
  EXPECT_EQ(reply.kind, Kind::text);
  EXPECT_EQ(reply.data, "");
}

}  // namespace
}  // namespace corvane::net
