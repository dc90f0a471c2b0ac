// Connections of the local API server over real loopback sockets: request order, events and who
// gets them, frames that get no reply, the Origin header, failed handshakes and what an ended
// connection gives back.
#include "core/ws/ws_connection.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ws/device_registries.hpp"
#include "core/ws/dispatcher.hpp"
#include "core/ws/event_bus.hpp"
#include "core/ws/hub_parts.hpp"
#include "core/ws/tokens.hpp"
#include "core/ws/ws_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/devices/scale_engine_support.hpp"
#include "tests/unit/ws/ws_server_peers.hpp"

using namespace corvane;
using namespace corvane::ws;
using namespace std::chrono_literals;
using corvane::testing::eventually;
using corvane::testing::LogCapture;
using corvane::testing::ScopedEnv;
using corvane::testing::ServerRun;
using corvane::testing::TempDir;
using corvane::testing::TestClient;
using ::testing::HasSubstr;

namespace {

constexpr std::string_view kConnectionSalt = "0123456789abcdef0123456789abcdef";

// What the server's hooks were called with. They run on the server's side while the test thread
// reads, so both lock the mutex.
struct Recorded {
  std::mutex mutex;
  std::vector<records::DiagEvent> diagnostics;
  std::vector<std::string> stopped_sessions;
};

// Malformed text gives a discarded value instead of a parse exception.
nlohmann::json parse_frame(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

class WsConnectionTest : public ::testing::Test {
 protected:
  // Handlers are registered before the server starts, so no connection can arrive while an action
  // is still missing.
  void SetUp() override {
    config::HubConfig config;
    config.hub.token_salt = std::string(kConnectionSalt);
    // The configuration gets the salted digest; the plain token stays in the fixture and travels
    // in the requests.
    config.hub.token_hash = hash_token(kConnectionSalt, token_);
    state_ = create_hub_state(config);
    register_handlers();
    WsServerOptions options;
    // The hook holds its own shared pointer, so the record lives as long as either side needs it.
    // The lock is taken in a coroutine, which is fine as nothing is awaited while it is held.
    options.hooks.submit_diagnostic = [recorded =
                                           recorded_](records::DiagEvent report) -> boost::asio::awaitable<void> {
      std::lock_guard lock(recorded->mutex);
      recorded->diagnostics.push_back(std::move(report));
      co_return;
    };
    options.hooks.stop_playback = [recorded = recorded_](std::string session) -> boost::asio::awaitable<void> {
      std::lock_guard lock(recorded->mutex);
      recorded->stopped_sessions.push_back(std::move(session));
      co_return;
    };
    // Port 0 leaves the choice to the system, so tests can run side by side; the real port is read
    // back from the running server.
    options.port = 0;
    server_ = std::make_unique<ServerRun>(state_, std::move(options));
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }

  void register_handlers() {
    // Token-free: tells what the connection handed the dispatcher.
    ActionHandler who = [](ActionCall& call) -> boost::asio::awaitable<WsReply> {
      // A missing Origin becomes null, so the key is there either way.
      nlohmann::json origin = call.connection.origin ? nlohmann::json(*call.connection.origin) : nlohmann::json();
      co_return ok_reply(call.request.id, {{"origin", origin}, {"peer", call.connection.peer_address}});
    };
    // Returns the connection's id, which a test needs to address an event to that connection.
    ActionHandler quick = [](ActionCall& call) -> boost::asio::awaitable<WsReply> {
      co_return ok_reply(call.request.id, {{"connection", call.connection.id}});
    };
    // Publishes an event while it runs, then takes its time.
    ActionHandler slow = [](ActionCall& call) -> boost::asio::awaitable<WsReply> {
      call.state->events().publish(DeviceStatusChanged{"during", "busy"});
      // Waiting on a timer frees the thread, so a server that ran requests side by side would have
      // the chance to answer the next one first.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 150ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
      co_return ok_reply(call.request.id, nullptr);
    };
    // Leaves on the connection what its end has to give back. Each call appends the device id, so
    // two starts of one stream leave two entries, while the single playback slot is just
    // overwritten.
    ActionHandler stream = [](ActionCall& call) -> boost::asio::awaitable<WsReply> {
      call.connection.scale_stream_ids.push_back(call.request.params->value("device_id", ""));
      call.connection.play_session_slot = "sess-1";
      co_return ok_reply(call.request.id, nullptr);
    };
    ASSERT_TRUE(state_->actions().register_action("hub.pair", who));
    ASSERT_TRUE(state_->actions().register_action("printer.list", quick));
    ASSERT_TRUE(state_->actions().register_action("printer.print", slow));
    ASSERT_TRUE(state_->actions().register_action("scale.stream.start", stream));
  }

  std::string request(std::string_view id, std::string_view action, nlohmann::json params = nullptr) const {
    // The token goes into every request built here; a test that needs an unauthenticated one
    // writes the JSON itself.
    nlohmann::json r = {{"id", id}, {"action", action}, {"token", token_}};
    if (!params.is_null()) r["params"] = params;
    return r.dump();
  }

  // The next message, parsed; a time-out fails the test.
  nlohmann::json next(TestClient& client) {
    // An empty text means the read timed out. EXPECT is used because gtest's ASSERT cannot leave a
    // function that returns a value.
    const std::string text = client.read();
    EXPECT_FALSE(text.empty()) << "no message";
    return parse_frame(text);
  }

  // The device name serves as a label: tests tell events apart by it.
  void publish(std::string device, EventAudience audience) {
    state_->events().publish(DeviceStatusChanged{std::move(device), "online"}, std::move(audience));
  }

  TempDir dir_;
  // Must follow dir_, whose path it takes; being destroyed first, it also restores the variable
  // before the directory goes.
  ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  std::uint16_t port_ = 0;
  std::string token_ = generate_local_token();
  LogCapture log_;
  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
  std::shared_ptr<hub::HubState> state_;
  // Declared last and so destroyed first: the server is gone before the state, the record and the
  // log capture it works with.
  std::unique_ptr<ServerRun> server_;
};

TEST_F(WsConnectionTest, RequestsAreAnsweredInOrderAndEventsWaitForTheReply) {
  TestClient client(port_);
  // The first request with a valid token authenticates the connection; without it the event below
  // would not be delivered.
  client.send(request("auth", "printer.list"));
  EXPECT_EQ(next(client)["id"], "auth");

  // Both are sent without waiting for an answer. The first takes 150 ms and the second none, so
  // handling them side by side would put "quick" in front.
  client.send(request("slow", "printer.print"));
  client.send(request("quick", "printer.list"));
  std::vector<std::string> seen;
  // Three messages are due: two replies and the event published by the slow handler. Replies carry
  // an id at the top level; the event is known by its device name.
  for (int i = 0; i < 3; ++i) {
    const nlohmann::json message = next(client);
    seen.push_back(message.contains("id") ? message["id"].get<std::string>()
                                          : message["data"]["device_id"].get<std::string>());
  }
  ASSERT_EQ(seen.size(), 3u);
  // The event was published before the slow reply existed, yet the reply must come first. Whether
  // the event lands before or after "quick" is left open, so both slow, during, quick and slow,
  // quick, during pass.
  EXPECT_EQ(seen[0], "slow");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "during"), seen.end());
  EXPECT_LT(std::find(seen.begin(), seen.end(), "slow"), std::find(seen.begin(), seen.end(), "quick"));
}

