// The signalling bridge of a directly served live session against the fake cloud's signalling
// channel, with a peer the test plays (events on cue) and, where time matters, a test clock; and
// the outcome report of an ended peer session.
#include "core/live/live_signal_bridge.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/cloud/cloud_part.hpp"
#include "core/hub/hub_state.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/fake_live_peer.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/hub_api_target.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::live {
namespace {

using nlohmann::json;
using testing::FakeCloud;
using testing::ScriptedLivePeer;
using namespace std::chrono_literals;

// The expected messages below spell these two ids out, as in "session=s-1 camera=cam-1", so a
// changed value has to be carried into those strings too.
constexpr const char* kSession = "s-1";
constexpr const char* kCamera = "cam-1";
// Polls are GETs and answers are POSTs on this same path, so a log filter that means one of them
// must name the method as well.
constexpr const char* kSignalPath = "/api/wms/lumetra/sessions/live/signal";
constexpr const char* kBridgeStatusPath = "/api/wms/lumetra/sessions/live/status";

// Stands in when next_signal() gives no value: a signal that never came then shows as "close" and
// fails the comparison, instead of an empty optional being dereferenced.
peer_signal::Close close_signal() { return {}; }

// A signal as the test reads it: "offer:<sdp>", "ice:<line>" or "close".
std::string shown(const LivePeerSignal& signal) {
  // The sdp is shown as it stands, so an offer with an empty sdp becomes "offer:" and can still be
  // told from a close. Whatever is neither an offer nor a candidate falls through to "close".
  if (const auto* offer = std::get_if<peer_signal::Offer>(&signal)) return "offer:" + offer->sdp;
  if (const auto* ice = std::get_if<peer_signal::RemoteCandidate>(&signal)) return "ice:" + ice->candidate;
  return "close";
}

std::vector<std::string> shown(const std::vector<LivePeerSignal>& signals) {
  std::vector<std::string> out;
  for (const auto& s : signals) out.push_back(shown(s));
  return out;
}

// Holds what one bridge run needs. Members are built in the order declared and destroyed in
// reverse, and several depend on that: the registry takes the clock, the future comes from the
// promise, and the runtime stands last so that it goes first, before the fields its coroutine
// reaches through this.
class LiveSignalBridgeTest : public ::testing::Test {
 protected:
  LiveSignalBridgeTest() {
    hub_ = ws::create_hub_state(config::HubConfig{}, hub::HubStateOptions{.clock = clock_});
    hub_->cloud.set(
        std::make_shared<cloud::CloudPart>([this](records::DiagEvent event) -> boost::asio::awaitable<void> {
          // The bridge reports from a runtime thread while events() reads from the test's thread,
          // so both take the same mutex. No co_await stands between the lock and the return, so
          // the lock is never held across a suspension.
          std::lock_guard lock(mutex_);
          events_.push_back(std::move(event));
          co_return;
        }));
    // A second session on the same camera shows that a release removes the row of its own session
    // and leaves the neighbour's alone.
    registry_->session_cameras = {{kSession, kCamera}, {"s-other", kCamera}};
    // The ingest is stamped an hour back so that a release can be seen: expect_released wants
    // last_used to equal the clock's present time, which this start value cannot meet by chance.
    registry_->camera_ingests.emplace(
        kCamera, IngestEntry{tap_, std::make_shared<std::atomic<bool>>(false), clock_->mono_now() - 1h});
    cloud_.add_route(
        {{"method", "POST"}, {"path", kBridgeStatusPath}, {"responses", json::array({{{"json", {{"ok", true}}}}})}});
    cloud_.set_session_status(kSession, "active");
  }

  // Called from inside the coroutine that start() spawns, so these fields are read when the bridge
  // begins to run. The tap and the fps of 25 are read back from the scripted peer in the first
  // test.
  LiveBridgeInputs inputs() const {
    LiveBridgeInputs in;
    in.api = testing::fake_hub_api_target(cloud_, std::string("proof-1"));
    in.session.session_id = kSession;
    in.session.camera_id = kCamera;
    in.session.expires_at = "2026-12-19T15:00:00Z";
    in.hub = hub_;
    in.tap = tap_;
    in.fps = 25;
    in.registry = registry_;
    return in;
  }

