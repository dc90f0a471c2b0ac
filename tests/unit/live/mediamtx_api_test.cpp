// The media server's control API against the mediamtx test double (and against nothing): adds and
// their failure texts, deletes, queries, lists, and a path that turns ready and runs its push.
#include "core/live/mediamtx_api.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/live/live_debug.hpp"
#include "core/live/live_gateway.hpp"
#include "core/live/live_path_commands.hpp"
#include "core/live/mediamtx_process.hpp"
#include "core/platform/process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_mediamtx.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::live;
using corvane::testing::FakeMediamtx;
using corvane::testing::run_coro;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUuid = "0d9e8f7a-6b5c-4d3e-2f1a-0b9c8d7e6f5a";

class MediamtxApiTest : public ::testing::Test {
 protected:
  // The knobs are shared by the whole process, not held by the gateway. Each test therefore begins
  // from the roomy set, and TearDown puts the defaults back even when a test has narrowed a knob.
  void SetUp() override { live_debug_state_changed(corvane::testing::roomy_mediamtx_knobs()); }
  void TearDown() override { live_debug_state_changed(default_live_debug_params()); }

  LiveGatewayOptions options() {
    LiveGatewayOptions o = fake.gateway_options();
    // One fixed candidate keeps the commands built through this gateway from depending on which
    // stream programs the machine has.
    o.stream_candidates = [] { return std::vector<fs::path>{"/usr/bin/ffmpeg"}; };
    return o;
  }
  // A failed ASSERT returns only from this helper. The test is then marked as failed but its body
  // runs on, so later failures in it may just follow from a server that did not start.
  void start(LiveGateway& gateway) { ASSERT_TRUE(run_coro(ensure_mediamtx(gateway, fake.search()))); }

  // Being a fixture member, the double is new for each test and outlives the gateways, which are
  // locals of the test bodies.
  FakeMediamtx fake;
};

}  // namespace

TEST_F(MediamtxApiTest, AddsAreJudgedByStatusWithTheirOwnTexts) {
  LiveGateway gateway({}, options());
  start(gateway);
  const nlohmann::json good = pull_path_body(gateway, kUuid, "rtsp://127.0.0.1:9/none", "https://relay", "t");
  nlohmann::json foreign = good;
  foreign["runOnAvailable"] = "x";  // the relay refuses keys it does not know

  struct Case {
    PathAddKind kind;
    std::string id;
    const nlohmann::json* body;
    // nullopt marks an add that has to succeed; otherwise this is the complete error text, not a
    // part of it.
    std::optional<std::string> error;
  };
  // The order counts: the first a4 has to be accepted so that the second, with the same good body,
  // is refused as a duplicate. The refusals share the status part "400 Bad Request", and only the
  // words before it change with the kind.
  const std::vector<Case> cases = {
      {PathAddKind::fan_out, "a1", &foreign, "mediamtx 加扇出 path 被拒：400 Bad Request"},
      {PathAddKind::publish, "a2", &foreign, "mediamtx 加发布 path 被拒：400 Bad Request"},
      {PathAddKind::pull_source, "a3", &foreign, "mediamtx 加拉源 path 被拒：400 Bad Request"},
      {PathAddKind::pull_source, "a4", &good, std::nullopt},
      {PathAddKind::pull_source, "a4", &good, "mediamtx 加拉源 path 被拒：400 Bad Request"},  // exists
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto added = run_coro(add_mediamtx_path(gateway, c.kind, c.id, *c.body));
    if (c.error) {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error().text, *c.error);
    } else {
      EXPECT_TRUE(added) << added.error().text;
    }
  }
  // The server's own list shows that refused adds leave nothing behind: of a1 to a4 only a4 is
  // there, and the repeated add did not make a second entry.
  const auto names = run_coro(list_mediamtx_paths(gateway));
  ASSERT_TRUE(names) << names.error().text;
  EXPECT_EQ(*names, std::vector<std::string>{"live/a4"});
}