TEST_F(WsConnectionTest, EventsReachOnlyAuthenticatedConnectionsTheyAreFor) {
  TestClient client(port_);
  // hub.info is answered without a token but does not authenticate the connection, so the event
  // published next is not for it.
  client.send(R"({"id":"i","action":"hub.info"})");
  EXPECT_EQ(next(client)["id"], "i");
  publish("before-auth", ToAuthenticated{});

  client.send(request("auth", "printer.list"));
  const nlohmann::json reply = next(client);
  // Had "before-auth" been delivered or kept for later, it would turn up here or in one of the
  // reads below.
  ASSERT_EQ(reply["id"], "auth");
  const ConnectionId id = reply["data"]["connection"].get<ConnectionId>();

  // Absence is proved by order, not by waiting: the two events for others are published first, so
  // if either got through it would be read in place of "mine".
  publish("other-connection", ToConnection{id + 1000});
  publish("unheld-stream", ToStreamHolders{"scale-x"});
  publish("mine", ToConnection{id});
  publish("everyone", ToAuthenticated{});
  EXPECT_EQ(next(client)["data"]["device_id"], "mine");
  EXPECT_EQ(next(client)["data"]["device_id"], "everyone");

  // The handler adds scale-x to the connection's streams, which makes it a holder; the same
  // audience reached nobody a moment ago.
  client.send(request("s", "scale.stream.start", {{"device_id", "scale-x"}}));
  EXPECT_EQ(next(client)["id"], "s");
  publish("unheld-stream", ToStreamHolders{"scale-y"});
  publish("held-stream", ToStreamHolders{"scale-x"});
  EXPECT_EQ(next(client)["data"]["device_id"], "held-stream");
}

