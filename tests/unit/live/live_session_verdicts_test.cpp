// The verdicts on served sessions against the fake cloud's list and status routes, the mediamtx
// double (path states, its log file) and the rig's gateway on a test clock.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/live/live_report.hpp"
#include "core/live/live_verdicts.hpp"
#include "core/live/mediamtx_api.hpp"
#include "core/live/relay_push.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/unit/live/live_claim_rig.hpp"

using namespace corvane;
using namespace corvane::live;
using corvane::testing::kLiveListPath;
using corvane::testing::LogCapture;
using nlohmann::json;

namespace {

constexpr const char* kVerdictsTarget = "corvane_core::live_gateway";

class SessionVerdicts : public corvane::testing::LiveClaimRig {
 protected:
  void make(bool server_up = true) {
    make_gateway(true, server_up);
    gateway_->record_push_selftest(std::nullopt, 0);  // no self-test unless a test asks for one
  }
  void list_answers(const json& rows) {
    cloud_.add_route({{"method", "POST"},
                      {"path", kLiveListPath},
                      {"responses", json::array({{{"json", {{"ok", true}, {"sessions", rows}}}}})}});
  }
  static json row(const std::string& id, const std::string& status = "active") {
    return {{"id", id}, {"status", status}};
  }
  void add_path(const std::string& id) {
    ASSERT_TRUE(rt_.block_on(add_mediamtx_path(*gateway_, PathAddKind::publish, id, json{{"source", "publisher"}})));
  }
  void path_body(const json& body) { mediamtx_.set_control(json{{"path_get_body", body}}.dump()); }
  std::filesystem::path log_file() { return live_mediamtx_log(context()); }
  void append_log(const std::string& text) {
    std::filesystem::create_directories(log_file().parent_path());
    std::ofstream(log_file(), std::ios::app) << text;
  }
  void verdicts() {
    rt_.block_on(run_live_session_verdicts(context(), {corvane::testing::fake_hub_api_target(cloud_, "proof-1"),
                                                       "row-1", "", gateway_->tracked_sessions(), log_file()}));
  }
  // Forgets everything about s1 and starts it afresh with a media server path.
  void fresh_session() {
    cloud_.clear_log();
    std::filesystem::remove(log_file());
    if (gateway_->direct_push_status("s1")) gateway_->stop_direct_push("s1");
    gateway_->untrack("s1");
    gateway_->retain_sessions({});
    rt_.block_on(delete_mediamtx_path(*gateway_, "s1"));
    list_answers(json::array({row("s1")}));
    gateway_->track("s1");
    add_path("s1");
  }
  std::optional<MonoTime> probed_at(const std::string& id) {
    const auto mark = gateway_->relay_health_mark(id);
    return mark ? std::optional(mark->probed_at) : std::nullopt;
  }
  MonoTime now() const { return clock_->mono_now(); }
};

TEST_F(SessionVerdicts, RelayProbesFollowTheirSchedule) {
  make(false);
  list_answers(json::array({row("s1")}));
  gateway_->track("s1");
  const MonoTime start = now();
  // (seconds since the claim, whether this pass probes)
  const std::vector<std::pair<int, bool>> steps = {{7, false},   {8, true},     {17, false}, {18, true},
                                                   {130, false}, {1817, false}, {1818, true}};
  for (const auto& [at, probes] : steps) {
    clock_->advance(start + std::chrono::seconds(at) - now());
    const auto before = probed_at("s1");
    verdicts();
    EXPECT_EQ(probed_at("s1") != before, probes) << at;
    if (probes) EXPECT_EQ(probed_at("s1"), now()) << at;
  }
  EXPECT_TRUE(status_posts().empty());
  EXPECT_TRUE(gateway_->is_tracked("s1"));
}

TEST_F(SessionVerdicts, SessionsTheCloudEndedAreDroppedWithoutAReceipt) {
  make();
  list_answers(json::array({row("s-ended", "ended"), row("s-ok", "starting")}));
  for (const char* id : {"s-missing", "s-ended", "s-ok"}) gateway_->track(id);
  set_fork("c1", "s-ended");
  gateway_->put_always_on_driver("c1", {"s-ended", corvane::testing::kLiveRelay, "t", std::nullopt, 0});
  LogCapture log = LogCapture::of_target(kVerdictsTarget);
  verdicts();
  log.stop();
  EXPECT_EQ(gateway_->tracked_sessions(), std::vector<std::string>{"s-ok"});
  EXPECT_TRUE(status_posts().empty());
  EXPECT_FALSE(fork_of("c1"));
  EXPECT_FALSE(gateway_->always_on_driver("c1"));
  EXPECT_NE(log.text().find("live: 常开驱动会话 s-ended 已终态，摘除驱动账（相机 c1）"), std::string::npos)
      << log.text();
  EXPECT_EQ(requests_starting("DELETE /v3/config/paths/delete/live%2Fs-ended"), 1u);
}

TEST_F(SessionVerdicts, LogEvidenceGivesOneRelayVerdictByClass) {
  const struct {
    const char* line;
    const char* sub_reason;
    const char* sub_kind;
    const char* code;
  } cases[] = {
      {"[path live/s1] runOnReady: whip: sending offer failed: error 502\n", "whip_push_failed", "http",
       "LIVE_WHIP_PUBLISH_FAILED"},
      {"[path live/s1] runOnReady: Unknown muxer 'whip'\n", "muxer_missing", "other", "LIVE_RELAY_PUSH_FAILED"},
  };
  make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub_reason);
    fresh_session();
    append_log(c.line);
    clock_->advance(std::chrono::seconds(8));
    verdicts();
    verdicts();
    const json posts = status_posts();
    ASSERT_EQ(posts.size(), 1u) << posts;
    EXPECT_EQ(posts[0]["end_reason"], "relay_push_failed");
    EXPECT_EQ(posts[0]["fail_code"], c.code);
    EXPECT_EQ(posts[0]["fail_detail"], (json{{"stage", "relay_health_probe"},
                                             {"sub_reason", c.sub_reason},
                                             {"sub_kind", c.sub_kind},
                                             {"session_id", "s1"},
                                             {"runonavailable_exits", 0},
                                             {"path_ready", false}}));
    EXPECT_EQ(event_codes().back(), c.code);
    EXPECT_FALSE(gateway_->is_tracked("s1"));
  }
}