  // Ticks and metering on the test clock, re-read every 2 ms of real time.
  LiveBridgeDeps test_clock_deps() {
    LiveBridgeDeps deps;
    deps.clock = clock_;
    deps.params = [knobs = knobs_] { return knobs; };  // a copy: a detached peer may outlive the test
    deps.start_peer = peer_.launcher();
    deps.clock_recheck = 2ms;
    return deps;
  }
  // Ticks on real time, every `period`.
  LiveBridgeDeps real_clock_deps(std::chrono::milliseconds period) {
    // The interval has to be written before test_clock_deps() runs, because the params function
    // made there captures a copy of the knobs. Written afterwards, the bridge would go on using
    // the old interval.
    knobs_.signal_poll_interval_ms = static_cast<std::uint64_t>(period.count());
    LiveBridgeDeps deps = test_clock_deps();
    // Just the bridge's own clock changes. The hub and the registry keep the test clock, which
    // stands still, so expect_released can ask for an exact time stamp even in tests that run on
    // real time.
    deps.clock = system_clock_ptr();
    deps.clock_recheck = 0ms;
    return deps;
  }

  // The promise is fulfilled after the bridge coroutine has returned, so once ended() is true its
  // posts, events and release can be checked without further waiting. A promise takes one value,
  // so a second start in the same test needs a fresh promise and future.
  void start(LiveBridgeDeps deps) {
    runtime_.spawn([this, deps = std::move(deps)]() -> boost::asio::awaitable<void> {
      co_await run_peer_signal_bridge(inputs(), deps);
      done_.set_value();
    });
  }
  // The 60 seconds are a cap for a bridge that hangs, not a delay: the wait returns as soon as the
  // promise is fulfilled. It does not consume the future, so it may be asked again.
  bool ended() { return ended_.wait_for(60s) == std::future_status::ready; }

  json polls() const { return cloud_.log({{"kind", "http"}, {"method", "GET"}, {"path", kSignalPath}}); }
  // At least `count` polls (the log may hold more when they come on real time).
  void wait_polls(int count) const {
    // The count is the total since the log was last cleared, not the number of new polls, hence
    // sums such as 41 + 28 in the callers. A failed ASSERT leaves just this helper; the calling
    // test carries on.
    ASSERT_GE(cloud_.wait_log({{"kind", "http"}, {"method", "GET"}, {"path", kSignalPath}}, count, 60s).size(),
              static_cast<std::size_t>(count));
  }
  // Bodies are parsed before they are compared, so the order of keys in the sent text does not
  // matter, while a missing or extra field still does.
  std::vector<json> status_posts() const {
    std::vector<json> out;
    for (const json& e : cloud_.log({{"kind", "http"}, {"path", kBridgeStatusPath}}))
      out.push_back(json::parse(e["body"].get<std::string>()));
    return out;
  }
  void wait_status_posts(int count) const {
    ASSERT_GE(cloud_.wait_log({{"kind", "http"}, {"path", kBridgeStatusPath}}, count, 60s).size(),
              static_cast<std::size_t>(count));
  }
  // The whole body of a failure post. It carries an error and no icePath, where the active post
  // has it the other way round; since bodies are compared for equality, a field leaking from one
  // kind into the other fails the test.
  static json failed_post(std::string_view reason, std::uint64_t bytes) {
    return {{"bytesSent", bytes}, {"error", reason}, {"sessionId", kSession}, {"status", "failed"}};
  }
  static json active_post(std::uint64_t bytes) {
    return {{"bytesSent", bytes}, {"icePath", "direct"}, {"sessionId", kSession}, {"status", "active"}};
  }
  // One failure fault on the poll: a reply body the store never gives.
  void poll_reply_once(json reply) const {
    // Takes the place of one poll reply; the polls after it are answered from the store again.
    // When the bridge is already polling on real time, it hits whichever poll arrives next.
    cloud_.add_fault({{"method", "GET"}, {"path", kSignalPath}, {"times", 1}, {"json", std::move(reply)}});
  }

  // "code|message" of every queued event; each is a warning of component lm_live_peer.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      EXPECT_EQ(e.level, "warning");
      EXPECT_EQ(e.step, "lm_live_peer");
      out.push_back(e.error_code.value_or("") + "|" + e.message);
    }
    return out;
  }

  // A release drops the session's own row but keeps the camera's ingest and refreshes its
  // last_used. Call this after ended() and without moving the test clock in between, since the
  // stamp is compared for equality.
  void expect_released() {
    std::lock_guard lock(registry_->mutex);
    EXPECT_EQ(registry_->session_cameras, (std::map<std::string, std::string>{{"s-other", kCamera}}));
    EXPECT_EQ(registry_->camera_ingests.at(kCamera).last_used, clock_->mono_now());
  }

  // Both spellings are set because HTTP clients differ in which one they read; "*" keeps requests
  // to the fake cloud away from any proxy of the machine. Declared first, they are in place before
  // anything else in the fixture is built.
  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  FakeCloud cloud_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<hub::HubState> hub_;
  std::shared_ptr<LiveFrameRing> tap_ = std::make_shared<LiveFrameRing>();
  std::shared_ptr<LiveRegistry> registry_ = std::make_shared<LiveRegistry>(clock_);
  config::LiveDebugParams knobs_;
  ScriptedLivePeer peer_;
  std::mutex mutex_;
  std::vector<records::DiagEvent> events_;
  std::promise<void> done_;
  std::future<void> ended_ = done_.get_future();
  runtime::TaskRuntime runtime_{2, "bridge-test"};
};

