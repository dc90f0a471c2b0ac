// The scale actions over real loopback WebSocket connections to the server, with socat
// pseudo-terminal scales and a fake HID scale behind the engine.
#include "core/ws/actions/scale_actions.hpp"

#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ws/device_registries.hpp"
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
using corvane::testing::ScopedEnv;
using corvane::testing::ServerRun;
using corvane::testing::TempDir;
using corvane::testing::TestClient;
using scale_test::FakeHidScale;
using scale_test::PtyPair;
using scale_test::wait_until;
using ::testing::HasSubstr;
using json = nlohmann::json;

namespace {

// SetUp hashes the token with this same salt that it stores in the configuration, so both uses
// have to stay equal for a page's token to be accepted.
constexpr std::string_view kScaleSalt = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kHidId = "scale:SN1";
constexpr std::string_view kNoData = "电子秤没有回应：请确认秤已开机、线已插好，再重试";

// The name is built from entry.device_id because id has already been moved from by then. With
// "desk" the name becomes "Scale desk", which the list test expects word for word.
config::ScaleEntry scale_entry(std::string id, std::string port, std::string family = "serial") {
  config::ScaleEntry entry;
  entry.device_id = std::move(id);
  entry.name = "Scale " + entry.device_id;
  entry.port = std::move(port);
  entry.family = std::move(family);
  return entry;
}

// A page's connection: requests answered in turn, events kept aside while waiting for a reply.
class Page {
 public:
  Page(std::uint16_t port, std::string token) : client_(port), token_(std::move(token)) {}

  // Sends one request and reads until a message without an "event" key arrives. Null params are
  // left out of the request altogether, which is how a test sends an action with no params. An
  // empty read counts as no reply: the test is marked failed and a null value is returned.
  json request(std::string_view action, json params = nullptr) {
    const std::string id = "r" + std::to_string(++sequence_);
    json r = {{"id", id}, {"action", action}, {"token", token_}};
    if (!params.is_null()) r["params"] = std::move(params);
    client_.send(r.dump());
    for (;;) {
      const std::string text = client_.read();
      if (text.empty()) {
        ADD_FAILURE() << "no reply to " << action;
        return json();
      }
      json message = json::parse(text);
      if (message.contains("event")) {
        // Events that overtake the reply are kept in arrival order, so next_event can still hand
        // them out oldest first.
        events_.push_back(std::move(message));
        continue;
      }
      // Only one request is open at a time, so the first message that is not an event must carry
      // the id just sent: "r1", then "r2" and so on.
      EXPECT_EQ(message["id"], id);
      return message;
    }
  }
  // The next event (kept or arriving); null when none comes within the client's time-out.
  json next_event() {
    // Kept events came in before anything still unread on the socket, so they have to go out
    // first.
    if (!events_.empty()) {
      json event = std::move(events_.front());
      events_.pop_front();
      return event;
    }
    const std::string text = client_.read();
    return text.empty() ? json() : json::parse(text);
  }
  // Counts only events that request has already read past. An event still waiting on the socket is
  // not included, so send a request before relying on a count of zero.
  std::size_t kept_events() const { return events_.size(); }
  void drop() { client_.drop(); }

 private:
  TestClient client_;
  std::string token_;
  std::deque<json> events_;
  int sequence_ = 0;
};

class ScaleActionsTest : public scale_test::ScaleThreadsTest {
 protected:
  // The reader registry with the fake HID backend has to be in place before the server starts, so
  // that no request can reach a registry without it.
  void SetUp() override {
    config::HubConfig config;
    config.hub.token_salt = std::string(kScaleSalt);
    config.hub.token_hash = hash_token(kScaleSalt, token_);
    config.scales.push_back(scale_entry(std::string(kHidId), "", "hid"));
    // This scale's port is one end of the pseudo-terminal pair, so text written with pty_.write
    // reaches the reader as if a scale had sent it.
    config.scales.push_back(scale_entry("desk", pty_.near));
    state_ = create_hub_state(std::move(config));
    devices::ScaleEngineOptions engine;
    engine.hid_backend = &hid_.backend;
    engine.reading_poll = 5ms;
    state_->devices().scale_readers = devices::ScaleRegistry::create(engine);
    ASSERT_TRUE(register_scale_actions(*state_));
    // Port 0 lets the system pick a free port; the number really in use is read back on the next
    // line and used by each page.
    server_ = std::make_unique<ServerRun>(state_, WsServerOptions{.port = 0});
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }
  // The server was handed the shared state, so it goes first, then the fixture's own pointer. The
  // base class comes last, once the fixture has let go of both.
  void TearDown() override {
    server_.reset();
    state_.reset();
    ScaleThreadsTest::TearDown();
  }

