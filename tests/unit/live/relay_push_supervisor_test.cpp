// The supervised direct push with the push program test double (and Debian's ffmpeg): restarts,
// stops, failed spawns, the tracker test, the prune, the command line and the WHIP leg to the fake
// cloud. Waits are on the status, the double's run log and the fake cloud's log, never on time.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/live/live_gateway.hpp"
#include "core/live/relay_push.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/fake_push.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/rtsp_camera.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::live;
using corvane::testing::eventually;
using corvane::testing::FakePush;
using corvane::testing::LogCapture;
using nlohmann::json;

namespace {

// Log target on which the captures below filter. The supervisor's lines about exits, failed
// spawns, departed sessions and prunes are all looked up under it.
constexpr const char* kSupervisorTarget = "corvane_core::live_gateway";

// Tests start a push in one of two ways. start_direct_push registers it with the gateway, so its
// state is read with direct_push_status and it is ended with stop_direct_push. supervise() spawns
// the supervisor coroutine directly, so the test itself holds the stop sender, the status and the
// task and can see the task finish. Except for the ffmpeg test and the failed spawns, the child is
// the double behind push_, which takes its script from set_control and lists each start in runs().
class RelayPushSupervisor : public ::testing::Test {
 protected:
  // The pause is the wait between a child's exit and its next start: tests set an hour to hold the
  // supervisor in it and 1 ms to pass it quickly. The port ends up in the camera URL that the push
  // reads from.
  std::shared_ptr<LiveGateway> make_gateway(std::chrono::milliseconds pause = std::chrono::seconds(1),
                                            std::uint16_t rtsp_port = 8554) {
    LiveGatewayOptions options;
    options.endpoints.rtsp_port = rtsp_port;
    options.push_restart_pause = pause;
    // With the double as the sole candidate, start_direct_push cannot pick a push program
    // installed on the machine. supervise() gets its program as an argument and does not depend on
    // this list.
    options.stream_candidates = [] { return std::vector<std::filesystem::path>{FakePush::executable()}; };
    return std::make_shared<LiveGateway>(SubmitDiagnostic{}, options);
  }

  // The stop sender is optional so that a test can destroy it with reset(), which the supervisor
  // must treat like a sent stop.
  struct Started {
    std::shared_ptr<DirectPushStatus> status = std::make_shared<DirectPushStatus>();
    std::optional<PushStopSender> stop;
    runtime::TaskHandle task;
  };
  // A supervisor whose handle, stop sender and status the test keeps.
  Started supervise(const std::shared_ptr<LiveGateway>& gateway, const std::string& session, std::string program,
                    const std::string& relay_base = "https://relay.test", const std::string& token = "tok") {
    Started started;
    auto [sender, receiver] = make_push_stop_channel();
    started.stop.emplace(std::move(sender));
    auto args = build_push_args(local_camera_rtsp_url(*gateway, "c1"), session, relay_base, token);
    // Status is shared: the test polls the same object that the supervisor writes. The receiver
    // moves into the coroutine, so the sender in started.stop is the test's one means to stop it.
    started.task = runtime::TaskHandle::spawn(
        rt_.executor(), relay_push_supervisor(gateway, session, "c1", std::move(program), std::move(args),
                                              started.status, std::move(receiver)));
    return started;
  }

  // Reads the accumulated health by recording empty evidence. Such a record adds no exit and sets
  // no evidence time, so repeated calls give the same counts; the test of a stopped child relies
  // on this when it expects last_evidence_at to be unset.
  static PushHealth health(LiveGateway& gateway, const std::string& session) {
    return gateway.record_push_health(session, PushEvidence{});
  }

  // Declared before rt_ and therefore destroyed after it, so the double outlives the runtime whose
  // tasks start its program.
  FakePush push_;
  runtime::TaskRuntime rt_{2, "push-test"};
};

// True for an empty list as well, so the callers first wait until the runs they expect are logged.
bool all_gone(const std::vector<FakePush::Run>& runs) {
  for (const auto& run : runs) {
    if (!corvane::testing::process_gone(static_cast<std::uint32_t>(run.pid))) return false;
  }
  return true;
}

}  // namespace