TEST_F(SessionVerdicts, AReadyPathWithoutPushEvidenceFailsOnlyWithoutLogOrDirectPush) {
  const struct {
    const char* name;
    bool started_line;
    bool direct_push;
    std::size_t posts;
  } cases[] = {
      {"no evidence", false, false, 1},
      {"hook started", true, false, 0},
      {"direct push", false, true, 0},
  };
  make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_session();
    path_body({{"ready", true}, {"readers", json::array({{{"type", "webRTCSession"}}})}});
    if (c.started_line) append_log("[path live/s1] runOnReady command started\n");
    if (c.direct_push) gateway_->register_direct_push_status("s1", std::make_shared<DirectPushStatus>());
    LogCapture log = LogCapture::of_target(kVerdictsTarget);
    clock_->advance(std::chrono::seconds(24));
    verdicts();
    EXPECT_TRUE(status_posts().empty());
    clock_->advance(std::chrono::seconds(10));
    verdicts();
    log.stop();
    const json posts = status_posts();
    ASSERT_EQ(posts.size(), c.posts) << posts;
    if (c.posts) {
      EXPECT_EQ(posts[0]["end_reason"], "no_push_evidence");
      EXPECT_EQ(posts[0]["fail_code"], "LIVE_RELAY_PUSH_FAILED");
      EXPECT_EQ(posts[0]["fail_detail"]["sub_kind"], "no_evidence");
      EXPECT_EQ(posts[0]["fail_detail"]["path_ready"], true);
    }
    const std::string handshake = "live: relay_step session=s1 step=push_handshake（转推活体在位、判已建立）";
    std::size_t lines = 0;
    for (const auto& line : log.messages("INFO")) lines += line == handshake;
    EXPECT_EQ(lines, c.started_line ? 1u : 0u) << log.text();
  }
}