  std::unique_ptr<Page> page() { return std::make_unique<Page>(port_, token_); }

  // Keeps a missing entry (nullopt) apart from a count of zero, because the tests require the
  // entry itself to be gone after the last stop.
  std::optional<std::uint64_t> stream_count(std::string_view id) {
    return state_->devices().stream_subscribers.with([&](auto& map) -> std::optional<std::uint64_t> {
      const auto it = map.find(id);
      if (it == map.end()) return std::nullopt;
      return it->second.subscribers;
    });
  }
  // Receivers of the reader's events: one per subscription plus one per forwarding task.
  std::size_t event_receivers(std::string_view id) {
    // Gives 0 when the scale has no reader, since the callback then gets a null pointer.
    return state_->devices().scale_readers->with_reader(
        id, [](const devices::ScaleReader* reader) { return reader ? reader->events.receiver_count_for_tests() : 0; });
  }
  // Subscribes at the registry directly, without a page, so stream_count does not change. The
  // reader stays open for as long as the caller keeps the returned subscription.
  devices::ScaleSubscription hold(const config::ScaleEntry& entry) {
    auto subscription = devices::subscribe_scale(state_->devices().scale_readers, entry);
    EXPECT_TRUE(subscription) << subscription.error().display_text();
    return std::move(*subscription);
  }

  // Members are built in this order and destroyed in reverse: appdata_ needs the path of dir_, and
  // the engine holds a pointer into hid_, so hid_ must come before state_.
  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  std::uint16_t port_ = 0;
  std::string token_ = generate_local_token();
  FakeHidScale hid_;
  PtyPair pty_;
  std::shared_ptr<hub::HubState> state_;
  std::unique_ptr<ServerRun> server_;
};

TEST(ScaleActionParams, TimeoutIsClampedOrDefaulted) {
  struct Case {
    const char* params;
    std::chrono::milliseconds expected;
  };
  // Whole numbers from zero up are clamped to 500..30000 ms: 100 becomes 500 and 60000 becomes
  // 30000. Negative, fractional, text, null or missing values are not clamped but get the 5000 ms
  // default. The largest 64-bit value must end at 30000 rather than wrap round to a negative
  // number.
  for (const Case& c :
       {Case{R"({"timeout_ms":0})", 500ms}, Case{R"({"timeout_ms":100})", 500ms}, Case{R"({"timeout_ms":500})", 500ms},
        Case{R"({"timeout_ms":1200})", 1200ms}, Case{R"({"timeout_ms":60000})", 30000ms},
        Case{R"({"timeout_ms":-5})", 5000ms}, Case{R"({"timeout_ms":1.5})", 5000ms},
        Case{R"({"timeout_ms":"5000"})", 5000ms}, Case{R"({"timeout_ms":null})", 5000ms}, Case{R"({})", 5000ms},
        Case{R"([1000])", 5000ms}, Case{R"({"timeout_ms":18446744073709551615})", 30000ms}}) {
    EXPECT_EQ(scale_read_timeout(json::parse(c.params)), c.expected) << c.params;
  }
  EXPECT_EQ(scale_read_timeout(std::nullopt), 5000ms);
}

TEST(ScaleActionParams, DeviceIdIsTakenAsSentOrEmpty) {
  // The id is not trimmed, so the spaces stay and later take part in the lookup. A value of
  // another type becomes the empty string, not its text form.
  EXPECT_EQ(read_device_id_param(json{{"device_id", " a "}}), " a ");
  EXPECT_EQ(read_device_id_param(json{{"device_id", 7}}), "");
  EXPECT_EQ(read_device_id_param(json::array({"a"})), "");
  EXPECT_EQ(read_device_id_param(std::nullopt), "");
}

TEST(ScaleActionParams, ReadingsWithoutAFiniteWeightAreWrittenWithNull) {
  for (double weight : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    const json out = write_scale_reading(devices::ScaleReading{"g", weight, true});
    // The values are compared before being turned into text, so the writer has to put in null
    // itself; a NaN left in the object would not equal null here.
    EXPECT_EQ(out, (json{{"weight_g", nullptr}, {"unit", "g"}, {"stable", true}}));
  }
  // Number and unit pass through unconverted: 1.5 with "kg" stays 1.5.
  EXPECT_EQ(write_scale_reading(devices::ScaleReading{"kg", 1.5, false}),
            (json{{"weight_g", 1.5}, {"unit", "kg"}, {"stable", false}}));
  const std::string event = write_event(ScaleWeight{"s", std::numeric_limits<double>::quiet_NaN(), "g", true});
  EXPECT_EQ(json::parse(event)["data"]["weight_g"], nullptr);
}

TEST_F(ScaleActionsTest, ListTellsWhichScalesHaveAReader) {
  auto p = page();
  // Only "desk" gets a reader, so it is listed as "ready" while the HID scale stays "unknown".
  auto held = hold(scale_entry("desk", pty_.near));
  const json reply = p->request("scale.list");
  ASSERT_EQ(reply["ok"], true) << reply;
  const json expected = json::parse(R"([
    {"device_id":"scale:SN1","name":"Scale scale:SN1","family":"hid","protocol":"","port":"","is_default":false,"state":"unknown"},
    {"device_id":"desk","name":"Scale desk","family":"serial","protocol":"","port":"PORT","is_default":false,"state":"ready"}])");
  // The terminal's path differs from run to run, so it replaces the PORT marker in a copy of the
  // expected list.
  json with_port = expected;
  with_port[1]["port"] = pty_.near;
  EXPECT_EQ(reply["data"]["scales"], with_port);