TEST_F(RelayPushSupervisor, AnExitIsCountedAndRestartedAndTheNewestNamedLineOfTheRunWins) {
  LogCapture log = LogCapture::of_target(kSupervisorTarget);
  const auto gateway = make_gateway();
  gateway->track("s1");
  // The first run ends with code 0, which still counts as an exit and leads to a restart. Its
  // second line replaces the class of the first; "frame=1" names no class and so leaves
  // push_connect_failed in place. The second run holds, which gives the test a stable state to
  // look at.
  push_.set_control(
      {{"runs",
        {{{"stderr", {"whip: offer refused: error 500", "Connection refused error", "frame=1"}}, {"exit", 0}},
         {{"hold", true}}}}});
  ASSERT_TRUE(start_direct_push(gateway, rt_.executor(), "s1", "c1", "https://relay.test", "tok"));

  // Two logged runs alone would not show that the supervisor has already reset the status for the
  // new child, so the running flag is awaited too.
  ASSERT_TRUE(eventually([&] {
    const auto status = gateway->direct_push_status("s1");
    return push_.runs().size() == 2 && status && status->running;
  }));
  const DirectPushStatusValue status = *gateway->direct_push_status("s1");
  EXPECT_EQ(status.exits, 1u);
  EXPECT_EQ(status.last_class, std::nullopt);  // the new run starts without a class
  EXPECT_FALSE(status.start_failed);
  const PushHealth h = health(*gateway, "s1");
  // Health and relay steps keep the class of the ended run, while the status above was cleared for
  // the new one.
  EXPECT_EQ(h.first_class, "push_connect_failed");
  EXPECT_EQ(h.exits, 1u);
  const RelaySteps steps = gateway->relay_steps("s1");
  EXPECT_TRUE(steps.started_at.has_value());
  EXPECT_EQ(steps.exits_total, 1u);
  EXPECT_EQ(steps.first_failure_class, "push_connect_failed");
  EXPECT_TRUE(log.contains(
      "live: 会话 s1 转推件退出（相机 c1，class=Some(\"push_connect_failed\")），监督式直推 ≤1s 退避重启"));

  // No wait follows, so the child must already be gone when stop_direct_push returns, and the
  // entry with it.
  gateway->stop_direct_push("s1");
  EXPECT_TRUE(all_gone(push_.runs()));
  EXPECT_EQ(gateway->direct_push_status("s1"), std::nullopt);
  EXPECT_EQ(push_.runs().size(), 2u);
  // A stop writes no exit line.
  std::size_t exit_lines = 0;
  // Each find comparison adds 0 or 1. The one match belongs to the first run's own exit.
  for (const auto& m : log.messages("WARN")) exit_lines += m.find("转推件退出") != std::string::npos;
  EXPECT_EQ(exit_lines, 1u);
}

TEST_F(RelayPushSupervisor, AStopDuringThePauseEndsItWithoutANewSpawn) {
  const struct {
    const char* name;
    bool drop_sender;
  } cases[] = {{"stop sent", false}, {"sender dropped", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a pause of an hour, a task that finishes within the wait can only have been ended by
    // the stop.
    const auto gateway = make_gateway(std::chrono::hours(1));
    // Both cases share the double and its run log, so each needs its own session for runs_of to
    // tell the runs apart.
    const std::string session = std::string("s-") + (c.drop_sender ? "drop" : "send");
    gateway->track(session);
    push_.set_control({{"run", {{"exit", 3}}}});
    Started started = supervise(gateway, session, FakePush::executable().string());
    // One counted exit means that the child has ended and that the supervisor has nothing left but
    // the pause before a new spawn.
    ASSERT_TRUE(eventually([&] { return started.status->get().exits == 1; }));
    if (c.drop_sender) {
      started.stop.reset();
    } else {
      started.stop->send();
    }
    ASSERT_TRUE(eventually([&] { return started.task.finished(); }));
    EXPECT_EQ(push_.runs_of(session).size(), 1u);
    EXPECT_FALSE(started.status->get().running);
    EXPECT_EQ(health(*gateway, session).exits, 1u);
  }
}

TEST_F(RelayPushSupervisor, AStopWhileTheChildRunsEndsTheChild) {
  const auto gateway = make_gateway();
  gateway->track("s1");
  push_.set_control({{"run", {{"hold", true}}}});
  Started started = supervise(gateway, "s1", FakePush::executable().string());
  // Waiting for the logged run as well as the flag gives all_gone a process id to check.
  ASSERT_TRUE(eventually([&] { return started.status->get().running && push_.runs().size() == 1; }));
  started.stop->send();
  ASSERT_TRUE(eventually([&] { return started.task.finished(); }));
  EXPECT_TRUE(all_gone(push_.runs()));
  const DirectPushStatusValue status = started.status->get();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.exits, 0u);  // a stop is no exit
  // The supervisor recorded no evidence for the stopped run, so a stop by the user is not reported
  // later as a failure of the relay.
  EXPECT_EQ(health(*gateway, "s1").last_evidence_at, std::nullopt);
}

