// The live gateway's shared state: tracker, always-on drivers, per-session ledgers, relay steps,
// direct pushes and the push tool, on a test clock.
#include "core/live/live_gateway.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/live/live_debug.hpp"
#include "core/runtime/race.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"

using namespace corvane;
using namespace corvane::live;
using corvane::testing::LogCapture;
using std::chrono::seconds;

namespace {

constexpr RelayClass kTls = "tls_verify_failed";
constexpr RelayClass kDtls = "dtls_timeout";

struct GatewayFixture {
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  LiveGateway gateway{{}, make_options()};

  LiveGatewayOptions make_options() {
    LiveGatewayOptions options;
    options.clock = clock;
    options.stream_candidates = [] { return std::vector<std::filesystem::path>{}; };
    return options;
  }
};

// Lines of the live gateway's target, as "LEVEL message".
std::vector<std::string> gateway_lines(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.tagged()) {
    if (line.find("live: ") != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace

// A table of the state's edge cases; each case runs on a fresh state.
TEST(LiveGatewayState, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(GatewayFixture&)> run;
  };
  const std::vector<Case> cases = {
      {"a fresh state: plane down, first self-test claim wins, second loses",
       [](GatewayFixture& f) {
         EXPECT_FALSE(f.gateway.mediamtx_plane_up());
         EXPECT_TRUE(f.gateway.begin_push_selftest_once());
         EXPECT_FALSE(f.gateway.begin_push_selftest_once());
         EXPECT_TRUE(f.gateway.push_selftest_running_for_tests());
       }},
      {"untracking keeps last_viewing_at once the tracker is empty",
       [](GatewayFixture& f) {
         f.gateway.track("A");
         f.clock->advance(seconds(5));
         f.gateway.track("B");
         f.clock->advance(seconds(5));
         const MonoTime untrack_b = f.clock->mono_now();
         f.gateway.untrack("B");
         EXPECT_EQ(f.gateway.last_viewing_at_for_tests(), untrack_b);
         f.clock->advance(seconds(5));
         f.gateway.untrack("A");
         EXPECT_EQ(f.gateway.last_viewing_at_for_tests(), untrack_b);
         EXPECT_TRUE(f.gateway.tracked_sessions().empty());
       }},
      {"untracking an unknown session while another is tracked stamps now",
       [](GatewayFixture& f) {
         f.gateway.track("A");
         f.clock->advance(seconds(7));
         f.gateway.untrack("nobody");
         EXPECT_EQ(f.gateway.last_viewing_at_for_tests(), f.clock->mono_now());
         EXPECT_TRUE(f.gateway.is_tracked("A"));
       }},
      {"tracking again restarts the tracked-since instant",
       [](GatewayFixture& f) {
         f.gateway.track("A");
         f.clock->advance(seconds(3));
         f.gateway.track("A");
         EXPECT_EQ(f.gateway.tracked_since("A"), f.clock->mono_now());
         EXPECT_EQ(f.gateway.tracked_since("B"), std::nullopt);
       }},
      {"an empty always-on list removes and returns every driver",
       [](GatewayFixture& f) {
         f.gateway.set_always_on_cameras({"c1", "c2"});
         f.gateway.put_always_on_driver("c1", AlwaysOnDriver{"s1", "https://relay", "t", std::nullopt, 0});
         f.gateway.put_always_on_driver("c2", AlwaysOnDriver{"s2", "https://relay", "t", "rtsp://cam", 2});
         auto removed = f.gateway.set_always_on_cameras({});
         std::sort(removed.begin(), removed.end());
         EXPECT_EQ(removed, (std::vector<std::pair<std::string, std::string>>{{"c1", "s1"}, {"c2", "s2"}}));
         EXPECT_TRUE(f.gateway.always_on_drivers().empty());
         EXPECT_FALSE(f.gateway.is_always_on("c1"));
       }},
      {"a list that keeps every driver's camera removes nothing and replaces the set",
       [](GatewayFixture& f) {
         f.gateway.set_always_on_cameras({"c1"});
         f.gateway.put_always_on_driver("c1", AlwaysOnDriver{"s1", "https://relay", "t", std::nullopt, 1});
         EXPECT_TRUE(f.gateway.set_always_on_cameras({"c1", "c3", "c3"}).empty());
         EXPECT_TRUE(f.gateway.is_always_on("c3"));
         EXPECT_EQ(f.gateway.always_on_driver("c1")->kind, 1);
       }},
      {"dropping the driver of a session returns its camera once",
       [](GatewayFixture& f) {
         f.gateway.put_always_on_driver("c1", AlwaysOnDriver{"s1", "", "", std::nullopt, 0});
         EXPECT_EQ(f.gateway.drop_always_on_driver_of_session("s1"), "c1");
         EXPECT_EQ(f.gateway.drop_always_on_driver_of_session("s1"), std::nullopt);
       }},
      {"retention with an empty list or only absent ids clears the ledgers",
       [](GatewayFixture& f) {
         for (const char* s : {"s1", "s2"}) {
           f.gateway.register_frame_probe(s, "cam");
           f.gateway.mark_relay_health_probe(s, 10);
           f.gateway.mark_anomaly_reported(s);
           f.gateway.set_failure_verdict(s, kTls);
           f.gateway.record_push_health(s, PushEvidence{kTls, 0, 1, {}});
           f.gateway.mark_push_armed(s);
         }
         f.gateway.retain_sessions({"s2"});
         EXPECT_EQ(f.gateway.failure_verdict("s1"), std::nullopt);
         EXPECT_EQ(f.gateway.failure_verdict("s2"), kTls);
         EXPECT_TRUE(f.gateway.relay_steps("s2").armed_at.has_value());
         f.gateway.retain_sessions({"absent"});
         f.gateway.retain_frame_probes({});
         for (const char* s : {"s1", "s2"}) {
           EXPECT_EQ(f.gateway.relay_health_mark(s), std::nullopt);
           EXPECT_EQ(f.gateway.anomaly_reported_at(s), std::nullopt);
           EXPECT_EQ(f.gateway.failure_verdict(s), std::nullopt);
           EXPECT_EQ(f.gateway.relay_steps(s), RelaySteps{});
         }
         f.clock->advance(seconds(3600));
         EXPECT_TRUE(f.gateway.due_frame_probes(f.clock->mono_now()).empty());
       }},
      {"frame probes fall due at the knob's delay, not before, and stay until cleared",
       [](GatewayFixture& f) {
         const auto delay = current_live_debug_params().fork_frame_probe_delay_secs;
         f.gateway.register_frame_probe("s1", "cam1");
         f.clock->advance(seconds(delay - 1));
         EXPECT_TRUE(f.gateway.due_frame_probes(f.clock->mono_now()).empty());
         f.clock->advance(seconds(1));
         const auto due = f.gateway.due_frame_probes(f.clock->mono_now());
         EXPECT_EQ(due, (std::vector<std::pair<std::string, std::string>>{{"s1", "cam1"}}));
         EXPECT_EQ(f.gateway.due_frame_probes(f.clock->mono_now()).size(), 1u);
         f.gateway.clear_frame_probe("s1");
         EXPECT_TRUE(f.gateway.due_frame_probes(f.clock->mono_now()).empty());
       }},
      {"push health with only push_started ors the flag in and stamps nothing",
       [](GatewayFixture& f) {
         PushEvidence started;
         started.flags.push_started = true;
         const PushHealth health = f.gateway.record_push_health("s1", started);
         EXPECT_TRUE(health.flags.push_started);
         EXPECT_EQ(health.last_evidence_at, std::nullopt);
         EXPECT_EQ(health.first_class, std::nullopt);
       }},
      {"push health keeps the first class, adds exits and stamps evidence",
       [](GatewayFixture& f) {
         PushEvidence first{kDtls, 0, 2, {}};
         first.flags.dtls_timeout = true;
         f.gateway.record_push_health("s1", first);
         f.clock->advance(seconds(4));
         const PushHealth health = f.gateway.record_push_health("s1", PushEvidence{kTls, 0, 0xFFFFFFFFu, {}});
         EXPECT_EQ(health.first_class, kDtls);
         EXPECT_EQ(health.exits, 1u);  // 2 + (2^32 - 1) wraps
         EXPECT_TRUE(health.flags.dtls_timeout);
         EXPECT_EQ(health.last_evidence_at, f.clock->mono_now());
       }},
      {"relay steps of an unknown session are all absent and create nothing",
       [](GatewayFixture& f) {
         EXPECT_EQ(f.gateway.relay_steps("ghost"), RelaySteps{});
         f.gateway.retain_sessions({"ghost"});
         EXPECT_EQ(f.gateway.relay_steps("ghost"), RelaySteps{});
       }},
      {"stopping a push registered without a sender removes it and signals nothing",
       [](GatewayFixture& f) {
         auto status = std::make_shared<DirectPushStatus>();
         status->update([](DirectPushStatusValue& v) {
           v.exits = 3;
           v.running = true;
         });
         f.gateway.register_direct_push_status("s1", status);
         EXPECT_EQ(f.gateway.direct_push_status("s1")->exits, 3u);
         f.gateway.stop_direct_push("s1");
         EXPECT_EQ(f.gateway.direct_push_status("s1"), std::nullopt);
         EXPECT_EQ(status.use_count(), 1);
         f.gateway.stop_direct_push("s1");  // absent: nothing
       }},
      {"a stop reaches the push's receiver; a replaced entry closes the old channel",
       [](GatewayFixture& f) {
         auto [stop1, wait1] = make_push_stop_channel();
         auto [stop2, wait2] = make_push_stop_channel();
         f.gateway.register_direct_push("s1", std::move(stop1), std::make_shared<DirectPushStatus>());
         f.gateway.register_direct_push("s1", std::move(stop2), std::make_shared<DirectPushStatus>());
         EXPECT_TRUE(wait1.ended());
         EXPECT_FALSE(corvane::testing::run_coro(wait1.wait()));  // closed, not stopped
         EXPECT_FALSE(wait2.ended());
         f.gateway.stop_direct_push("s1");
         EXPECT_TRUE(corvane::testing::run_coro(wait2.wait()));
       }},
      {"a self-test that found nothing: no program to run, the hook still names the first candidate",
       [](GatewayFixture& f) {
         f.gateway.record_push_selftest(std::nullopt, 2);
         EXPECT_EQ(f.gateway.resolve_push_program(), std::nullopt);
         EXPECT_EQ(f.gateway.push_program_text(), "ffmpeg");
         EXPECT_FALSE(f.gateway.begin_push_selftest_once());
       }},
      {"a stored path with a space is quoted in the hook and kept plain for the supervisor",
       [](GatewayFixture& f) {
         f.gateway.record_push_selftest("/opt/Live Tools/ffmpeg-stream", 0);
         EXPECT_EQ(f.gateway.push_program_text(), "\"/opt/Live Tools/ffmpeg-stream\"");
         EXPECT_EQ(f.gateway.resolve_push_program(), "/opt/Live Tools/ffmpeg-stream");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayFixture fixture;
    c.run(fixture);
  }
}

TEST(LiveGatewayState, BeforeAnySelfTestTheFirstStreamingCandidateIsUsed) {
  LiveGatewayOptions options;
  options.stream_candidates = [] {
    return std::vector<std::filesystem::path>{"/srv/hub/resources/ffmpeg-stream", "/usr/bin/ffmpeg"};
  };
  LiveGateway gateway({}, options);
  EXPECT_EQ(gateway.resolve_push_program(), "/srv/hub/resources/ffmpeg-stream");
  EXPECT_EQ(gateway.push_program_text(), "/srv/hub/resources/ffmpeg-stream");
  gateway.record_push_selftest(std::nullopt, kPushNotProbed);
  EXPECT_EQ(gateway.push_program_text(), "/srv/hub/resources/ffmpeg-stream");
}

TEST(LiveGatewayState, SixteenConcurrentSelfTestClaimsGiveOneWinner) {
  for (int round = 0; round < 20; ++round) {
    LiveGateway gateway;
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (gateway.begin_push_selftest_once()) winners.fetch_add(1);
      });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    ASSERT_EQ(winners.load(), 1) << "round " << round;
  }
}

TEST(LiveGatewayState, RelayEvidenceLogsItsStepsInOrderAndOnlyTheFirstTime) {
  LogCapture log;
  GatewayFixture f;
  PushEvidence evidence{kTls, 0, 2, {}};
  evidence.flags.push_started = true;
  f.gateway.record_relay_evidence("s-1", evidence);
  f.gateway.record_relay_evidence("s-1", evidence);
  log.stop();
  EXPECT_EQ(
      gateway_lines(log),
      (std::vector<std::string>{
          "INFO live: relay_step session=s-1 step=push_started（mediamtx.log 实证 runOnAvailable 已启动）",
          "WARN live: relay_step session=s-1 step=push_exit exits_total=2（转推进程退出、runOnReadyRestart 将重拉）",
          "WARN live: relay_step session=s-1 step=push_failed class=tls_verify_failed（首个转推错误分类）",
          "WARN live: relay_step session=s-1 step=push_exit exits_total=4（转推进程退出、runOnReadyRestart 将重拉）",
      }));
  const RelaySteps steps = f.gateway.relay_steps("s-1");
  EXPECT_EQ(steps.exits_total, 4u);
  EXPECT_EQ(steps.first_failure_class, kTls);
  EXPECT_EQ(steps.started_at, f.clock->mono_now());
}

TEST(LiveGatewayState, EachRelayStepMarkLogsOnceAndKeepsTheFirstInstant) {
  LogCapture log;
  GatewayFixture f;
  const MonoTime first = f.clock->mono_now();
  f.gateway.mark_push_armed("s-2");
  f.gateway.mark_push_started("s-2");
  f.gateway.mark_push_handshake("s-2");
  f.clock->advance(seconds(9));
  f.gateway.mark_push_armed("s-2");
  f.gateway.mark_push_started("s-2");
  f.gateway.mark_push_handshake("s-2");
  log.stop();
  EXPECT_EQ(gateway_lines(log), (std::vector<std::string>{
                                    "INFO live: relay_step session=s-2 step=push_armed（path 已配置 runOnReady 转推）",
                                    "INFO live: relay_step session=s-2 step=push_started（转推进程已启动）",
                                    "INFO live: relay_step session=s-2 step=push_handshake（转推活体在位、判已建立）",
                                }));
  const RelaySteps steps = f.gateway.relay_steps("s-2");
  EXPECT_EQ(steps.armed_at, first);
  EXPECT_EQ(steps.started_at, first);
  EXPECT_EQ(steps.handshake_at, first);
}

TEST(LiveGatewayState, MarksFromManyThreadsLogEachStepExactlyOnce) {
  LogCapture log;
  LiveGateway gateway;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 50; ++n) gateway.mark_push_armed("s-3");
    });
  }
  for (auto& t : threads) t.join();
  log.stop();
  EXPECT_EQ(gateway_lines(log).size(), 1u);
}

// The stop wait is one side of a race: losing it leaves the channel usable, and a stop from
// another thread wakes a parked wait.
TEST(LiveGatewayState, AStopWaitCanLoseARaceAndStillReceiveTheStop) {
  namespace asio = boost::asio;
  auto [stop, wait] = make_push_stop_channel();
  const auto lost = corvane::testing::run_coro([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    auto first = co_await runtime::race(wait.wait(), timer.async_wait(asio::use_awaitable));
    co_return first.index();
  }());
  EXPECT_EQ(lost, 1u);
  EXPECT_FALSE(wait.ended());

  std::thread sender([&stop] {
    // Sent while the wait below is parked or before it starts: both end it with true.
    stop.send();
  });
  EXPECT_TRUE(corvane::testing::run_coro(wait.wait()));
  sender.join();
}