TEST_F(MediamtxApiTest, RequestsThatDoNotCompleteGiveTheFailedPrefix) {
  // Nothing listens on the API port.
  LiveGateway nobody({}, options());
  auto added = run_coro(add_mediamtx_path(nobody, PathAddKind::fan_out, kUuid, nlohmann::json::object()));
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().text.starts_with("mediamtx 加扇出 path 失败：")) << added.error().text;
  // The text must go on after the prefix, so a reason is given, but its wording is left open
  // because it comes from the failed connection.
  EXPECT_GT(added.error().text.size(), std::string("mediamtx 加扇出 path 失败：").size());
  // With no server to ask, the presence check answers false, the same as for a path that is
  // absent. The query below gives an error, which keeps the two apart for callers that need to
  // know.
  EXPECT_FALSE(run_coro(mediamtx_path_present(nobody, kUuid)));
  EXPECT_FALSE(run_coro(query_mediamtx_path(nobody, kUuid)));
  run_coro(delete_mediamtx_path(nobody, kUuid));  // silent

  // A server that takes the connection and never answers, with a one-second knob.
  LiveGateway gateway({}, options());
  start(gateway);
  // Set only after the start has succeeded, because the start itself waits for the API to answer
  // its health probe.
  fake.set_control(R"({"api": "never"})");
  // Starting from a copy of the current knobs changes the API time limit alone and leaves the
  // roomy values of the others in force.
  LiveDebugParams params = current_live_debug_params();
  params.mediamtx_api_timeout_secs = 1;
  live_debug_state_changed(params);
  const auto before = std::chrono::steady_clock::now();
  added = run_coro(add_mediamtx_path(gateway, PathAddKind::publish, kUuid, nlohmann::json::object()));
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().text.starts_with("mediamtx 加发布 path 失败：")) << added.error().text;
  // The lower bound shows that the call waited for its one-second limit instead of failing at
  // once; 900 ms leaves some slack for timers. There is no upper bound, since a loaded machine may
  // take longer.
  EXPECT_GE(took, std::chrono::milliseconds(900));
}

TEST_F(MediamtxApiTest, DeletesQueriesAndEncodedIds) {
  LiveGateway gateway({}, options());
  start(gateway);
  // Deleting a path that does not exist completes silently.
  run_coro(delete_mediamtx_path(gateway, "missing"));
  EXPECT_FALSE(run_coro(mediamtx_path_present(gateway, "missing")));

  // An id holding "/" stays one segment inside live%2F...
  const nlohmann::json body = {{"source", "publisher"}};
  // The id also has dot segments and a space. "/" becomes %2F and the space %20, while the dots
  // stay as they are, so "a/../b c" travels as live%2Fa%2F..%2Fb%20c. If the dot segments were
  // resolved on the way, the request would reach a different path.
  ASSERT_TRUE(run_coro(add_mediamtx_path(gateway, PathAddKind::publish, "a/../b c", body)));
  EXPECT_TRUE(run_coro(mediamtx_path_present(gateway, "a/../b c")));
  // The list gives names decoded and with their "live/" prefix, unlike the bare ids that the other
  // calls take.
  EXPECT_EQ(*run_coro(list_mediamtx_paths(gateway)), std::vector<std::string>{"live/a/../b c"});
  const auto state = run_coro(query_mediamtx_path(gateway, "a/../b c"));
  ASSERT_TRUE(state) << state.error().text;
  // Nothing has been published yet, so an existing path equals the default state: not ready, no
  // bytes, no readers.
  EXPECT_EQ(*state, MediamtxPathState{});
  // This variant takes the full name, with "live/" already in it, and sends the same request as
  // the query by id. That is why two equal GET lines stand next to each other in the expected
  // list.
  const auto named = run_coro(query_mediamtx_path_named_for_tests(gateway, "live/a/../b c"));
  ASSERT_TRUE(named);
  run_coro(delete_mediamtx_path(gateway, "a/../b c"));
  EXPECT_FALSE(run_coro(mediamtx_path_present(gateway, "a/../b c")));
  const auto absent = run_coro(query_mediamtx_path(gateway, "a/../b c"));
  ASSERT_FALSE(absent);
  // For a query, a missing path is an error that carries the bare status text, without the prefix
  // that failed adds have.
  EXPECT_EQ(absent.error().text, "404 Not Found");

  // One request for each call above, in call order. The exact match also shows that no call asks
  // first: a delete, for example, does not check whether the path exists before it is sent.
  const std::vector<std::string> expected = {
      "DELETE /v3/config/paths/delete/live%2Fmissing",
      "GET /v3/paths/get/live%2Fmissing",
      "POST /v3/config/paths/add/live%2Fa%2F..%2Fb%20c",
      "GET /v3/paths/get/live%2Fa%2F..%2Fb%20c",
      "GET /v3/paths/list",
      "GET /v3/paths/get/live%2Fa%2F..%2Fb%20c",
      "GET /v3/paths/get/live%2Fa%2F..%2Fb%20c",
      "DELETE /v3/config/paths/delete/live%2Fa%2F..%2Fb%20c",
      "GET /v3/paths/get/live%2Fa%2F..%2Fb%20c",
      "GET /v3/paths/get/live%2Fa%2F..%2Fb%20c",
  };
  std::vector<std::string> api_requests;
  for (const auto& r : fake.requests()) {
    // Reads of the global configuration are not part of the sequence under test, so they are
    // dropped and their number is left open.
    if (r.find("/v3/config/global/get") == std::string::npos) api_requests.push_back(r);
  }
  EXPECT_EQ(api_requests, expected);
}

