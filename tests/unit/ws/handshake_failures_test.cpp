// Failed handshakes of the local API reach the diagnostics coalesced and never hold up their
// connection: a burst of bad clients costs one submission at once and one counted at the end of the
// interval, and with the journal stuck the server still serves new connections.
#include "core/ws/handshake_failures.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime/notify.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/hub_parts.hpp"
#include "core/ws/ws_server.hpp"
#include "tests/support/eventually.hpp"
#include "tests/unit/ws/ws_server_peers.hpp"

namespace corvane::ws {
namespace {

using namespace std::chrono_literals;

// The submissions a hook saw; the hook itself waits until released (a journal write in progress).
struct HeldSubmissions {
  std::mutex mutex;
  std::vector<records::DiagEvent> events;
  runtime::Notify release;

  std::size_t count() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  HandshakeFailureReports::Submit hook() {
    return [this](records::DiagEvent event) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
      }
      co_await release.notified();
    };
  }
};

TEST(HandshakeFailureReports, ABurstIsOneSubmissionAtOnceAndTheRestOneCountedAtTheIntervalsEnd) {
  HeldSubmissions held;
  runtime::TaskRuntime rt(2, "test-handshake");
  auto reports = std::make_shared<HandshakeFailureReports>(rt.executor(), held.hook(), 200ms);

  reports->record();
  ASSERT_TRUE(testing::eventually([&] { return held.count() == 1; }));
  // While the first write is in progress the rest are only counted.
  for (int i = 0; i < 49; ++i) reports->record();
  held.release.notify_one();
  ASSERT_TRUE(testing::eventually([&] { return held.count() == 2; }));
  held.release.notify_one();
  {
    std::lock_guard lock(held.mutex);
    EXPECT_EQ(held.events[0].error_code.value_or(""), "WS_HANDSHAKE_FAILED");
    EXPECT_EQ(held.events[0].step, "ws");
    EXPECT_EQ(held.events[0].level, "warning");
    EXPECT_EQ(held.events[0].message, "WS 握手失败（请求不符合 WebSocket 升级要求）");
    EXPECT_EQ(held.events[1].error_code.value_or(""), "WS_HANDSHAKE_FAILED");
    EXPECT_EQ(held.events[1].message, "WS 握手失败（请求不符合 WebSocket 升级要求）（共 49 次，合并记录）");
  }

  // Once the interval went by without a failure, the next one is submitted at once again.
  reports->record();
  ASSERT_TRUE(testing::eventually([&] { return held.count() == 3; }));
  held.release.notify_one();
  std::lock_guard lock(held.mutex);
  EXPECT_EQ(held.events[2].message, "WS 握手失败（请求不符合 WebSocket 升级要求）");
}

// Bad clients one after another while the journal write never ends: before, each connection's task
// waited for its diagnostic and the server ran into its connection cap.
TEST(HandshakeFailureReports, AStuckJournalLeavesNoConnectionWaiting) {
  HeldSubmissions held;
  auto state = create_hub_state(config::HubConfig{});
  WsServerOptions options;
  options.port = 0;
  options.connection_cap = 4;
  options.hooks.submit_diagnostic = held.hook();
  testing::ServerRun server(state, std::move(options));
  const std::uint16_t port = server.port();
  ASSERT_NE(port, 0);

  for (int i = 0; i < 12; ++i) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket bad(io);
    bad.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(bad, boost::asio::buffer(std::string("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    boost::system::error_code ec;
    char buffer[512];
    while (!ec) bad.read_some(boost::asio::buffer(buffer), ec);  // the refusal, then the end
  }
  // The failed connections' places come free while the first write still hangs.
  EXPECT_TRUE(testing::eventually([&] {
    try {
      testing::TestClient client(port);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  })) << "the server stays at its connection cap";
  EXPECT_EQ(held.count(), 1u);
  held.release.notify_all();
}

}  // namespace
}  // namespace corvane::ws