TEST_F(WsConnectionTest, BinaryAndPingGetNoReplyAndOriginReachesTheDispatcher) {
  TestClient client(port_, "https://shop.example");
  // The explicit length keeps the string at exactly two bytes.
  client.send_binary(std::string("\x01\x02", 2));
  client.ping();
  client.send(R"({"id":"w","action":"hub.pair"})");
  // The first message read answers the third thing sent, so neither the binary frame nor the ping
  // produced one.
  const nlohmann::json reply = next(client);
  EXPECT_EQ(reply["id"], "w");
  EXPECT_EQ(reply["data"]["origin"], "https://shop.example");
  EXPECT_EQ(reply["data"]["peer"], "127.0.0.1");
  // The ping is answered by a control frame, which shows in this counter and not among the
  // messages.
  EXPECT_EQ(client.pongs(), 1);
}

TEST_F(WsConnectionTest, AbruptCloseGivesBackStreamsAndThePlaybackSession) {
  scale_test::FakeHidScale scale;
  state_->devices().scale_readers = devices::ScaleRegistry::create({&scale.backend});
  config::ScaleEntry entry;
  entry.device_id = "scale:SN1";
  entry.family = "hid";
  // A real subscription on a fake scale, so giving the stream back has an effect to look for: the
  // reader stops.
  auto subscription = devices::subscribe_scale(state_->devices().scale_readers, entry);
  ASSERT_TRUE(subscription) << subscription.error().display_text();
  // The 2 matches the two start requests below. The test's handler leaves this map alone, so the
  // entry is put in by hand, under the id the requests use and not the scale's own device id. The
  // connection must give back both of its entries; treating the repeated id as one would leave the
  // stream held.
  state_->devices().stream_subscribers.with(
      [&](auto& map) { map.try_emplace("scale-1", StreamEntry{std::move(*subscription), 2}); });
  {
    TestClient client(port_);
    for (const char* id : {"a", "b"}) {
      client.send(request(id, "scale.stream.start", {{"device_id", "scale-1"}}));
      EXPECT_EQ(next(client)["id"], id);
    }
    // No stop request goes out first, so the clean-up has to come from the connection's end alone.
    client.drop();
  }
  // The server notices the loss in its own time, hence the polling.
  EXPECT_TRUE(
      eventually([&] { return state_->devices().stream_subscribers.with([](auto& map) { return map.empty(); }); }));
  // Checked without polling: once the map is empty the reader must already count as stopped. Its
  // thread may take a little longer to end, so that is waited for.
  EXPECT_FALSE(devices::scale_reader_running(*state_->devices().scale_readers, "scale:SN1"));
  EXPECT_TRUE(scale_test::wait_until([] { return scale_test::threads_named("scale-") == 0; }));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(recorded_->mutex);
    // Exactly one entry: two starts filled the same slot, so the session is stopped once and not
    // per request.
    return recorded_->stopped_sessions == std::vector<std::string>{"sess-1"};
  }));
}