TEST_F(RelayPushSupervisor, AProgramThatCannotStartFailsOnceWithoutRetry) {
  LogCapture log = LogCapture::of_target(kSupervisorTarget);
  corvane::testing::TempDir dir;
  // The session is tracked and the stop sender stays alive, so neither a departure nor a stop can
  // end the task; the failed spawn has to. With a pause of 1 ms a retry would not be hidden by a
  // long wait.
  const auto gateway = make_gateway(std::chrono::milliseconds(1));
  gateway->track("s1");
  Started started = supervise(gateway, "s1", (dir / "no-such-push").string());
  ASSERT_TRUE(eventually([&] { return started.task.finished(); }));
  const DirectPushStatusValue status = started.status->get();
  EXPECT_EQ(status.last_class, "spawn_failed");
  EXPECT_TRUE(status.start_failed);
  EXPECT_FALSE(status.running);
  // The two counters differ here: the status counts exits of children that ran, hence 0, while the
  // health below counts the failed spawn as 1.
  EXPECT_EQ(status.exits, 0u);
  const PushHealth h = health(*gateway, "s1");
  EXPECT_EQ(h.first_class, "spawn_failed");
  EXPECT_EQ(h.exits, 1u);
  // The start time belongs to a child that really started, so a failed spawn leaves it unset.
  EXPECT_EQ(gateway->relay_steps("s1").started_at, std::nullopt);
  const auto warns = log.messages("WARN");
  ASSERT_FALSE(warns.empty());
  EXPECT_TRUE(warns.back().starts_with("live: 会话 s1 监督式直推 spawn 失败（相机 c1）：cannot start "))
      << warns.back();
  EXPECT_NE(warns.back().find("No such file or directory"), std::string::npos);
}

