// The long-lived WebSocket client over ws and wss against the fake cloud's scripted relay peer:
// text and binary frames both ways, pings handed to the reader on request, the peer's close code,
// a close frame without a code, the per-connection message cap, the ending told after a failed
// send, and the time limits of a connect and of a send.
#include "core/net/websocket_client.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/run_on.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
using nlohmann::json;
using testing::FakeCloud;
using Kind = WebSocketClient::MessageKind;

class WebSocketClientTest : public ::testing::Test {
 protected:
  WebSocketClient::Target relay(bool tls, std::string token, std::size_t cap = 64 * 1024 * 1024) const {
    return {"127.0.0.1", static_cast<std::uint16_t>(cloud_.service_port()), "/relay?token=" + token, cap, tls};
  }
  std::unique_ptr<WebSocketClient> connect(WebSocketClient::Target target) {
    auto connected = runtime_.block_on(WebSocketClient::connect_to(std::move(target), 30s));
    EXPECT_TRUE(connected.client) << connected.error;
    return std::move(connected.client);
  }
  WebSocketClient::Message next(WebSocketClient& ws) { return runtime_.block_on(ws.next_message()); }

  FakeCloud cloud_;
  runtime::TaskRuntime runtime_{2};
};

TEST_F(WebSocketClientTest, FramesBothWaysAndThePeersCloseCodeOverWsAndWss) {
  cloud_.set_relay_viewer("t1", json::array({{{"send_text", "hello"}},
                                             {{"send_binary", "AAEC"}},  // 00 01 02
                                             {{"ping", "p"}},
                                             {{"wait_for", "bye"}},
                                             {{"close", 4000}, {"reason", "done"}}}));
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    auto ws = connect(relay(tls, "t1"));
    ASSERT_TRUE(ws);
    auto m = next(*ws);
    EXPECT_EQ(m.kind, Kind::text);
    EXPECT_EQ(m.data, "hello");
    m = next(*ws);
    EXPECT_EQ(m.kind, Kind::binary);
    EXPECT_EQ(m.data, std::string("\x00\x01\x02", 3));
    ASSERT_TRUE(runtime_.block_on(ws->send_binary(std::string(300'000, 'x'), 30s)));
    ASSERT_TRUE(runtime_.block_on(ws->send_text(R"({"type":"bye"})", 30s)));
    m = next(*ws);  // the ping was answered below the client, never queued
    EXPECT_EQ(m.kind, Kind::ended);
    EXPECT_TRUE(m.close_received);
    EXPECT_EQ(m.close_code, 4000);
    EXPECT_EQ(next(*ws).kind, Kind::ended);  // the ending repeats
  }
  const json conns = cloud_.relay_connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0]["tls"], false);
  EXPECT_EQ(conns[1]["tls"], true);
  for (const json& c : conns) EXPECT_EQ(c["bytes"], 300'000);
  const json frames = cloud_.log({{"kind", "relay"}, {"opcode", "text"}});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["text"], R"({"type":"bye"})");
}

TEST_F(WebSocketClientTest, AWaitCutByATimerNeverLosesAMessage) {
  // Waits raced against short timers while messages keep coming, on a strand as such a task must be:
  // a wait that takes a message just as its timer wins leaves the message for the next wait, so every
  // number arrives once, in order.
  constexpr int kMessages = 2500;
  json script = json::array();
  for (int i = 0; i < kMessages; ++i) {
    script.push_back({{"send_text", std::to_string(i)}});
    if (i % 3 != 2) script.push_back({{"wait_ms", i % 2}});
  }
  script.push_back({{"close", 1000}});
  cloud_.set_relay_viewer("race", script);
  auto ws = connect(relay(false, "race"));
  ASSERT_TRUE(ws);
  const auto received =
      runtime_.block_on(runtime::on_own_strand([](WebSocketClient& ws) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> texts;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int round = 0;; ++round) {
          timer.expires_after(std::chrono::microseconds(round % 4 * 150));
          auto first = co_await (ws.next_message() || timer.async_wait(asio::use_awaitable));
          if (first.index() == 1) continue;
          const auto message = std::get<0>(std::move(first));
          if (message.kind != Kind::text) break;
          texts.push_back(message.data);
        }
        co_return texts;
      }(*ws)));
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(received[i], std::to_string(i)) << "message " << i;
}

TEST_F(WebSocketClientTest, PingsReachTheReaderWhenAskedFor) {
  cloud_.set_relay_viewer(
      "t3", json::array({{{"send_text", "a"}}, {{"ping", "p1"}}, {{"send_text", "b"}}, {{"wait_for", "bye"}}}));
  auto target = relay(false, "t3");
  target.control_frames = true;
  auto ws = connect(target);
  ASSERT_TRUE(ws);
  auto m = next(*ws);
  EXPECT_EQ(m.kind, Kind::text);
  m = next(*ws);
  EXPECT_EQ(m.kind, Kind::control);
  EXPECT_EQ(m.data, "p1");
  m = next(*ws);
  EXPECT_EQ(m.kind, Kind::text);
  EXPECT_EQ(m.data, "b");
  // Still answered below the client: the connection goes on.
  ASSERT_TRUE(runtime_.block_on(ws->send_text(R"({"type":"bye"})", 30s)));
  EXPECT_EQ(cloud_.wait_log({{"kind", "relay_step"}, {"step", "wait_for"}}, 1, 30s).size(), 1u);
}