TEST_F(WsConnectionTest, FailedHandshakesAreLoggedAndOnlyARealRequestIsReported) {
  boost::asio::io_context io;
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port_);
  {
    // Connects and closes at the end of the block without sending a byte; this must give an INFO
    // line and no report.
    boost::asio::ip::tcp::socket bare(io);
    bare.connect(endpoint);
  }
  EXPECT_TRUE(eventually([&] {
    for (const std::string& line : log_.messages("INFO")) {
      if (line.find("裸 TCP 连接") != std::string::npos) return true;
    }
    return false;
  }));
  {
    // A complete HTTP request without the upgrade headers: here somebody really asked for
    // something, so a warning and a report are due.
    boost::asio::ip::tcp::socket get(io);
    get.connect(endpoint);
    boost::asio::write(get, boost::asio::buffer(std::string("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    boost::system::error_code ec;
    char buffer[512];
    // Waits for the answer, so the socket does not close before the server has dealt with the
    // request. The error code overload keeps a closed connection from throwing.
    get.read_some(boost::asio::buffer(buffer), ec);  // the refusal
  }
  std::string warning;
  EXPECT_TRUE(eventually([&] {
    for (const std::string& line : log_.messages("WARN")) {
      if (line.find("WS 握手失败") != std::string::npos) warning = line;
    }
    return !warning.empty();
  }));
  // Headers that were not sent are logged as None instead of being left out.
  EXPECT_THAT(warning, HasSubstr("method=GET uri=/x upgrade=None origin=None"));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(recorded_->mutex);
    return !recorded_->diagnostics.empty();
  }));
  // The first report has arrived; the pause gives a second one, such as one for the bare
  // connection, time to show up before the count is checked.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(recorded_->mutex);
  ASSERT_EQ(recorded_->diagnostics.size(), 1u);
  EXPECT_EQ(recorded_->diagnostics[0].error_code.value_or(""), "WS_HANDSHAKE_FAILED");
  EXPECT_EQ(recorded_->diagnostics[0].step, "ws");
  EXPECT_EQ(recorded_->diagnostics[0].level, "warning");
  EXPECT_EQ(recorded_->diagnostics[0].message, "WS 握手失败（请求不符合 WebSocket 升级要求）");
}

}  // namespace