  // The write guard is a temporary that ends with this statement, before the next request. The
  // list follows the configuration: although the "desk" reader is still held, the reply is an
  // empty array.
  state_->config.write_blocking()->scales.clear();
  EXPECT_EQ(p->request("scale.list")["data"], (json{{"scales", json::array()}}));
}

TEST_F(ScaleActionsTest, ReadGivesTheReadingOrTheMappedError) {
  auto p = page();
  // " desk" differs from a configured id only by its leading space, and 7 is read as an empty id;
  // neither may find a scale.
  for (const json& id : {json("nope"), json(" desk"), json(7)}) {
    const json reply = p->request("scale.read", {{"device_id", id}});
    EXPECT_EQ(reply["error"],
              (json{{"code", "DEVICE_NOT_FOUND"}, {"message", "找不到这台电子秤，请先在 Corvane 里添加这台秤"}}))
        << id;
  }

  // timeout_ms 0 waits the 500 ms floor, not the 5 s default.
  const auto started = std::chrono::steady_clock::now();
  const json silent = p->request("scale.read", {{"device_id", "desk"}, {"timeout_ms", 0}});
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(silent["error"], (json{{"code", "SCALE_TIMEOUT"}, {"message", kNoData}}));
  EXPECT_GE(waited, 500ms);
  EXPECT_LT(waited, 5000ms);  // the default could not have ended before its 5 s
  EXPECT_EQ(state_->devices().scale_readers->reader_count_for_tests(), 0u);
  // The ended reader lets go of the port when its thread has finished.
  ASSERT_TRUE(wait_until([] { return scale_test::threads_named("scale-") == 0; }));

  // The line is written before the request goes out, so the read has to pick up text that was
  // already sent when it opens the port.
  pty_.write("812.3 g\n");
  const json reading = p->request("scale.read", {{"device_id", "desk"}, {"timeout_ms", 3000}});
  EXPECT_EQ(reading["data"], (json{{"weight_g", 812.3}, {"unit", "g"}, {"stable", false}})) << reading;
}