TEST_F(RelayPushSupervisor, TheErrorOutputIsReadInLinesOfAtMost8KiBAndEndsAtABadLine) {
  // Each character takes 3 bytes, so the loop stops at 4000 characters, exactly 12000 bytes. After
  // the 12 bytes of "whip error: ", 8192 - 12 = 8180 bytes remain before the cut, which is 2726
  // whole characters and 2 bytes of the next.
  const std::string chinese_tail = [] {
    std::string t;
    while (t.size() < 12000) t += "错";
    return t;
  }();
  const struct {
    const char* name;
    json run;
    // Empty when no complete, readable line within the limit named a class; the run's exit is
    // counted all the same.
    std::optional<RelayClass> expected;
  } cases[] = {
      {"a long line is named by its first 8 KiB",
       {{"stderr", {"whip error " + std::string(20000, 'x')}}},
       "whip_push_failed"},
      {"words past 8 KiB are dropped", {{"stderr", {std::string(9000, 'x') + " whip error"}}}, std::nullopt},
      // 12 bytes and then 3 per character: the cut falls inside one.
      {"a cut inside a character is no decoding error",
       {{"stderr", {"whip error: " + chinese_tail}}},
       "whip_push_failed"},
      {"a line that is not UTF-8 ends the reading",
       {{"stderr_raw", {"\xC3\xBF\xC3\xBE error", "Connection refused error"}}},
       std::nullopt},
      {"the newest named line before a bad one stays",
       {{"stderr", {"whip error"}}, {"stderr_raw", {"\xC3\xBF bad", "Connection refused error"}}},
       "whip_push_failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = "r" + std::to_string(++n);
    push_.set_control({{"run", c.run}});
    // A new gateway for each case, so no class or exit of an earlier case can show up in the
    // health.
    const auto gateway = make_gateway();
    Started started = supervise(gateway, session, FakePush::executable().string());  // untracked: one run
    ASSERT_TRUE(eventually([&] { return started.task.finished(); }));
    EXPECT_EQ(health(*gateway, session).exits, 1u);
    EXPECT_EQ(health(*gateway, session).first_class, c.expected);
  }
}

TEST_F(RelayPushSupervisor, WithoutAPushProgramNothingStartsAndTheMissingMuxerIsRecorded) {
  LiveGatewayOptions options;
  // An empty candidate list stands for a machine without a push program.
  options.stream_candidates = [] { return std::vector<std::filesystem::path>{}; };
  const auto gateway = std::make_shared<LiveGateway>(SubmitDiagnostic{}, options);
  gateway->track("s1");
  EXPECT_FALSE(start_direct_push(gateway, rt_.executor(), "s1", "c1", "https://relay.test", "tok"));
  // Although the start returns false, an entry is registered, so that the reason can be read from
  // the status. No child ran, hence 0 exits together with start_failed.
  EXPECT_EQ(gateway->direct_push_status("s1"),
            (DirectPushStatusValue{.last_class = "muxer_missing", .exits = 0, .running = false, .start_failed = true}));
  EXPECT_EQ(gateway->relay_steps("s1").first_failure_class, "muxer_missing");
  EXPECT_TRUE(push_.runs().empty());
  // Registered without a stop sender: stopping it only removes the entry.
  gateway->stop_direct_push("s1");
  EXPECT_EQ(gateway->direct_push_status("s1"), std::nullopt);
}

TEST_F(RelayPushSupervisor, ASessionThatLeftTheTrackerEndsAfterTheRunningChildExits) {
  LogCapture log = LogCapture::of_target(kSupervisorTarget);
  const auto gateway = make_gateway(std::chrono::milliseconds(1));
  gateway->track("s1");
  // The child waits for release() and then exits with 1, which lets the test untrack the session
  // while the child is surely running.
  push_.set_control({{"run", {{"hold", true}, {"exit", 1}}}});
  Started started = supervise(gateway, "s1", FakePush::executable().string());
  ASSERT_TRUE(eventually([&] { return started.status->get().running && push_.runs().size() == 1; }));
  // Leaving the tracker does not end the child. The supervisor looks at the tracker after an exit,
  // so the exit line must come before the departure line.
  gateway->untrack("s1");
  push_.release();
  ASSERT_TRUE(eventually([&] { return started.task.finished(); }));
  // The pause is 1 ms, so it is the tracker test and not a long wait that keeps a second run from
  // starting.
  EXPECT_EQ(push_.runs().size(), 1u);
  EXPECT_FALSE(started.status->get().running);
  const std::string text = log.messages();
  const auto exit_line = text.find("live: 会话 s1 转推件退出（相机 c1，class=None）");
  const auto departure = text.find("live: 会话 s1 已离 tracker，监督式直推退出（相机 c1）");
  ASSERT_NE(exit_line, std::string::npos) << text;
  ASSERT_NE(departure, std::string::npos) << text;
  EXPECT_LT(exit_line, departure);
}

TEST_F(RelayPushSupervisor, ThePruneStopsEveryPushWhoseSessionIsNotListed) {
  LogCapture log = LogCapture::of_target(kSupervisorTarget);
  const auto gateway = make_gateway();
  push_.set_control({{"run", {{"hold", true}}}});
  for (const char* session : {"s1", "s2", "s3"}) {
    gateway->track(session);
    ASSERT_TRUE(start_direct_push(gateway, rt_.executor(), session, "c1", "https://relay.test", "tok"));
  }
  ASSERT_TRUE(eventually([&] { return push_.runs().size() == 3; }));

  // The list decides, not the gateway's own tracker: s2 and s3 are still tracked there and are
  // stopped all the same. The listed s9 has no push and changes nothing.
  prune_untracked_direct_pushes(*gateway, {"s1", "s9"});
  EXPECT_EQ(gateway->direct_push_sessions(), std::vector<std::string>{"s1"});
  // Checked without a wait, so the prune must return after the stopped children have ended.
  EXPECT_TRUE(all_gone(push_.runs_of("s2")));
  EXPECT_TRUE(all_gone(push_.runs_of("s3")));
  EXPECT_TRUE(gateway->direct_push_status("s1")->running);

  prune_untracked_direct_pushes(*gateway, {});
  EXPECT_TRUE(gateway->direct_push_sessions().empty());
  EXPECT_TRUE(all_gone(push_.runs()));
  for (const char* session : {"s1", "s2", "s3"}) {
    EXPECT_TRUE(log.contains(fmt::format("live: 会话 {} 已离 tracker，停监督式直推（prune 兜底）", session)))
        << session;
  }
  // Still the three first runs: a pruned push is not restarted.
  EXPECT_EQ(push_.runs().size(), 3u);
}

TEST_F(RelayPushSupervisor, TheWhipLegCarriesTheEncodedTokenAndVerifiesTheRelay) {
  LogCapture log = LogCapture::of_target(kSupervisorTarget);
  corvane::testing::FakeCloud cloud;
  cloud.add_route(
      {{"method", "POST"}, {"path", "/live/{id}/whip"}, {"responses", {{{"status", 201}, {"text", "v=0"}}}}});
  const auto gateway = make_gateway();
  // Unencoded, "&" would end the parameter and "+" would be read as a space, so this token shows a
  // missing encoding at once.
  const std::string token = "a&b+c";

  gateway->track("s1");
  push_.set_control({{"run", {{"whip", true}, {"hold", true}}}});
  ASSERT_TRUE(start_direct_push(gateway, rt_.executor(), "s1", "c1", cloud.base_url(), token));
  const json posts = cloud.wait_log({{"kind", "http"}, {"path", "/live/s1/whip"}});
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["method"], "POST");
  // The raw query shows the encoding on the wire, the params below show that decoding gives back
  // the same token.
  EXPECT_EQ(posts[0]["query"], "token=a%26b%2Bc");
  EXPECT_EQ(posts[0]["params"], json::array({json::array({"token", token})}));
  const auto runs = push_.runs_of("s1");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv.size(), 11u);
  // The default port 8554 of make_gateway appears in the input URL, and argv holds the arguments
  // without the program's name.
  EXPECT_EQ(runs[0].argv, build_push_args("rtsp://127.0.0.1:8554/cam/c1", "s1", cloud.base_url(), token));

  // Another CA's certificate: the push refuses the relay and its run ends with the TLS class.
  push_.set_control({{"run", {{"whip", true}, {"exit", 1}}}});
  // The session s2 is not tracked, so its supervisor ends after this one run and the exit count
  // stays at 1.
  ASSERT_TRUE(start_direct_push(gateway, rt_.executor(), "s2", "c2", cloud.untrusted_url(), token));
  ASSERT_TRUE(eventually([&] { return health(*gateway, "s2").exits == 1; }));
  EXPECT_EQ(health(*gateway, "s2").first_class, "tls_verify_failed");
  // The TLS handshake comes before any HTTP request, so a refused certificate means that neither
  // the path nor the token was sent.
  EXPECT_TRUE(cloud.log({{"kind", "http"}, {"path", "/live/s2/whip"}}).empty());
  // Neither the token nor the WHIP address reaches the log.
  EXPECT_EQ(log.text().find("a&b+c"), std::string::npos);
  // Catches the encoded token too, which the search for its plain form would miss.
  EXPECT_EQ(log.text().find("whip?token"), std::string::npos);
  gateway->stop_direct_push("s1");
  gateway->stop_direct_push("s2");
}