TEST_F(SessionVerdicts, ForkFrameProbesSettleFailOrWait) {
  make();
  list_answers(json::array({row("s1")}));
  gateway_->track("s1");
  gateway_->register_frame_probe("s1", "c1");
  vision_->with_registry([](vision::IngestRegistry& registry) { registry.live_splits["u1"] = {"s1", "rtsp://x"}; });
  clock_->advance(std::chrono::seconds(25));

  // Unanswered: the probe waits for the next pass.
  LiveDebugParams quick = corvane::testing::roomy_mediamtx_knobs();
  quick.mediamtx_api_timeout_secs = 1;
  live_debug_state_changed(quick);
  mediamtx_.set_control(R"({"api": "never"})");
  verdicts();
  EXPECT_TRUE(status_posts().empty());
  EXPECT_EQ(gateway_->due_frame_probes(now()).size(), 1u);

  // Missing: failed without the split release.
  mediamtx_.set_control("{}");
  verdicts();
  const json posts = status_posts();
  ASSERT_EQ(posts.size(), 1u) << posts;
  EXPECT_EQ(posts[0]["end_reason"], "start_failed");
  EXPECT_EQ(posts[0]["fail_code"], "LIVE_SOURCE_NO_FORK");
  EXPECT_EQ(posts[0]["fail_detail"], (json{{"stage", "fork_frame_probe"},
                                           {"sub_reason", "fork_path_missing"},
                                           {"session_id", "s1"},
                                           {"camera_id", "c1"},
                                           {"bytes_received", 0},
                                           {"path_ready", nullptr}}));
  EXPECT_FALSE(gateway_->is_tracked("s1"));
  EXPECT_TRUE(gateway_->due_frame_probes(now()).empty());
  EXPECT_FALSE(vision_->with_registry([](vision::IngestRegistry& registry) { return registry.live_splits.empty(); }));
}

TEST_F(SessionVerdicts, AForkWithFramesSettlesItsProbe) {
  make();
  list_answers(json::array({row("s1")}));
  gateway_->track("s1");
  gateway_->register_frame_probe("s1", "c1");
  const auto cam = corvane::testing::http_request(
      {.method = "POST",
       .url = "http://127.0.0.1:" + std::to_string(mediamtx_.endpoints().api_port) + "/v3/config/paths/add/cam%2Fc1",
       .headers = mediamtx_.api_headers(),
       .body = R"({"source": "publisher"})"});
  ASSERT_EQ(cam.status, 200) << cam.body;
  path_body({{"ready", true}, {"bytesReceived", 4096}});
  append_log("[path live/s1] runOnReady command started\n");
  clock_->advance(std::chrono::seconds(25));
  LogCapture log = LogCapture::of_target(kVerdictsTarget);
  verdicts();
  log.stop();
  EXPECT_TRUE(gateway_->due_frame_probes(now()).empty());
  EXPECT_TRUE(gateway_->is_tracked("s1"));
  EXPECT_TRUE(status_posts().empty());
  EXPECT_NE(log.text().find("cam path bytesReceived=4096 fork_online_after_claim_ms=25000"), std::string::npos)
      << log.text();
}

// A pack session pushes through its own supervised push child: a verdict ends that child with the
// session, whichever verdict it is. The child left running is a held one, which only a stop ends.
// The push double numbers its runs across the test: the case with two scripts comes first.
TEST_F(SessionVerdicts, AVerdictOnADirectPushEndsItsPushChild) {
  const json held = {{"hold", true}};
  const struct {
    const char* name;
    json runs;
    std::uint32_t exits;  // failed runs before the held one
    bool frame_probe;
    const char* code;
  } cases[] = {
      {"the push failed at the relay",
       json::array({{{"stderr", {"whip: offer refused: error 500"}}, {"exit", 1}}, held}), 1, false,
       "LIVE_WHIP_PUBLISH_FAILED"},
      {"the camera fork never appears", json::array({held}), 0, true, "LIVE_SOURCE_NO_FORK"},
  };
  make();
  gateway_->record_push_selftest(corvane::testing::FakePush::executable().string(), 0);  // the push program
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_session();
    const std::size_t runs_before = push_.runs_of("s1").size();
    push_.set_control({{"runs", c.runs}});
    set_fork("c1", "s1");
    ASSERT_TRUE(start_direct_push(gateway_, rt_.executor(), "s1", "c1", corvane::testing::kLiveRelay,
                                  corvane::testing::kLiveToken));
    if (c.frame_probe) gateway_->register_frame_probe("s1", "c1");
    ASSERT_TRUE(corvane::testing::eventually([&] {
      const auto status = gateway_->direct_push_status("s1");
      return status && status->running && status->exits == c.exits &&
             push_.runs_of("s1").size() == runs_before + c.exits + 1;
    }));
    clock_->advance(std::chrono::seconds(25));
    verdicts();

    const json posts = status_posts();
    ASSERT_EQ(posts.size(), 1u) << posts;
    EXPECT_EQ(posts[0]["fail_code"], c.code);
    EXPECT_FALSE(gateway_->is_tracked("s1"));
    EXPECT_EQ(gateway_->direct_push_status("s1"), std::nullopt);
    EXPECT_TRUE(gateway_->direct_push_sessions().empty());
    EXPECT_FALSE(fork_of("c1"));
    EXPECT_TRUE(corvane::testing::eventually([&] {
      const auto runs = push_.runs_of("s1");
      for (std::size_t i = runs_before; i < runs.size(); ++i) {
        if (!corvane::testing::process_gone(static_cast<std::uint32_t>(runs[i].pid))) return false;
      }
      return true;
    }));
  }
}