namespace {

TEST(ConnectionQueue, HoldsSixtyFourAndSendersWaitWhileFull) {
  runtime::TaskRuntime runtime(2);
  auto queue = std::make_shared<ConnectionQueue>();
  auto fill = [queue]() -> boost::asio::awaitable<bool> {
    // Nobody reads the queue yet, so block_on can return only if none of the 64 pushes had to
    // wait.
    for (int i = 0; i < 64; ++i) {
      if (!co_await queue->push(OutgoingMessage{std::to_string(i), false})) co_return false;
    }
    co_return true;
  };
  ASSERT_TRUE(runtime.block_on(fill()));
  EXPECT_EQ(queue->size(), 64u);

  // Shared and atomic, because the coroutine sets it on a runtime thread while the test polls it.
  auto pushed = std::make_shared<std::atomic<bool>>(false);
  auto extra = [queue, pushed]() -> boost::asio::awaitable<void> {
    if (co_await queue->push(OutgoingMessage{"64", false})) pushed->store(true);
  };
  runtime.spawn(extra);
  // Time for the 65th push to go through if it wrongly could; without the pause the check might
  // simply run too early.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(pushed->load());  // full: the sender waits

  auto take = [queue]() -> boost::asio::awaitable<std::optional<OutgoingMessage>> { co_return co_await queue->pop(); };
  // Taking "0" frees one place, which must wake the waiting sender; its "64" then joins at the
  // back.
  EXPECT_EQ(runtime.block_on(take())->payload, "0");
  EXPECT_TRUE(eventually([&] { return pushed->load(); }));

  // close(): no more pushes, what is queued still comes out in order.
  queue->close();
  auto late = [queue]() -> boost::asio::awaitable<bool> {
    co_return co_await queue->push(OutgoingMessage{"x", false});
  };
  EXPECT_FALSE(runtime.block_on(late()));
  EXPECT_EQ(runtime.block_on(take())->payload, "1");
  // Of 65 messages two have been taken, so 63 are still queued. They are thrown away, and the next
  // pop reports the end instead of returning "2".
  queue->close_and_drop();
  EXPECT_EQ(runtime.block_on(take()), std::nullopt);
}

// A reply written around the queue (the writer idle) and messages queued meanwhile: the writer
// holds off until the reply is out, then sends what came in push order; a writer left parked by a
// reply still wakes for the next push.
TEST(ConnectionQueue, MessagesQueuedDuringAReplyWrittenInPlaceFollowItInOrder) {
  runtime::TaskRuntime runtime(2);
  auto queue = std::make_shared<ConnectionQueue>();
  struct Sent {
    std::mutex mutex;
    std::vector<std::string> payloads;
    std::vector<std::string> get() {
      std::lock_guard lock(mutex);
      return payloads;
    }
    void add(std::string p) {
      std::lock_guard lock(mutex);
      payloads.push_back(std::move(p));
    }
  };
  auto sent = std::make_shared<Sent>();
  auto writer_done = std::make_shared<std::atomic<bool>>(false);
  // Plays the connection's writer: it sends until pop reports the end of the queue, which happens
  // after close, and then sets the flag.
  runtime.spawn([queue, sent, writer_done]() -> boost::asio::awaitable<void> {
    while (auto message = co_await queue->pop()) sent->add(message->payload);
    writer_done->store(true);
  });
  auto push = [&](std::string payload) {
    auto one = [queue, payload]() -> boost::asio::awaitable<bool> {
      co_return co_await queue->push(OutgoingMessage{payload, false});
    };
    return runtime.block_on(one());
  };

  for (int round = 0; round < 3; ++round) {
    // The writer parks on the empty queue; only then may a reply go around it.
    ASSERT_TRUE(eventually([&] { return queue->claim_idle_writer(); }));
    EXPECT_FALSE(queue->claim_idle_writer());  // one reply in place at a time
    ASSERT_TRUE(push("event-a" + std::to_string(round)));
    ASSERT_TRUE(push("event-b" + std::to_string(round)));
    // Both pushes have returned, so a writer that was not held back could already have taken them.
    EXPECT_EQ(queue->size(), 2u);  // held while the reply is written
    // The test takes the part of the reply path here and writes straight to the output, past the
    // queue.
    sent->add("reply" + std::to_string(round));
    queue->release_writer();
    // Each round adds one reply and two events: 3, 6, then 9 messages. Waiting for them keeps a
    // round's events from mixing with the next round's reply.
    ASSERT_TRUE(eventually([&] { return sent->get().size() == std::size_t(3 * (round + 1)); }));
  }
  // A reply with nothing queued behind it leaves the writer parked; the next push still gets out.
  ASSERT_TRUE(eventually([&] { return queue->claim_idle_writer(); }));
  sent->add("reply-alone");
  // Releasing with nothing queued must not lose the writer's next wake-up; if it did, "event-last"
  // would stay in the queue.
  queue->release_writer();
  ASSERT_TRUE(push("event-last"));
  // Nine from the rounds plus the lone reply and the last event.
  ASSERT_TRUE(eventually([&] { return sent->get().size() == 11u; }));

  const std::vector<std::string> expected = {"reply0", "event-a0", "event-b0", "reply1",      "event-a1",  "event-b1",
                                             "reply2", "event-a2", "event-b2", "reply-alone", "event-last"};
  EXPECT_EQ(sent->get(), expected);
  // The queue is empty by now, so closing it has to wake the parked writer and end its loop.
  queue->close();
  EXPECT_TRUE(eventually([&] { return writer_done->load(); }));
}

}  // namespace
