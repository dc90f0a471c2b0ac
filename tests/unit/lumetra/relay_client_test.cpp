// Which relay addresses an attempt may connect to, and the retries of connect_relay against a
// closed port and the fake cloud's relay.
#include "core/lumetra/sessions/relay_client.hpp"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/task_runtime.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::lumetra {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(RelayTarget, AddressesThatMayCarryTheToken) {
  struct Accepted {
    const char* url;
    bool tls;
    // Expected without the brackets of an IPv6 literal: [::1] in the URL becomes ::1.
    const char* host;
    // Without a port in the URL the scheme decides: 443 for wss, 80 for ws.
    std::uint16_t port;
    // Path and query stay together and unchanged, including a base path before /relay.
    const char* target;
  };
  const Accepted accepted[] = {
      {"wss://relay.example/relay?token=t1", true, "relay.example", 443, "/relay?token=t1"},
      {"wss://relay.example:8443/base/relay?token=t-1_x", true, "relay.example", 8443, "/base/relay?token=t-1_x"},
      {"ws://127.0.0.1:9000/relay?token=t", false, "127.0.0.1", 9000, "/relay?token=t"},
      {"ws://127.8.9.10/relay?token=t", false, "127.8.9.10", 80, "/relay?token=t"},
      {"ws://localhost:81/relay?token=t", false, "localhost", 81, "/relay?token=t"},
      {"ws://[::1]:82/relay?token=t", false, "::1", 82, "/relay?token=t"},
  };
  for (const Accepted& c : accepted) {
    const auto target = relay_target(c.url);
    ASSERT_TRUE(target) << c.url << ": " << target.error().text;
    EXPECT_EQ(target->tls, c.tls) << c.url;
    EXPECT_EQ(target->host, c.host) << c.url;
    EXPECT_EQ(target->port, c.port) << c.url;
    EXPECT_EQ(target->target, c.target) << c.url;
    EXPECT_EQ(target->max_message_bytes, kRelayMessageCap);
  }
  // 127.0.0.1.example is a host name that merely begins like a loopback address, so a prefix test
  // would not do. A token is unusable when empty or when it holds &, #, a space or a control
  // character, and a path other than the relay's ends in the same text. None of the expected texts
  // repeats the token or the user information.
  const struct {
    const char* url;
    const char* error;
  } refused[] = {
      {"ws://relay.example/relay?token=t", "relay URL refused: ws:// is only for this computer, use wss://"},
      {"ws://10.0.0.1/relay?token=t", "relay URL refused: ws:// is only for this computer, use wss://"},
      {"ws://127.0.0.1.example/relay?token=t", "relay URL refused: ws:// is only for this computer, use wss://"},
      {"wss://user:pw@relay.example/relay?token=t", "relay URL refused: user information in the URL"},
      {"https://relay.example/relay?token=t", "relay URL refused: scheme https"},
      {"wss://relay.example/relay?token=", "relay token unusable"},
      {"wss://relay.example/relay?token=a&b=c", "relay token unusable"},
      {"wss://relay.example/relay?token=a#b", "relay token unusable"},
      {"wss://relay.example/relay?token=a\x01", "relay token unusable"},
      {"wss://relay.example/relay?token=a b", "relay token unusable"},
      {"wss://relay.example/other?token=t", "relay token unusable"},
  };
  for (const auto& c : refused) {
    const auto target = relay_target(c.url);
    ASSERT_FALSE(target) << c.url;
    EXPECT_EQ(target.error().text, c.error) << c.url;
  }
}

// Nothing is expected to listen on the port from free_port(), so each attempt is refused at once
// and the time measured is nearly all pauses.
TEST(ConnectRelay, ThreeAttemptsWithPausesThenTheLastError) {
  runtime::TaskRuntime rt{2};
  RelayConnectTiming timing;
  timing.retry_pause = 300ms;
  const auto started = std::chrono::steady_clock::now();
  auto result =
      rt.block_on(connect_relay(fmt::format("ws://127.0.0.1:{}/relay?token=secret", testing::free_port()), timing));
  // Three attempts have two pauses between them, 600 ms in all. This is a lower bound alone, so a
  // slow machine cannot fail it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * 300ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "连接远程中转失败：Connection refused");

  // A refused address makes no connection and keeps its own text.
  result = rt.block_on(connect_relay("ws://relay.example/relay?token=secret", timing));
  ASSERT_FALSE(result);
  // Both kinds of failure share the same prefix; what follows is the text from relay_target here
  // and the system's connect error above.
  EXPECT_EQ(result.error().text, "连接远程中转失败：relay URL refused: ws:// is only for this computer, use wss://");
}

TEST(ConnectRelay, ConnectsOverTlsWithTheTokenAsGiven) {
  testing::FakeCloud cloud;
  // Registers tok-1 along with the frame its viewer sends. The known flag checked at the end is
  // the sign that the token reached the relay unaltered.
  cloud.set_relay_viewer("tok-1", nlohmann::json::array({{{"send_json", {{"type", "peer_joined"}}}}}));
  runtime::TaskRuntime rt{2};
  auto relay = rt.block_on(connect_relay(fmt::format("wss://127.0.0.1:{}/relay?token=tok-1", cloud.service_port())));
  ASSERT_TRUE(relay) << relay.error().text;
  // The scripted frame must arrive as text, byte for byte, as the first message read.
  const auto m = rt.block_on((*relay)->next_message());
  EXPECT_EQ(m.kind, net::WebSocketClient::MessageKind::text);
  EXPECT_EQ(m.data, R"({"type":"peer_joined"})");
  const auto opened = cloud.log({{"kind", "relay_open"}});
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["known"], true);
  EXPECT_EQ(opened[0]["tls"], true);
}

}  // namespace
}  // namespace corvane::lumetra