// Three stages: signals from the store, one crafted reply full of odd entries, then the end by the
// cloud. The query parameters of all polls are compared last, which shows what each reply did to
// the cursor.
TEST_F(LiveSignalBridgeTest, SignalsReachThePeerAndTheCursorNeverMovesBack) {
  // The store hands out 7 before 4; the cursor keeps the larger.
  cloud_.push_live_signal(kSession, "offer", {{"sdp", "v=0 offer"}}, 7);
  // The candidate is wrapped in a space, a tab and U+3000, the ideographic space, and reaches the
  // peer as "cand-a": trimming covers Unicode white space and not just ASCII.
  cloud_.push_live_signal(kSession, "ice", {{"candidate", " \tcand-a\u3000"}}, 4);
  start(real_clock_deps(5ms));
  ASSERT_TRUE(peer_.wait_started());
  EXPECT_EQ(peer_.tap(), tap_);
  EXPECT_EQ(peer_.fps(), 25u);
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) got.push_back(shown(peer_.next_signal().value_or(close_signal())));
  EXPECT_EQ(got, (std::vector<std::string>{"offer:v=0 offer", "ice:cand-a"}));
  ASSERT_TRUE(peer_.send(peer_event::Answer{"v=0 answer\r\n"}));

  // Eleven entries, of which the first five reach the peer: a low, missing, negative or fractional
  // seq does not hold a signal back, nor does an empty sdp. The other six are dropped: a blank
  // candidate, kind "answer", an offer without payload, a bare number, a candidate that is not
  // text, and a kind in capitals.
  poll_reply_once({{"ok", true},
                   {"signals", json::array({
                                   {{"seq", 3}, {"kind", "ice"}, {"payload", {{"candidate", "late"}}}},
                                   {{"kind", "ice"}, {"payload", {{"candidate", "no-seq"}}}},
                                   {{"seq", -2}, {"kind", "ice"}, {"payload", {{"candidate", "negative"}}}},
                                   {{"seq", 9.5}, {"kind", "ice"}, {"payload", {{"candidate", "fractional"}}}},
                                   {{"seq", "10"}, {"kind", "offer"}, {"payload", {{"sdp", ""}}}},
                                   {{"seq", 5}, {"kind", "ice"}, {"payload", {{"candidate", " \u3000\t\n"}}}},
                                   {{"seq", 6}, {"kind", "answer"}, {"payload", {{"sdp", "x"}}}},
                                   {{"seq", 2}, {"kind", "offer"}},
                                   42,
                                   {{"seq", 1}, {"kind", "ice"}, {"payload", {{"candidate", 7}}}},
                                   {{"kind", "OFFER"}, {"payload", {{"sdp", "wrong case"}}}},
                               })}});
  got.clear();
  for (int i = 0; i < 5; ++i) got.push_back(shown(peer_.next_signal().value_or(close_signal())));
  EXPECT_EQ(got, (std::vector<std::string>{"ice:late", "ice:no-seq", "ice:negative", "ice:fractional", "offer:"}));

  // Polls after the odd reply still ask from 7.
  const std::size_t seen = polls().size();
  wait_polls(static_cast<int>(seen) + 2);
  cloud_.set_session_status(kSession, "ended");
  // Also proves the drops. Had one of the entries after the fifth been passed on, it would stand
  // in the peer's queue before the close and show up in this list.
  EXPECT_EQ(shown(peer_.signals_through_close()), (std::vector<std::string>{"close"}));
  ASSERT_TRUE(peer_.send(peer_event::Closed{}));
  ASSERT_TRUE(ended());
  EXPECT_TRUE(peer_.wait_signals_ended());

  const json all = polls();
  ASSERT_GE(all.size(), 4u);
  // Both stored signals were pushed before the start, so the first reply brings them and the
  // cursor goes from 0 to 7. It stays there although later entries carry 4, the fraction 9.5 and
  // the text "10": neither a smaller number nor one of the wrong form moves it.
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i]["params"],
              json::array({json::array({"sessionId", kSession}), json::array({"after", i == 0 ? "0" : "7"})}));
  }
  // The answer keeps its trailing line break on the way to the cloud; unlike a candidate, an sdp
  // is not trimmed.
  EXPECT_EQ(cloud_.live_session(kSession)["posted"],
            json::array({{{"kind", "answer"}, {"payload", {{"sdp", "v=0 answer\r\n"}}}, {"sessionId", kSession}}}));
  // Ended by the cloud without a failure: no status post, and no event for a closed session
  // without a snapshot.
  EXPECT_EQ(status_posts(), std::vector<json>{});
  EXPECT_EQ(events(), std::vector<std::string>{});
  expect_released();
}