TEST_F(MediamtxApiTest, QueryFieldsOfTheWrongTypeTakeTheirDefaults) {
  LiveGateway gateway({}, options());
  start(gateway);
  ASSERT_TRUE(run_coro(add_mediamtx_path(gateway, PathAddKind::publish, kUuid, {{"source", "publisher"}})));
  // The reply is still a success with valid JSON; only the type of one field is wrong. The query
  // must therefore succeed, and the string "12" must not be converted to 12.
  fake.set_control(R"({"path_get_body": {"bytesReceived": "12"}})");
  const auto state = run_coro(query_mediamtx_path(gateway, kUuid));
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, MediamtxPathState{});

  struct Case {
    const char* body;
    MediamtxPathState expected;
  };
  // The expected values are ready, bytes and number of readers, so two entries in the array give
  // 2. A negative or fractional count becomes 0 rather than wrapping round or being cut to 1, an
  // object is not counted as readers, and text that is no JSON object gives the default state
  // without an exception.
  for (const Case& c : {Case{R"({"ready": true, "bytesReceived": 5, "readers": [{}, {}]})", {true, 5, 2}},
                        Case{R"({"ready": "yes", "bytesReceived": -5, "readers": {}})", {}},
                        Case{R"({"bytesReceived": 1.5})", {}}, Case{"not json", {}}, Case{"[1]", {}}}) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(parse_path_state(c.body), c.expected);
  }
}

TEST_F(MediamtxApiTest, AFanOutAddArmsThePushOnce) {
  corvane::testing::LogCapture log;
  LiveGateway gateway({}, options());
  start(gateway);
  const auto body = fan_out_path_body(gateway, kUuid, "driver-session", "https://relay", "t");
  // The accepted add is what records the push as armed, under the session's own id; the steps and
  // the log line are both checked for it below.
  ASSERT_TRUE(run_coro(add_fanout_path(gateway, kUuid, body)));
  EXPECT_TRUE(gateway.relay_steps(kUuid).armed_at.has_value());
  EXPECT_FALSE(run_coro(add_fanout_path(gateway, kUuid, body)));  // exists: refused
  log.stop();
  EXPECT_TRUE(log.contains(std::string("live: relay_step session=") + kUuid + " step=push_armed"));
  // Asking for the steps of a session that was never armed gives an empty entry, so ids do not
  // share their state.
  EXPECT_FALSE(gateway.relay_steps("other").armed_at.has_value());
}