TEST_F(ScaleActionsTest, OpenFailuresAreMappedAndRegisterNothing) {
  state_->config.write_blocking()->scales.push_back(scale_entry("gone", (dir_.path() / "missing").string()));
  // This entry shares the working port of "desk", so only its unknown protocol can make it fail,
  // while "gone" fails on a path that does not exist.
  auto odd = scale_entry("odd", pty_.near);
  odd.protocol = "no_such_protocol";
  state_->config.write_blocking()->scales.push_back(odd);
  auto p = page();
  for (const char* id : {"gone", "odd"}) {
    for (const char* action : {"scale.read", "scale.stream.start"}) {
      const json reply = p->request(action, {{"device_id", id}});
      EXPECT_EQ(reply["error"]["code"], "INTERNAL") << id << action << reply;
    }
  }
  EXPECT_THAT(p->request("scale.read", {{"device_id", "odd"}})["error"]["message"].get<std::string>(),
              HasSubstr("no_such_protocol"));
  // A failed start must not leave a subscriber entry behind, or the scale would look streamed with
  // no reader behind it.
  EXPECT_TRUE(state_->devices().stream_subscribers.with([](auto& map) { return map.empty(); }));
  EXPECT_EQ(state_->devices().scale_readers->reader_count_for_tests(), 0u);
}

TEST_F(ScaleActionsTest, APortLockedElsewhereIsScaleBusy) {
  // The lock is held until the end of the test, so both actions meet a port that exists but is
  // taken, and must answer SCALE_BUSY rather than the INTERNAL of other open failures.
  scale_test::LockHolder holder(pty_.near);

  auto visitor = page();
  for (const char* action : {"scale.read", "scale.stream.start"}) {
    const json reply = visitor->request(action, {{"device_id", "desk"}});
    EXPECT_EQ(reply["error"]["code"], "SCALE_BUSY") << reply;
    EXPECT_THAT(reply["error"]["message"].get<std::string>(), HasSubstr("busy"));
  }
  EXPECT_TRUE(state_->devices().stream_subscribers.with([](auto& map) { return map.empty(); }));
}

TEST_F(ScaleActionsTest, TwoPagesShareOneStreamAndOneForwarder) {
  // The test's own subscription keeps the reader open after the stream ends, so the forwarder
  // has to end by its stop flag rather than by the reader closing.
  auto held = hold(scale_entry(std::string(kHidId), "", "hid"));
  ASSERT_EQ(event_receivers(kHidId), 1u);
  auto a = page();
  auto b = page();
  EXPECT_EQ(a->request("scale.stream.start", {{"device_id", kHidId}})["data"], (json{{"streaming", true}}));
  EXPECT_EQ(b->request("scale.stream.start", {{"device_id", kHidId}})["data"], (json{{"streaming", true}}));
  EXPECT_EQ(stream_count(kHidId), 2u);
  // Three receivers are the test's own subscription, the stream's one subscription and its
  // forwarder. The second page raises the subscriber count to 2 but adds no receiver.
  EXPECT_EQ(event_receivers(kHidId), 3u);

  hid_.push(scale_test::pos_report_g(640));
  for (Page* p : {a.get(), b.get()}) {
    EXPECT_EQ(
        p->next_event(),
        json::parse(
            R"({"event":"scale.weight","data":{"device_id":"scale:SN1","weight_g":640.0,"unit":"g","stable":true}})"));
  }

  // A read of a streamed scale takes the reading the stream already has.
  EXPECT_EQ(a->request("scale.read", {{"device_id", kHidId}, {"timeout_ms", 500}})["data"]["weight_g"], 640.0);

  // The reply says false although the other page still streams: it answers for the page that
  // asked, not for the scale.
  EXPECT_EQ(a->request("scale.stream.stop", {{"device_id", kHidId}})["data"], (json{{"streaming", false}}));
  EXPECT_EQ(stream_count(kHidId), 1u);
  EXPECT_EQ(event_receivers(kHidId), 3u);
  EXPECT_EQ(b->request("scale.stream.stop", {{"device_id", kHidId}})["data"], (json{{"streaming", false}}));
  // The last stop removes the entry instead of leaving it at zero.
  EXPECT_EQ(stream_count(kHidId), std::nullopt);
  // The forwarder ends on its own time after the stop reply, so the fall from 3 receivers to 1 has
  // to be waited for.
  EXPECT_TRUE(wait_until([&] { return event_receivers(kHidId) == 1u; }));
  EXPECT_TRUE(devices::scale_reader_running(*state_->devices().scale_readers, kHidId));

  // A stream started again gets a forwarder of its own, and only one.
  EXPECT_EQ(a->request("scale.stream.start", {{"device_id", kHidId}})["data"], (json{{"streaming", true}}));
  // A forwarder left over from the first stream would make this 4.
  EXPECT_EQ(event_receivers(kHidId), 3u);
  hid_.push(scale_test::pos_report_g(700));
  EXPECT_EQ(a->next_event()["data"]["weight_g"], 700.0);
  EXPECT_EQ(a->request("scale.stream.stop", {{"device_id", kHidId}})["data"], (json{{"streaming", false}}));
  // A second forwarder would have sent the 700 g event twice. The stop request just before would
  // have read past the extra copy and kept it, so zero shows there was one.
  EXPECT_EQ(a->kept_events(), 0u);

  // This was the last subscription, so now the reader itself has to end.
  held.reset();
  EXPECT_TRUE(wait_until([&] { return !devices::scale_reader_running(*state_->devices().scale_readers, kHidId); }));
}