TEST_F(RelayPushSupervisor, DebianFfmpegAsThePushNamesItsOwnFailures) {
  const std::filesystem::path ffmpeg = "/usr/bin/ffmpeg";
  if (!std::filesystem::exists(ffmpeg)) GTEST_SKIP() << "no /usr/bin/ffmpeg";

  {
    SCOPED_TRACE("nothing listens on the input's port");
    // The input URL points at a port without a listener, so ffmpeg fails on its input before it
    // looks at the output.
    const auto gateway = make_gateway(std::chrono::seconds(1), corvane::testing::free_port());
    Started started = supervise(gateway, "s1", ffmpeg.string());  // untracked: one run
    ASSERT_TRUE(eventually([&] { return started.task.finished(); }));
    const PushHealth h = health(*gateway, "s1");
    EXPECT_EQ(h.exits, 1u);
    EXPECT_EQ(h.first_class, "push_connect_failed");
  }
  {
    SCOPED_TRACE("the camera answers on cam/<id>; the build has no WHIP output");
    // The path must match the one in the camera URL. Once the input opens, ffmpeg gets as far as
    // the output format, and that is the failure this case wants.
    corvane::testing::FakeRtspCamera camera(corvane::testing::FakeRtspCamera::WithoutAuth{"/cam/c1"});
    const auto gateway = make_gateway(std::chrono::seconds(1), static_cast<std::uint16_t>(camera.port()));
    Started started = supervise(gateway, "s1", ffmpeg.string());
    ASSERT_TRUE(eventually([&] { return started.task.finished(); }));
    const PushHealth h = health(*gateway, "s1");
    EXPECT_EQ(h.exits, 1u);
    EXPECT_EQ(h.first_class, "muxer_missing");
    // The flag is set here from the push's own error output; no media server log was read.
    EXPECT_TRUE(h.flags.muxer_missing);
  }
}