// Another local account publishing into a session path without the hub's publish user (or with
// the read user) is refused: the path never carries its picture.
TEST_F(MediamtxApiTest, APublisherWithoutThePublishUserIsRefused) {
  LiveGateway gateway({}, options());
  start(gateway);
  ASSERT_TRUE(run_coro(add_mediamtx_path(gateway, PathAddKind::publish, kUuid, {{"source", "publisher"}})));
  const std::string plain = fmt::format("rtsp://127.0.0.1:{}/live/{}", fake.endpoints().rtsp_port, kUuid);
  // The plain address carries no login at all, while the second one carries the read user's login,
  // which is valid but not for publishing.
  for (const std::string& url : {plain, live_path_rtsp_url(gateway, kUuid)}) {
    SCOPED_TRACE(url);
    platform::Command publish;
    publish.program = "ffmpeg";
    publish.args = {"-nostdin",
                    "-hide_banner",
                    "-loglevel",
                    "error",
                    "-f",
                    "lavfi",
                    "-i",
                    "testsrc=size=160x120:rate=10",
                    "-t",
                    "2",
                    "-c:v",
                    "libx264",
                    "-preset",
                    "ultrafast",
                    "-f",
                    "rtsp",
                    "-rtsp_transport",
                    "tcp",
                    url};
    publish.std_out = platform::Output::discard();
    publish.std_err = platform::Output::discard();
    auto child = platform::spawn(publish);
    ASSERT_TRUE(child);
    const auto status = child->wait_for(std::chrono::seconds(60));
    // The result has two levels, and both must hold before success() may be read from the exit
    // status.
    ASSERT_TRUE(status && *status);
    EXPECT_FALSE((*status)->success());
    const auto state = run_coro(query_mediamtx_path(gateway, kUuid));
    ASSERT_TRUE(state);
    // The exit code of ffmpeg alone would not tell why it failed, so the server is asked as well:
    // the path still exists, and no byte has reached it.
    EXPECT_EQ(state->bytes_received, 0u);
  }
}

// A published path turns ready and the double runs the push command word by word; Debian's ffmpeg
// has no WHIP muxer, so the push ends with an error code in mediamtx.log.
TEST_F(MediamtxApiTest, APublishedPathTurnsReadyAndRunsItsPushCommand) {
  LiveGateway gateway({}, options());
  start(gateway);
  // The .invalid domain is reserved and does not resolve, so the push cannot reach a real relay.
  // With the restart switched off, the command is run once and its exit is final.
  nlohmann::json body = {{"source", "publisher"},
                         {"runOnReady", run_on_ready_command(gateway, kUuid, "https://relay.invalid/", "tok")},
                         {"runOnReadyRestart", false}};
  ASSERT_TRUE(run_coro(add_mediamtx_path(gateway, PathAddKind::publish, kUuid, body)));

  platform::Command publish;
  publish.program = "ffmpeg";
  // "-re" sends the picture at its natural speed, so the 20-second clip keeps the path alive for
  // about 20 seconds. Without it ffmpeg would send everything at once and could be gone before a
  // poll sees the path ready.
  publish.args = {"-nostdin",
                  "-hide_banner",
                  "-loglevel",
                  "error",
                  "-re",
                  "-f",
                  "lavfi",
                  "-i",
                  "testsrc=size=160x120:rate=10",
                  "-t",
                  "20",
                  "-c:v",
                  "libx264",
                  "-preset",
                  "ultrafast",
                  "-f",
                  "rtsp",
                  "-rtsp_transport",
                  "tcp",
                  live_path_publish_url(gateway, kUuid)};
  publish.std_out = platform::Output::discard();
  publish.std_err = platform::Output::discard();
  // The receiver may need a moment to listen: publish until the path reports bytes.
  std::optional<platform::Child> publisher;
  const bool ready = corvane::testing::eventually([&] {
    // A new publisher is started only when there is none or the last one has ended, so two never
    // compete for the same path.
    if (!publisher || !publisher->running()) publisher = platform::spawn(publish).value();
    const auto state = run_coro(query_mediamtx_path(gateway, kUuid));
    return state && state->ready && state->bytes_received > 0;
  });
  ASSERT_TRUE(ready);
  const fs::path log = mediamtx_log_path(fake.config_dir());
  // The push ends some time after the path turns ready, so its exit line is polled for. Once it is
  // there, the start line must be too, and a single read of the log serves the checks below.
  EXPECT_TRUE(corvane::testing::eventually([&] {
    return corvane::testing::read_file(log).find(std::string("[path live/") + kUuid +
                                                 "] runOnReady command exited with code") != std::string::npos;
  }));
  const std::string text = corvane::testing::read_file(log);
  EXPECT_NE(text.find(std::string("[path live/") + kUuid + "] runOnReady command started"), std::string::npos);
  EXPECT_EQ(text.find("exited with code 0"), std::string::npos);
  // The push read its input address as one word (the double serves no readers, so it is refused).
  EXPECT_NE(text.find("\n" + live_path_rtsp_url(gateway, kUuid) + ": "), std::string::npos) << text;
}