// The reply has a session status but no signals key, and the status must take effect all the same.
// The test clock is never advanced, so exactly one poll happens, and the Closed event is what
// finishes the drain.
TEST_F(LiveSignalBridgeTest, CloudStatusEndsTheSessionAlsoWithoutASignalsArray) {
  for (const char* status : {"ended", "failed"}) {
    SCOPED_TRACE(status);
    auto log = testing::LogCapture::of_target("corvane_core::live");
    poll_reply_once({{"ok", true}, {"session_status", status}});
    start(test_clock_deps());
    // The close of the poll round, then the end's own; the snapshot sent in between is the drain's.
    EXPECT_EQ(shown(peer_.signals_through_close()), (std::vector<std::string>{"close"}));
    // Two candidates received and none added is what picks the code
    // ICE_NO_USABLE_REMOTE_CANDIDATE, even though the session closed without a failure. The
    // snapshot arrives during the drain and still makes it into the report.
    ASSERT_TRUE(peer_.send(peer_event::Diag{LivePeerDiag{.received = 2}}));
    ASSERT_TRUE(peer_.send(peer_event::Closed{}));
    ASSERT_TRUE(ended());
    EXPECT_EQ(shown(peer_.signals_through_close()), (std::vector<std::string>{"close"}));
    EXPECT_TRUE(peer_.wait_signals_ended());
    EXPECT_EQ(polls().size(), 1u);
    EXPECT_EQ(status_posts(), std::vector<json>{});
    EXPECT_EQ(events(),
              (std::vector<std::string>{"ICE_NO_USABLE_REMOTE_CANDIDATE|session=s-1 camera=cam-1 outcome=closed "
                                        "remote_candidates received=2 added=0 resolved_local=0 dropped=0 "
                                        "inbound_packets=0 ice_connected=false last_ice_state=none"}));
    expect_released();
    EXPECT_EQ(log.messages("INFO"),
              std::vector<std::string>{fmt::format(
                  "lm-live signal bridge ended session_id=s-1 camera_id=cam-1 reason=the cloud marked the session {}",
                  status)});

    // The next round: a fresh bridge of the same session.
    cloud_.clear_log();
    {
      std::lock_guard lock(mutex_);
      events_.clear();
    }
    // The bridge that just ended took this row out and refreshed the ingest, so both are put back.
    // Without the new hour-old stamp the second release check would pass on the first round's
    // value, as the clock has not moved.
    registry_->session_cameras[kSession] = kCamera;
    registry_->camera_ingests.at(kCamera).last_used = clock_->mono_now() - 1h;
    peer_ = ScriptedLivePeer();
    done_ = std::promise<void>();
    ended_ = done_.get_future();
  }
}