TEST_F(ScaleActionsTest, OnlyPagesHoldingTheStreamGetItsEvents) {
  auto holder = page();
  auto other = page();
  ASSERT_EQ(other->request("scale.list")["ok"], true);
  ASSERT_EQ(holder->request("scale.stream.start", {{"device_id", kHidId}})["ok"], true);

  // Three failed reads: the reader's status turns "error"; a good report brings "ready" back.
  for (int i = 0; i < 3; ++i) hid_.push(fail("read error"));
  EXPECT_EQ(holder->next_event(),
            json::parse(R"({"event":"device.status_changed","data":{"device_id":"scale:SN1","state":"error"}})"));
  hid_.push(scale_test::pos_report_g(25));
  // The status change and the weight both come from the one good report, and the test accepts them
  // in either order.
  std::vector<json> seen = {holder->next_event(), holder->next_event()};
  EXPECT_THAT(
      seen,
      ::testing::UnorderedElementsAre(
          json::parse(R"({"event":"device.status_changed","data":{"device_id":"scale:SN1","state":"ready"}})"),
          json::parse(
              R"({"event":"scale.weight","data":{"device_id":"scale:SN1","weight_g":25.0,"unit":"g","stable":true}})")));

  // Gives an event sent to the wrong page time to arrive. The request that follows then reads past
  // it and keeps it, which is what makes the zero below meaningful.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(other->request("scale.list")["ok"], true);
  EXPECT_EQ(other->kept_events(), 0u);
}

TEST_F(ScaleActionsTest, StartingTwiceThenClosingReleasesBoth) {
  auto a = page();
  auto b = page();
  // Each start counts, even from the same page, so two starts give 2 and closing the page has to
  // give back both; releasing just one would leave the entry at 1.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(a->request("scale.stream.start", {{"device_id", kHidId}})["ok"], true);
  EXPECT_EQ(stream_count(kHidId), 2u);
  // A page that never started the stream stops nothing.
  EXPECT_EQ(b->request("scale.stream.stop", {{"device_id", kHidId}})["data"], (json{{"streaming", false}}));
  // Stopping an id that is not configured gets the same plain answer, not DEVICE_NOT_FOUND as a
  // start would.
  EXPECT_EQ(b->request("scale.stream.stop", {{"device_id", "never"}})["data"], (json{{"streaming", false}}));
  EXPECT_EQ(stream_count(kHidId), 2u);

  // The page goes away without sending a stop, so the server has to notice the closed connection;
  // the checks below wait for that.
  a->drop();
  EXPECT_TRUE(wait_until([&] { return !stream_count(kHidId).has_value(); }));
  EXPECT_TRUE(wait_until([&] { return !devices::scale_reader_running(*state_->devices().scale_readers, kHidId); }));
}

TEST_F(ScaleActionsTest, UnknownScalesAreNotFoundAndRegisterNothing) {
  auto p = page();
  // Differs from the configured id only in upper case, so ids must match exactly.
  const json reply = p->request("scale.stream.start", {{"device_id", "SCALE:SN1"}});
  EXPECT_EQ(reply["error"]["code"], "DEVICE_NOT_FOUND");
  // With no params at all the id is read as empty, which matches no scale.
  EXPECT_EQ(p->request("scale.stream.start")["error"]["code"], "DEVICE_NOT_FOUND");
  EXPECT_TRUE(state_->devices().stream_subscribers.with([](auto& map) { return map.empty(); }));
  EXPECT_EQ(state_->devices().scale_readers->reader_count_for_tests(), 0u);
}

}  // namespace