TEST_F(SessionVerdicts, StreamHealthSpeaksOnlyForAnAbsentStream) {
  const struct {
    const char* name;
    bool ready;
    bool line;
  } cases[] = {{"healthy", true, false}, {"absent", false, true}};
  make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_session();
    path_body({{"ready", c.ready}});
    append_log("[path live/s1] runOnReady command started\n");
    clock_->advance(std::chrono::seconds(45));
    LogCapture log = LogCapture::of_target(kVerdictsTarget);
    verdicts();
    log.stop();
    const bool warned = log.text().find("流健康探针异常") != std::string::npos;
    EXPECT_EQ(warned, c.line) << log.text();
    if (c.line) {
      EXPECT_NE(log.text().find("live: 会话 s1 流健康探针异常：issue=source_absent class=None path_ready=Some(false)"),
                std::string::npos);
      EXPECT_EQ(event_codes().back(), "LIVE_STREAM_ABSENT");
    }
    EXPECT_TRUE(gateway_->is_tracked("s1"));
    EXPECT_TRUE(status_posts().empty());
  }
}

TEST_F(SessionVerdicts, ConfirmationsCountActiveVerdicts) {
  make();
  list_answers(json::array({row("s1")}));
  gateway_->track("s1");
  add_path("s1");
  path_body({{"ready", true}});
  append_log("[path live/s1] runOnReady command started\n");
  mark_live_session_started(*report_, "row-1", "s1", now());
  mark_live_session_started(*report_, "row-1", "s-old", now());
  clock_->advance(std::chrono::seconds(8));
  LogCapture log = LogCapture::of_target(kVerdictsTarget);
  verdicts();
  EXPECT_FALSE(is_live_session_started(*report_, "s1"));
  EXPECT_TRUE(is_live_session_started(*report_, "s-old"));
  clock_->advance(std::chrono::seconds(112));
  verdicts();
  log.stop();
  EXPECT_FALSE(is_live_session_started(*report_, "s-old"));
  EXPECT_EQ(report_->with([](const LiveReportData& data) { return data.hub_stats.at("row-1").verdicts_active; }), 2u);
  EXPECT_NE(log.text().find("live: 会话 s1 中继确认成立（path ready＋转推探针零失败证据），计 verdicts_active"),
            std::string::npos);
  EXPECT_NE(log.text().find("live: 会话 s-old 中继待确认账龄到期、无转推证据——无证据兜底确认"), std::string::npos)
      << log.text();
}

TEST_F(SessionVerdicts, TheFirstPassStartsThePushSelfTestOnce) {
  make_gateway(true, false);
  list_answers(json::array({row("s1")}));
  gateway_->track("s1");
  verdicts();
  EXPECT_TRUE(corvane::testing::eventually([&] { return gateway_->push_selftest_result().has_value(); },
                                           std::chrono::seconds(60)));
  EXPECT_FALSE(gateway_->begin_push_selftest_once());
}

}  // namespace