// Failures are counted in a row. The warnings come at 1, 40, 80 and 120, and the 120th failure
// also ends the session, while one good poll sets the count back to zero.
TEST_F(LiveSignalBridgeTest, PollFailuresWarnAtFirstAndEveryFortiethAndEndTheSessionAtTheLimit) {
  auto log = testing::LogCapture::of_target("corvane_core::live");
  // 39 failures stop one short of the second warning. If the success after them did not reset the
  // count, the first "down" would be logged as failure 40 and not as failure 1.
  cloud_.add_fault({{"method", "GET"}, {"path", kSignalPath}, {"times", 39}, {"status", 503}, {"text", "busy"}});
  start(real_clock_deps(1ms));
  // One success after 39 failures starts the count again.
  ASSERT_GE(cloud_.wait_log({{"kind", "http"}, {"path", kSignalPath}, {"status", 200}}, 1, 60s).size(), 1u);
  cloud_.add_fault({{"method", "GET"}, {"path", kSignalPath}, {"status", 503}, {"text", "down"}});
  EXPECT_EQ(shown(peer_.signals_through_close()), (std::vector<std::string>{"close"}));
  ASSERT_TRUE(peer_.send(peer_event::Closed{}));
  ASSERT_TRUE(ended());

  const auto line = [](int failures, const char* text) {
    return fmt::format(
        "lm-live signal poll failed session_id=s-1 failures={}: 机器通道被拒 503 Service Unavailable：{}", failures,
        text);
  };
  EXPECT_EQ(log.messages("WARN"), (std::vector<std::string>{line(1, "busy"), line(1, "down"), line(40, "down"),
                                                            line(80, "down"), line(120, "down")}));
  const json all = polls();
  std::size_t trailing_failures = 0;
  // Counts back from the newest poll to the last one that was not a 503. Exactly 120 shows that no
  // poll follows the one that reached the limit, and that the earlier 39 were not added in.
  for (auto it = all.rbegin(); it != all.rend() && (*it)["status"] == 503; ++it) ++trailing_failures;
  EXPECT_EQ(trailing_failures, 120u);
  EXPECT_EQ(status_posts(), std::vector<json>{});
  expect_released();
  EXPECT_EQ(
      log.messages("INFO"),
      std::vector<std::string>{
          "lm-live signal bridge ended session_id=s-1 camera_id=cam-1 reason=120 signal polls failed in a row: 机器通道被拒 503 Service Unavailable：down"});
}

// Ticks are 500 ms apart and the first poll comes at the start, so 20 s give 40 more and 41 in
// all. After the connect, 14 s bring 28 polls and no metering; the next second completes the 15 s
// period.
TEST_F(LiveSignalBridgeTest, ConnectedPostsActiveAndMeteringFollowsAtTheFirstPollAfterItsPeriod) {
  start(test_clock_deps());
  wait_polls(1);
  // Missed ticks come at once, one after another; nothing is metered before the viewer connects.
  clock_->advance(20s);
  wait_polls(41);
  ASSERT_TRUE(peer_.send(peer_event::BytesSent{1000}));
  ASSERT_TRUE(peer_.send(peer_event::Connected{}));
  wait_status_posts(1);
  clock_->advance(14s);
  wait_polls(41 + 28);
  clock_->advance(1s);
  wait_polls(41 + 28 + 2);
  wait_status_posts(2);
  ASSERT_TRUE(peer_.send(peer_event::Closed{}));
  EXPECT_EQ(shown(peer_.signals_through_close()), (std::vector<std::string>{"close"}));
  peer_.end_events();
  ASSERT_TRUE(ended());

  // The requests in order: "GET" per poll, the status posts as their bodies.
  std::vector<std::string> order;
  // The log is read over both paths at once, since the order between polls and status posts is the
  // point here. Bodies are parsed and dumped again so that both sides have their keys in the same
  // sorted order.
  for (const json& e : cloud_.log({{"kind", "http"}})) {
    order.push_back(e["method"] == "GET" ? std::string("GET") : json::parse(e["body"].get<std::string>()).dump());
  }
  std::vector<std::string> expected(41, "GET");
  // The post at the connect says 0 bytes although 1000 were reported before it; that figure goes
  // out with the metering. The metering post follows the 29th poll and not the 30th, because the
  // clock jumped over both ticks at once and already reads 15 s when the first of them is served.
  expected.push_back(active_post(0).dump());
  expected.insert(expected.end(), 29, "GET");
  expected.push_back(active_post(1000).dump());
  expected.push_back("GET");
  EXPECT_EQ(order, expected);
  EXPECT_EQ(events(), std::vector<std::string>{});
  expect_released();
}

// The byte count and the snapshot are sent ahead of the error, and the bridge must have kept both:
// 4096 appears in the failure post and the candidate counts in the event.
TEST_F(LiveSignalBridgeTest, PeerFailureDuringTheSessionIsPostedAndReportedOnceWithoutADrain) {
  start(test_clock_deps());
  wait_polls(1);
  ASSERT_TRUE(peer_.send(peer_event::BytesSent{4096}));
  ASSERT_TRUE(peer_.send(peer_event::Diag{LivePeerDiag{
      .last_ice_state = "disconnected", .inbound_packets = 12, .received = 3, .added = 3, .resolved_local = 1}}));
  ASSERT_TRUE(peer_.send(peer_event::Error{std::string(peer_text::kDisconnected)}));
  // The clock stands still and the peer keeps its channel: a drain would never end.
  ASSERT_TRUE(ended());
  EXPECT_EQ(shown(peer_.signals_through_close()), (std::vector<std::string>{"close"}));
  EXPECT_TRUE(peer_.wait_signals_ended());
  EXPECT_EQ(status_posts(), (std::vector<json>{failed_post(peer_text::kDisconnected, 4096)}));
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "LIVE_PEER_FAILED|session=s-1 camera=cam-1 outcome=failed remote_candidates received=3 "
                          "added=3 resolved_local=1 dropped=0 inbound_packets=12 ice_connected=false "
                          "last_ice_state=disconnected"}));
  expect_released();
}