TEST_F(WebSocketClientTest, CloseWithoutACodeSendsAnEmptyCloseFrame) {
  cloud_.set_relay_viewer("t2", json::array());
  for (const auto& [code, logged] : {std::pair{std::optional<std::uint16_t>{}, json(nullptr)},
                                     std::pair{std::optional<std::uint16_t>{1000}, json(1000)}}) {
    cloud_.clear_log();
    auto ws = connect(relay(false, "t2"));
    ASSERT_TRUE(ws);
    EXPECT_TRUE(runtime_.block_on(ws->close(code, 30s)));
    const json closes = cloud_.wait_log({{"kind", "relay_close"}}, 1, 30s);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]["code"], logged);
    EXPECT_EQ(closes[0]["by"], "client");
  }
}

TEST_F(WebSocketClientTest, PeerEndsAreTold) {
  // A drop without a close frame, and a close frame without a code.
  cloud_.set_relay_viewer("drop", json::array({{{"drop", nullptr}}}));
  cloud_.set_relay_viewer("bare", json::array({{{"close", nullptr}}}));
  auto dropped = connect(relay(true, "drop"));
  ASSERT_TRUE(dropped);
  auto m = next(*dropped);
  EXPECT_TRUE(m.kind == Kind::ended || m.kind == Kind::error);
  EXPECT_FALSE(m.close_received);
  auto bare = connect(relay(false, "bare"));
  ASSERT_TRUE(bare);
  m = next(*bare);
  EXPECT_EQ(m.kind, Kind::ended);
  EXPECT_TRUE(m.close_received);
  EXPECT_EQ(m.close_code, std::nullopt);
}

TEST_F(WebSocketClientTest, MessagesOverTheConnectionsCapAreAReadError) {
  cloud_.set_relay_viewer("big", json::array({{{"send_binary", std::string(2000, 'A')}}}));  // 1500 bytes
  auto ws = connect(relay(false, "big", 1024));
  ASSERT_TRUE(ws);
  EXPECT_EQ(next(*ws).kind, Kind::error);
  auto roomy = connect(relay(false, "big", 1500));
  ASSERT_TRUE(roomy);
  const auto m = next(*roomy);
  EXPECT_EQ(m.kind, Kind::binary);
  EXPECT_EQ(m.data.size(), 1500u);
}

TEST_F(WebSocketClientTest, ASendThatCannotFinishFailsAtItsLimit) {
  // The peer stops reading: once the socket buffers are full, a send waits until its limit.
  cloud_.set_relay_viewer("stuck", json::array({{{"pause_reading", nullptr}}, {{"wait_release", nullptr}}}));
  auto ws = connect(relay(false, "stuck"));
  ASSERT_TRUE(ws);
  cloud_.wait_log({{"kind", "relay_step"}, {"step", "pause_reading"}});
  const std::string chunk(1024 * 1024, 'z');
  Status sent = ok();
  for (int i = 0; i < 512 && sent; ++i) sent = runtime_.block_on(ws->send_binary(chunk, 2s));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text, "send timed out");
  // The connection is cut: the next send fails at once.
  EXPECT_FALSE(runtime_.block_on(ws->send_text("x", 30s)));
  cloud_.release_relay("stuck");
}

TEST_F(WebSocketClientTest, AfterAFailedSendTheConnectionsEndingIsTold) {
  // The peer cuts the connection while the hub is sending: whichever way the send fails (a reset,
  // or cancelled by the reader's end), the ending follows. A quiet connection has none to tell.
  cloud_.set_relay_viewer("cut", json::array({{{"wait_bytes", 1}}, {{"drop", nullptr}}}));
  cloud_.set_relay_viewer("quiet", json::array({{{"wait_release", nullptr}}}));
  auto ws = connect(relay(true, "cut"));
  ASSERT_TRUE(ws);
  const std::string chunk(1024 * 1024, 'z');
  Status sent = ok();
  for (int i = 0; i < 512 && sent; ++i) sent = runtime_.block_on(ws->send_binary(chunk));
  ASSERT_FALSE(sent);
  const auto ending = runtime_.block_on(ws->end_within(30s));
  ASSERT_TRUE(ending);
  EXPECT_TRUE(ending->kind == Kind::ended || ending->kind == Kind::error);

  auto quiet = connect(relay(true, "quiet"));
  ASSERT_TRUE(quiet);
  EXPECT_EQ(runtime_.block_on(quiet->end_within(200ms)), std::nullopt);
  cloud_.release_relay("quiet");
}

TEST_F(WebSocketClientTest, ConnectFailuresAndItsTimeLimit) {
  cloud_.add_route({{"method", "GET"}, {"path", "/hang"}, {"responses", json::array({{{"stall", true}}})}});
  WebSocketClient::Target hang{"127.0.0.1", static_cast<std::uint16_t>(cloud_.service_port()), "/hang", 1024, false};
  auto connected = runtime_.block_on(WebSocketClient::connect_to(hang, 1s));
  EXPECT_FALSE(connected.client);
  EXPECT_EQ(connected.failure, WebSocketClient::ConnectFailure::timeout);
  cloud_.release_stalls();

  WebSocketClient::Target closed{"127.0.0.1", testing::free_port(), "/relay?token=x", 1024, false};
  connected = runtime_.block_on(WebSocketClient::connect_to(closed, 30s));
  EXPECT_EQ(connected.failure, WebSocketClient::ConnectFailure::refused);

  // wss against the untrusted certificate: the handshake refuses it.
  WebSocketClient::Target untrusted{"127.0.0.1", static_cast<std::uint16_t>(cloud_.untrusted_port()), "/relay?token=x"};
  connected = runtime_.block_on(WebSocketClient::connect_to(untrusted, 30s));
  EXPECT_EQ(connected.failure, WebSocketClient::ConnectFailure::other);
  EXPECT_FALSE(connected.error.empty());
}

}  // namespace
}  // namespace corvane::net