// Once the cloud has ended the session, the drain still listens to the peer but acts selectively.
// Snapshot, bytes and error count, so a failure post with 2048 goes out; the late answer is not
// posted, and Connected causes no active post.
TEST_F(LiveSignalBridgeTest, PeerFailureDuringTheFinalDrainIsPostedAndReported) {
  poll_reply_once({{"ok", true}, {"signals", json::array()}, {"session_status", "ended"}});
  start(test_clock_deps());
  EXPECT_EQ(shown(peer_.signals_through_close()), (std::vector<std::string>{"close"}));
  ASSERT_TRUE(peer_.send(peer_event::Diag{LivePeerDiag{.received = 2, .added = 2, .dropped = 1}}));
  ASSERT_TRUE(peer_.send(peer_event::BytesSent{2048}));
  ASSERT_TRUE(peer_.send(peer_event::Answer{"too late"}));
  ASSERT_TRUE(peer_.send(peer_event::Connected{}));
  ASSERT_TRUE(peer_.send(peer_event::Error{std::string(peer_text::kConnectTimeout)}));
  ASSERT_TRUE(ended());
  EXPECT_EQ(status_posts(), (std::vector<json>{failed_post(peer_text::kConnectTimeout, 2048)}));
  EXPECT_EQ(cloud_.log({{"kind", "http"}, {"method", "POST"}, {"path", kSignalPath}}), json::array());
  // One dropped candidate decides the code: it is ICE_CANDIDATE_DROPPED although the outcome is
  // failed. ice_connected stays false despite the Connected event, since the text is taken from
  // the snapshot.
  EXPECT_EQ(events(),
            (std::vector<std::string>{
                "ICE_CANDIDATE_DROPPED|session=s-1 camera=cam-1 outcome=failed remote_candidates received=2 "
                "added=2 resolved_local=0 dropped=1 inbound_packets=0 ice_connected=false last_ice_state=none"}));
  expect_released();
}

// The peer stays silent after the close, so the deadline on the test clock has to finish the
// drain. The snapshot sent long before the end is then the one reported.
TEST_F(LiveSignalBridgeTest, FinalDrainEndsAtItsDeadlineWithTheLastSnapshot) {
  start(test_clock_deps());
  ASSERT_TRUE(peer_.send(peer_event::Diag{LivePeerDiag{.last_ice_state = "other", .received = 1, .added = 1}}));
  ASSERT_TRUE(peer_.send(peer_event::Answer{"v=0 answer"}));
  // The snapshot was sent before the answer, and the bridge takes events in order, so a posted
  // answer proves that the snapshot has been taken in too.
  ASSERT_TRUE(testing::eventually([&] { return cloud_.live_session(kSession)["posted"].size() == 1; }));
  cloud_.set_session_status(kSession, "ended");
  clock_->advance(500ms);  // one tick: the poll that ends the session
  EXPECT_EQ(shown(peer_.signals_through_close()), (std::vector<std::string>{"close"}));
  // This second close belongs to the end itself. It is awaited before the clock jumps two seconds,
  // because a drain beginning after the jump would count its time from there and wait on a clock
  // that no longer moves.
  EXPECT_EQ(shown(peer_.signals_through_close()), (std::vector<std::string>{"close"}));
  // The peer never answers the close; the drain gives up when its two seconds have passed.
  clock_->advance(2s);
  ASSERT_TRUE(ended());
  EXPECT_EQ(status_posts(), std::vector<json>{});
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "LIVE_PEER_NEVER_CONNECTED|session=s-1 camera=cam-1 outcome=closed remote_candidates "
                          "received=1 added=1 resolved_local=0 dropped=0 inbound_packets=0 ice_connected=false "
                          "last_ice_state=other"}));
  expect_released();
}

// Three answers and three ticks (1500 ms at 500 ms each) are ready at the same moment once the
// held post is released.
TEST_F(LiveSignalBridgeTest, ReadyEventsAndMissedTicksAreServedInTurn) {
  // The first answer post is held, so that events and ticks pile up behind it.
  cloud_.add_fault({{"method", "POST"}, {"path", kSignalPath}, {"times", 1}, {"hold", true}, {"json", {{"ok", true}}}});
  start(test_clock_deps());
  wait_polls(1);
  ASSERT_TRUE(peer_.send(peer_event::Answer{"a0"}));
  // The held request is already logged on arrival, so this wait makes sure that the bridge is
  // stuck in the post of a0 before anything is piled up behind it.
  ASSERT_GE(cloud_.wait_log({{"kind", "http"}, {"method", "POST"}, {"path", kSignalPath}}, 1, 60s).size(), 1u);
  for (const char* sdp : {"a1", "a2", "a3"}) ASSERT_TRUE(peer_.send(peer_event::Answer{sdp}));
  clock_->advance(1500ms);
  cloud_.release_stalls();
  ASSERT_GE(cloud_.wait_log({{"kind", "http"}, {"method", "POST"}, {"path", kSignalPath}}, 4, 60s).size(), 4u);
  wait_polls(4);
  ASSERT_TRUE(peer_.send(peer_event::Closed{}));
  peer_.end_events();
  ASSERT_TRUE(ended());

  std::vector<std::string> order;
  for (const json& e : cloud_.log({{"kind", "http"}})) {
    order.push_back(e["method"] == "GET"
                        ? std::string("GET")
                        : json::parse(e["body"].get<std::string>())["payload"]["sdp"].get<std::string>());
  }
  // Polls and answers alternate. Serving all events first would give a1, a2, a3 in a row, and
  // serving all ticks first three GETs in a row; either way one side could keep the other waiting
  // for long.
  EXPECT_EQ(order, (std::vector<std::string>{"GET", "a0", "GET", "a1", "GET", "a2", "GET", "a3"}));
}

// The peer is started before the first poll, so a failed start leaves the poll log empty. The
// cloud gets the general kInternal text, while the system's own reason goes to the warning in the
// log.
TEST_F(LiveSignalBridgeTest, PeerThatCannotStartFailsTheSessionAndReleasesIt) {
  auto log = testing::LogCapture::of_target("corvane_core::live");
  peer_.fail_next_start("Resource temporarily unavailable");
  start(test_clock_deps());
  ASSERT_TRUE(ended());
  EXPECT_EQ(peer_.starts(), 1);
  EXPECT_EQ(polls(), json::array());
  EXPECT_EQ(status_posts(), (std::vector<json>{failed_post(peer_text::kInternal, 0)}));
  EXPECT_EQ(events(),
            (std::vector<std::string>{
                "LIVE_PEER_FAILED|session=s-1 camera=cam-1 outcome=failed diag=unavailable（peer 未回诊断快照）"}));
  EXPECT_EQ(
      log.messages("WARN"),
      (std::vector<std::string>{"lm-live peer thread start failed session_id=s-1: Resource temporarily unavailable"}));
  EXPECT_EQ(log.messages("INFO"),
            std::vector<std::string>{"lm-live signal bridge ended session_id=s-1 camera_id=cam-1 reason=the peer could "
                                     "not be started"});
  expect_released();
}

TEST_F(LiveSignalBridgeTest, PostFailuresAreLoggedAndTheSessionGoesOn) {
  auto log = testing::LogCapture::of_target("corvane_core::live");
  // Removes the accepting status route of the fixture, so that the one answering 500 is the only
  // one left for that path.
  cloud_.clear_routes();
  cloud_.add_route({{"method", "POST"},
                    {"path", kBridgeStatusPath},
                    {"responses", json::array({{{"status", 500}, {"text", "no"}}})}});
  cloud_.add_fault({{"method", "POST"}, {"path", kSignalPath}, {"times", 1}, {"status", 409}, {"text", "gone"}});
  start(test_clock_deps());
  ASSERT_TRUE(peer_.send(peer_event::Answer{"v=0 answer"}));
  ASSERT_TRUE(peer_.send(peer_event::Connected{}));
  wait_status_posts(1);
  // The text is written out here and compared with peer_text::kDisconnected below, which pins the
  // wording of that constant as well as its way through the bridge.
  ASSERT_TRUE(peer_.send(peer_event::Error{"观看连接已断开，实况结束。"}));
  ASSERT_TRUE(ended());
  // Neither the refused answer nor the refused active post ends the session or is sent again. The
  // final failure post still goes out, and its own refusal is logged at DEBUG, not as a warning.
  EXPECT_EQ(status_posts(), (std::vector<json>{active_post(0), failed_post(peer_text::kDisconnected, 0)}));
  EXPECT_EQ(log.messages("WARN"),
            (std::vector<std::string>{
                "lm-live answer post failed session_id=s-1: 机器通道被拒 409 Conflict：gone",
                "lm-live active post failed session_id=s-1: 机器通道被拒 500 Internal Server Error：no"}));
  EXPECT_EQ(log.messages("DEBUG"),
            (std::vector<std::string>{
                "lm-live failed post not accepted session_id=s-1: 机器通道被拒 500 Internal Server Error：no"}));
}

TEST_F(LiveSignalBridgeTest, ProductPeerWithoutAnOfferFailsTheSessionAtItsOfferDeadline) {
  // Has to be set before real_clock_deps() copies the knobs. With an empty start_peer the bridge
  // runs its own peer in place of the scripted one, and that peer gives up after one second
  // without an offer.
  knobs_.peer_offer_wait_secs = 1;
  LiveBridgeDeps deps = real_clock_deps(20ms);
  deps.start_peer = nullptr;
  start(std::move(deps));
  ASSERT_TRUE(ended());
  EXPECT_EQ(status_posts(), (std::vector<json>{failed_post(peer_text::kNoOffer, 0)}));
  ASSERT_EQ(events().size(), 1u);
  // Just the beginning is compared, because what follows the outcome comes from a real peer and
  // not from a snapshot that the test wrote.
  EXPECT_THAT(events()[0], ::testing::StartsWith("LIVE_PEER_FAILED|session=s-1 camera=cam-1 outcome=failed "));
  expect_released();
}

// ---- outcome report ----

TEST(PeerOutcomeEvent, Table) {
  // A snapshot of a session that went well. Closed with it gives no event, yet failed with it
  // still gives LIVE_PEER_FAILED, so a failure is reported even when ICE had connected.
  const LivePeerDiag connected{
      .last_ice_state = "connected", .inbound_packets = 40, .received = 2, .added = 2, .ice_connected = true};
  const struct {
    const char* name;
    const char* camera;
    const char* outcome;
    std::optional<LivePeerDiag> diag;
    std::optional<std::string> event;  // "code|message"
  } cases[] = {
      {"failed without snapshot", "cam-1", "failed", std::nullopt,
       "LIVE_PEER_FAILED|session=s-1 camera=cam-1 outcome=failed diag=unavailable（peer 未回诊断快照）"},
      {"closed without snapshot", "cam-1", "closed", std::nullopt, std::nullopt},
      {"closed, connected", "cam-1", "closed", connected, std::nullopt},
      {"empty camera id", "", "failed", std::nullopt,
       "LIVE_PEER_FAILED|session=s-1 camera= outcome=failed diag=unavailable（peer 未回诊断快照）"},
      {"failed, connected snapshot", "cam-1", "failed", connected,
       "LIVE_PEER_FAILED|session=s-1 camera=cam-1 outcome=failed remote_candidates received=2 added=2 resolved_local=0 "
       "dropped=0 inbound_packets=40 ice_connected=true last_ice_state=connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto event = peer_outcome_event("s-1", c.camera, c.outcome, c.diag);
    ASSERT_EQ(event.has_value(), c.event.has_value());
    // The assertion above has made sure that both sides agree on whether there is an event, so
    // rows that expect none stop here before anything is dereferenced.
    if (!event) continue;
    EXPECT_EQ(event->level, "warning");
    EXPECT_EQ(event->step, "lm_live_peer");
    EXPECT_EQ(event->error_code.value_or("") + "|" + event->message, *c.event);
    // The ids stand in the message text and nowhere else; the event's own id fields stay unset.
    EXPECT_EQ(event->session_id, std::nullopt);
    EXPECT_EQ(event->camera_id, std::nullopt);
  }
}

// The first call runs before the hub has a cloud part and must simply return. Of the two later
// ones, closed without a snapshot queues nothing, so the single entry comes from the failed one.
// block_on returns when the coroutine is done, which is why the vector needs no lock.
TEST(ReportPeerOutcome, QueuesThroughTheHubsDiagnosticsAndNeedsNone) {
  runtime::TaskRuntime runtime{1, "outcome-test"};
  auto hub = ws::create_hub_state(config::HubConfig{});
  runtime.block_on(report_peer_outcome("s-1", "cam-1", "failed", std::nullopt, hub));  // no diagnostics service
  std::vector<records::DiagEvent> queued;
  hub->cloud.set(std::make_shared<cloud::CloudPart>([&](records::DiagEvent event) -> boost::asio::awaitable<void> {
    queued.push_back(std::move(event));
    co_return;
  }));
  runtime.block_on(report_peer_outcome("s-1", "cam-1", "closed", std::nullopt, hub));
  runtime.block_on(report_peer_outcome("s-1", "cam-1", "failed", std::nullopt, hub));
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].error_code, "LIVE_PEER_FAILED");
}

}  // namespace
}  // namespace corvane::live
