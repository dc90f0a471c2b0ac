// The start of claimed live sessions against the mediamtx and push doubles and the fake cloud:
// the row and relay checks, the source gate, drivers and busy cameras, the media server's cached
// failure, the "active" post, the NVR resolution, and the grouped starts.
#include "core/live/live_session_start.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/live/live_claim_support.hpp"
#include "core/live/live_path_commands.hpp"
#include "core/live/live_report.hpp"
#include "core/live/mediamtx_api.hpp"
#include "core/live/relay_push.hpp"
#include "core/lumetra/cameras/camera_status.hpp"
#include "core/vision/ingest/vision_camera_row.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/onvif_device.hpp"
#include "tests/unit/live/live_claim_rig.hpp"

using namespace corvane;
using namespace corvane::live;
using corvane::testing::eventually;
using corvane::testing::kLiveRelay;
using corvane::testing::kLiveStatusPath;
using corvane::testing::kLiveToken;
using corvane::testing::LogCapture;
using nlohmann::json;

namespace {

constexpr const char* kTarget = "corvane_core::live_gateway";

json row(const std::string& id, const std::string& camera, const std::string& source, json extra = json::object()) {
  json out{{"id", id},
           {"camera_id", camera},
           {"camera_source", source},
           {"hub_token", kLiveToken},
           {"relay_base_url", kLiveRelay}};
  out.update(extra);
  return out;
}

class LiveSessionStart : public corvane::testing::LiveClaimRig {
 protected:
  void start(const json& r, std::uint8_t live_enabled = 1, const std::string& fallback = "") {
    rt_.block_on(start_live_session(context(), "row-1", fallback, r, live_enabled));
  }

  // The session's only post is a failure with this end reason, code and detail (null: none).
  void expect_outcome(const std::string& session, const std::string& end_reason, const std::string& code,
                      const json& detail, const std::string& what) {
    const json posts = status_posts(session);
    ASSERT_EQ(posts.size(), 1u) << what << ": " << posts.dump();
    EXPECT_EQ(posts[0]["outcome"], "failed") << what;
    EXPECT_EQ(posts[0]["end_reason"], end_reason) << what;
    EXPECT_EQ(posts[0]["fail_code"], code) << what;
    if (detail.is_null()) {
      EXPECT_FALSE(posts[0].contains("fail_detail")) << what;
    } else {
      EXPECT_EQ(posts[0]["fail_detail"], detail) << what;
    }
    EXPECT_FALSE(gateway_->is_tracked(session)) << what;
    EXPECT_FALSE(is_live_session_started(*report_, session)) << what;
  }

  // The session was posted "active" (its first post) and tracked.
  void expect_active(const std::string& session, const std::string& what) {
    const json posts = status_posts(session);
    ASSERT_FALSE(posts.empty()) << what;
    EXPECT_EQ(posts[0]["outcome"], "active") << what;
    EXPECT_TRUE(posts[0]["fail_code"].is_null()) << what;
  }

  void set_camera_status(const std::string& camera, const std::string& state, std::optional<std::string> reason) {
    lumetra::LumetraCameraStatus status;
    status.local_key = "k-" + camera;
    status.camera_id = camera;
    status.state = state;
    status.reason = std::move(reason);
    rt_.block_on(lumetra_->set_lumetra_camera_list({status}));
  }
};

}  // namespace

TEST_F(LiveSessionStart, ARowWithoutAStringIdLeavesNoTrace) {
  make_gateway();
  LogCapture log = LogCapture::of_target(kTarget);
  cloud_.clear_log();
  for (const json& r : {json{{"camera_id", "c1"}, {"camera_source", "Vision"}, {"hub_token", kLiveToken}},
                        json{{"id", 7}, {"camera_source", "Vision"}}, json{{"id", nullptr}}, json("s1"), json()}) {
    start(r);
  }
  EXPECT_TRUE(log.lines().empty()) << log.text();
  EXPECT_TRUE(cloud_.log({{"kind", "http"}}).empty());
  EXPECT_TRUE(gateway_->tracked_sessions().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(LiveSessionStart, AMissingOrUnacceptableRelayWarnsWithoutAPost) {
  make_gateway();
  LogCapture log = LogCapture::of_target(kTarget);
  const struct {
    const char* session;
    json relay;
    const char* fallback;
  } cases[] = {
      {"s-spaces", "   ", ""},
      {"s-none", nullptr, "  "},
      {"s-http", "http://relay.test", ""},
      {"s-userinfo", "https://u:p@relay.test", ""},
      {"s-bad-fallback", "", "ftp://relay.test"},
  };
  for (const auto& c : cases) {
    json r = row(c.session, "c1", "Vision");
    r["relay_base_url"] = c.relay;
    start(r, 1, c.fallback);
    EXPECT_TRUE(status_posts(c.session).empty()) << c.session;
    EXPECT_FALSE(gateway_->is_tracked(c.session)) << c.session;
  }
  const auto events_seen = events();
  ASSERT_EQ(events_seen.size(), std::size(cases));
  EXPECT_EQ(events_seen[0].step, "vision_live");
  EXPECT_EQ(events_seen[0].level, "warning");
  EXPECT_EQ(events_seen[0].error_code, "LIVE_RELAY_OR_TOKEN_MISSING");
  EXPECT_EQ(events_seen[0].message,
            "Vision 直播会话 s-spaces 跳过起流：relay_empty=true token_empty=false（会话留 starting 待云端收口）");
  EXPECT_EQ(log.messages("WARN").size(), std::size(cases));
  EXPECT_TRUE(
      log.contains("live: 中继地址或会话令牌缺失（relay 配置/行令牌），本轮跳过起流，会话留 starting 待云端收口"));
  EXPECT_FALSE(log.contains("u:p@")) << log.text();
}

TEST_F(LiveSessionStart, AMissingTokenWithARelayIsReportedAndWarnedOncePerWindow) {
  make_gateway();
  json r = row("s1", "c1", "Vision");
  r.erase("hub_token");
  start(r);
  expect_outcome("s1", "start_failed", "LIVE_RELAY_OR_TOKEN_MISSING", {{"relay_empty", false}, {"token_empty", true}},
                 "token missing");
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].message,
            "Vision 直播会话 s1 跳过起流：relay_empty=false token_empty=true（会话留 starting 待云端收口）");

  // Claimed again: a post each time, the event once per 1800 s.
  start(r);
  clock_->advance(std::chrono::seconds(1799));
  start(r);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(status_posts("s1").size(), 3u);
  clock_->advance(std::chrono::seconds(1));
  start(r);
  EXPECT_EQ(events().size(), 2u);

  // A token of spaces is a token; the fallback relay (trimmed) serves a row without one.
  json spaces = row("s2", "c2", "Vision", {{"hub_token", "   "}});
  spaces.erase("relay_base_url");
  start(spaces, 1, "  https://relay.test/  ");
  expect_active("s2", "token of spaces");
  EXPECT_TRUE(gateway_->is_tracked("s2"));
}

TEST_F(LiveSessionStart, AnUnknownSourceFamilyReachesActiveAndAddsNoPath) {
  make_gateway();
  // "Vision" is not "vision": no type is read, so a USB type without any ingest passes.
  start(row("s1", "c1", "Vision", {{"camera_source_type", "usb_hub"}}));
  expect_active("s1", "Vision");
  EXPECT_EQ(status_posts("s1").size(), 1u);
  EXPECT_TRUE(gateway_->is_tracked("s1"));
  EXPECT_TRUE(is_live_session_started(*report_, "s1"));
  EXPECT_EQ(requests_starting("POST /v3/config/paths/add/"), 0u);
}

TEST_F(LiveSessionStart, DirectRtspReferences) {
  make_gateway();
  LogCapture log = LogCapture::of_target(kTarget);
  const json missing{{"stage", "gate"}, {"sub_reason", "source_ref_missing"}, {"source", "vision"}};

  start(row("s-none", "c1", "vision", {{"camera_source_type", "direct_rtsp"}}));
  expect_outcome("s-none", "start_failed", "LIVE_SOURCE_NO_FORK", missing, "no reference");
  EXPECT_TRUE(log.contains("live: vision 相机 c1 缺 source_ref 且非 nvr_channel 解析路，回执 start_failed"));

  start(row("s-num", "c1", "vision", {{"camera_source_type", "direct_rtsp"}, {"camera_source_ref", 5}}));
  expect_outcome("s-num", "start_failed", "LIVE_SOURCE_NO_FORK", missing, "a number");

  for (const char* ref : {"file:///etc/passwd", "http://10.0.0.5/x", "rtmp://10.0.0.5/x"}) {
    const std::string session = std::string("s-") + std::string(ref).substr(0, 4);
    start(row(session, "c9", "vision", {{"camera_source_type", "direct_rtsp"}, {"camera_source_ref", ref}}));
    expect_outcome(session, "start_failed", "LIVE_SOURCE_NO_FORK", missing, ref);
  }
  EXPECT_TRUE(log.contains("live: vision 相机 c9 的 source_ref 不是 rtsp:// 或 rtsps://，按缺失处理"));
  EXPECT_FALSE(log.contains("passwd")) << log.text();
  EXPECT_EQ(requests_starting("POST /v3/config/paths/add/"), 0u);

  // An empty reference passes the gate (the wiring then refuses it).
  start(row("s-empty", "c1", "vision", {{"camera_source_type", "direct_rtsp"}, {"camera_source_ref", ""}}));
  expect_active("s-empty", "empty reference");

  // A usable one is pulled, in either case of its scheme.
  start(row("s-ok", "c2", "vision",
            {{"camera_source_type", "direct_rtsp"}, {"camera_source_ref", "RTSP://127.0.0.1:9/a"}}));
  expect_active("s-ok", "rtsp");
  EXPECT_EQ(path_config("s-ok")["source"], "RTSP://127.0.0.1:9/a");
  EXPECT_TRUE(gateway_->is_tracked("s-ok"));
  EXPECT_TRUE(is_live_session_started(*report_, "s-ok"));
}

TEST_F(LiveSessionStart, PackCamerasPassWhileRecordingOrForked) {
  make_gateway();
  push_.set_control({{"run", {{"hold", true}}}});
  LogCapture log = LogCapture::of_target(kTarget);

  // No status and no fork.
  start(row("s1", "p1", "pack"));
  expect_outcome("s1", "source_no_fork", "LIVE_SOURCE_NO_FORK",
                 {{"stage", "gate"},
                  {"sub_reason", "recorder_not_running"},
                  {"source", "pack"},
                  {"camera_state", nullptr},
                  {"camera_reason", nullptr},
                  {"camera_permission", "unknown"}},
                 "no status");
  EXPECT_TRUE(log.contains("live: pack 相机 p1 未在录（recorder_state=None），分流不可达，闸落 LIVE_SOURCE_NO_FORK"));

  // Stopped with a reason, no fork.
  set_camera_status("p1", "stopped", "device_lost");
  start(row("s2", "p1", "pack"));
  expect_outcome("s2", "source_no_fork", "LIVE_SOURCE_NO_FORK",
                 {{"stage", "gate"},
                  {"sub_reason", "device_lost"},
                  {"source", "pack"},
                  {"camera_state", "stopped"},
                  {"camera_reason", "device_lost"},
                  {"camera_permission", "unknown"}},
                 "stopped");
  EXPECT_TRUE(log.contains("recorder_state=Some(\"stopped\")"));

  // Recording: no fork needed; the wiring forks the camera and starts the push.
  set_camera_status("p1", "recording", std::nullopt);
  start(row("s3", "p1", "pack"));
  expect_active("s3", "recording");
  EXPECT_EQ(fork_of("p1"), (lumetra::LiveFork{"s3", local_camera_publish_url(*gateway_, "p1")}));
  ASSERT_TRUE(eventually([&] { return push_.runs_of("s3").size() == 1; }));

  // Not recording but forked for this session: available, not busy.
  set_camera_status("p2", "stopped", std::nullopt);
  set_fork("p2", "s4");
  start(row("s4", "p2", "pack"));
  expect_active("s4", "own fork");
}

TEST_F(LiveSessionStart, TheGateReportsTheFirstFailingCheckOnly) {
  make_gateway();
  // Off beats an unavailable source, whatever "off" is (0, undecided 2).
  for (const std::uint8_t live : {std::uint8_t{0}, std::uint8_t{2}}) {
    const std::string session = "s-off-" + std::to_string(live);
    start(row(session, "p1", "pack"), live);
    expect_outcome(session, "live_disabled", "LIVE_DISABLED", nullptr, session);
  }

  // An unavailable source beats a busy camera: USB sources off, the split held by another session.
  vision_->vision_enabled = false;
  vision_->with_registry([](vision::IngestRegistry& r) { r.live_splits["u1"] = {"other", "rtsp://127.0.0.1:1/x"}; });
  start(row("s-usb", "u1", "vision", {{"camera_source_type", "usb_hub"}}));
  expect_outcome("s-usb", "source_no_fork", "LIVE_SOURCE_NO_FORK",
                 {{"stage", "gate"},
                  {"sub_reason", "fork_unavailable"},
                  {"source", "vision"},
                  {"camera_state", nullptr},
                  {"camera_reason", nullptr},
                  {"camera_permission", "unknown"}},
                 "unavailable and busy");

  // With sources on and the camera listed, only the split of the other session is left: busy.
  vision_->vision_enabled = true;
  vision::VisionCameraRow listed;
  listed.id = "u1";
  listed.source_type = "usb_hub";
  vision_->with_registry([&](vision::IngestRegistry& r) { r.rows = {listed}; });
  start(row("s-busy", "u1", "vision", {{"camera_source_type", "usb_hub"}}));
  expect_outcome("s-busy", "box_busy", "LIVE_BOX_BUSY", nullptr, "busy");

  // A listed camera that is disabled or refused by the roster is no source.
  for (const bool disabled : {true, false}) {
    vision::VisionCameraRow out = listed;
    out.id = "u2";
    if (disabled)
      out.status = "disabled";
    else
      out.credential_refusal = std::string(vision::kCredentialRefusalText);
    vision_->with_registry([&](vision::IngestRegistry& r) { r.rows = {listed, out}; });
    const std::string session = disabled ? "s-disabled" : "s-refused";
    start(row(session, "u2", "vision", {{"camera_source_type", "usb_hub"}}));
    EXPECT_EQ(status_posts(session).at(0)["fail_code"], "LIVE_SOURCE_NO_FORK") << session;
  }
}

TEST_F(LiveSessionStart, AlwaysOnDriversAreFannedOutOnlyWhileTheyHoldTheirFork) {
  make_gateway();
  push_.set_control({{"run", {{"hold", true}}}});
  set_camera_status("p1", "recording", std::nullopt);
  const AlwaysOnDriver driver{"drv", kLiveRelay, kLiveToken, std::nullopt, 0};
  gateway_->put_always_on_driver("p1", driver);

  // The driver's fork now belongs to someone else: no driver, and the camera is busy.
  set_fork("p1", "someone-else");
  start(row("s1", "p1", "pack"));
  expect_outcome("s1", "box_busy", "LIVE_BOX_BUSY", nullptr, "lost fork");

  // The driver holds its fork: the session fans out from the camera's path.
  set_fork("p1", "drv");
  start(row("s2", "p1", "pack"));
  expect_active("s2", "fan-out");
  EXPECT_EQ(path_config("s2")["source"], local_camera_rtsp_url(*gateway_, "p1"));
  EXPECT_TRUE(push_.runs_of("s2").empty());

  // The driver is this very session: started afresh, with its own push and no path.
  start(row("drv", "p1", "pack"));
  expect_active("drv", "itself");
  EXPECT_TRUE(path_config("drv").is_null());
  ASSERT_TRUE(eventually([&] { return push_.runs_of("drv").size() == 1; }));
}

TEST_F(LiveSessionStart, ACachedMediaServerFailureFailsTheStartAtOnce) {
  make_gateway(true, /*server_up=*/false);
  LogCapture log = LogCapture::of_target(kTarget);
  MediamtxStartError error;
  error.kind = MediamtxStartKind::exited_immediately;
  error.message = "媒体服务启动后立即退出";
  error.exit_code = 3;
  error.os_error = "No such file or directory";
  gateway_->record_start_failure(error);
  clock_->advance(std::chrono::seconds(5));

  start(row("s1", "c1", "Vision"));
  expect_outcome("s1", "start_failed", "LIVE_MEDIAMTX_UNAVAILABLE",
                 {{"stage", "mediamtx_ensure"},
                  {"kind", "exited_immediately"},
                  {"exit_code", 3},
                  {"os_error", "No such file or directory"}},
                 "cached");
  EXPECT_TRUE(mediamtx_.serve_pids().empty());
  EXPECT_FALSE(log.contains("首试失败"));
  EXPECT_TRUE(log.contains(
      "live: mediamtx 拉起失败（exited_immediately），回执 LIVE_MEDIAMTX_UNAVAILABLE 带子因: 媒体服务启动后立即退出"));

  // Without exit code and OS error the detail has neither.
  error.kind = MediamtxStartKind::health_timeout;
  error.exit_code.reset();
  error.os_error.reset();
  EXPECT_EQ(mediamtx_failure_detail(error), (json{{"stage", "mediamtx_ensure"}, {"kind", "health_timeout"}}));
}

TEST_F(LiveSessionStart, ARefusedActivePostLeavesTheSessionUnwiredWithOneEvent) {
  make_gateway();
  LogCapture log = LogCapture::of_target(kTarget);
  answer_status({{"status", 500}, {"text", "busy"}});
  const json r =
      row("s1", "c1", "vision", {{"camera_source_type", "direct_rtsp"}, {"camera_source_ref", "rtsp://127.0.0.1:9/a"}});
  start(r);
  start(r);
  const json posts = status_posts("s1");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["outcome"], "active");
  EXPECT_EQ(posts[1]["outcome"], "active");
  EXPECT_FALSE(gateway_->is_tracked("s1"));
  EXPECT_FALSE(is_live_session_started(*report_, "s1"));
  EXPECT_EQ(requests_starting("POST /v3/config/paths/add/"), 0u);
  EXPECT_EQ(event_codes(), std::vector<std::string>{"LIVE_STATUS_POST_FAILED"});
  EXPECT_EQ(events()[0].message, "直播会话 s1 推进 active 的回执发送失败，本轮跳过起流（子因类别见本机日志）");
  EXPECT_TRUE(log.contains("live: 会话 s1 推进 active 失败，跳过起流: 机器通道被拒 500 Internal Server Error：busy"))
      << log.text();
}

TEST_F(LiveSessionStart, NvrChannelsAreResolvedBeforeTheMediaServer) {
  make_gateway();
  LogCapture log = LogCapture::of_target(kTarget);
  corvane::testing::FakeOnvifDevice device;
  const auto profile = [](const std::string& token, int width, const char* uri) {
    return json{{"token", token},           {"name", token},         {"encoding", "H264"}, {"width", width},
                {"height", width * 9 / 16}, {"source_token", "VS1"}, {"uri", uri}};
  };
  device.control(
      {{"accounts", {{{"user", "admin"}, {"password", "s3cret"}}}},
       {"profiles",
        {profile("p_main", 1920, "rtsp://127.0.0.1:9/main"), profile("p_sub", 640, "rtsp://127.0.0.1:9/sub")}}});
  vision::VisionCameraRow nvr;
  nvr.id = "n1";
  nvr.adapter_code = "generic_onvif_rtsp";
  nvr.source_type = "nvr_channel";
  nvr.nvr_host = device.base();
  vision::VisionCameraRow far_channel = nvr;
  far_channel.id = "n2";
  far_channel.channel_no = 5;
  vision_->with_registry([&](vision::IngestRegistry& r) {
    r.rows = {nvr, far_channel};
    r.credentials["n1"] = {"admin", "s3cret"};
    r.credentials["n2"] = {"admin", "s3cret"};
  });

  start(row("s1", "n1", "vision", {{"camera_source_type", "nvr_channel"}}));
  expect_active("s1", "resolved");
  EXPECT_EQ(path_config("s1")["source"], "rtsp://admin:s3cret@127.0.0.1:9/sub");
  EXPECT_TRUE(log.contains(
      "live: 会话 s1 NVR 解析成功（相机 n1，role=sub，codec=H264，cache_hit=false，url=rtsp://admin:***@127.0.0.1:9/sub）"))
      << log.text();
  EXPECT_FALSE(log.contains("s3cret"));

  start(row("s2", "n2", "vision", {{"camera_source_type", "nvr_channel"}}));
  expect_outcome("s2", "start_failed", "LIVE_NVR_RESOLVE_FAILED",
                 {{"camera_id", "n2"}, {"subreason", "live_nvr_resolve_channel_unmatched"}}, "channel 5");
  EXPECT_TRUE(log.contains(
      "live: 会话 s2 NVR 解析失败（相机 n2，subreason=live_nvr_resolve_channel_unmatched）：登记的是第 5 通道"))
      << log.text();

  start(row("s3", "n3", "vision", {{"camera_source_type", "nvr_channel"}}));
  expect_outcome("s3", "start_failed", "LIVE_NVR_RESOLVE_FAILED",
                 {{"camera_id", "n3"}, {"subreason", "live_nvr_resolve_not_registered_locally"}}, "unknown camera");
}

TEST_F(LiveSessionStart, CamerasStartInParallelAndOneCamerasRowsInOrder) {
  make_gateway();
  // A1's wiring fails (its path name is taken), so A1 posts twice: "active", then "failed".
  const json body = pull_path_body(*gateway_, "a1", "rtsp://127.0.0.1:9/x", kLiveRelay, kLiveToken);
  ASSERT_TRUE(rt_.block_on(add_mediamtx_path(*gateway_, PathAddKind::pull_source, "a1", body)));
  answer_status({{"hold", true}, {"json", {{"ok", true}}}});
  const auto ref = [](const std::string& url) {
    return json{{"camera_source_type", "direct_rtsp"}, {"camera_source_ref", url}};
  };
  const std::vector<json> rows = {row("a1", "A", "vision", ref("rtsp://127.0.0.1:9/a")),
                                  row("b1", "B", "vision", ref("rtsp://127.0.0.1:9/b")),
                                  row("a2", "A", "vision", ref("rtsp://127.0.0.1:9/a"))};
  LiveStartArgs args{context(), "row-1", "", 1};
  std::thread starter([&] { rt_.block_on(start_claimed_sessions(rows, args)); });
  // Whatever fails below, the starts are let through and joined.
  struct Guard {
    std::function<void()> at_exit;
    ~Guard() { at_exit(); }
  } joiner{[&] {
    if (!starter.joinable()) return;
    answer_status({{"json", {{"ok", true}}}});
    cloud_.release_stalls();
    starter.join();
  }};

  // Both cameras' first posts are in flight at once, while A's is held.
  const json pending = cloud_.wait_log({{"kind", "http"}, {"path", kLiveStatusPath}}, 2);
  ASSERT_EQ(pending.size(), 2u);
  std::vector<std::string> first_two;
  for (const auto& entry : pending)
    first_two.push_back(json::parse(entry["body"].get<std::string>())["session_id"].get<std::string>());
  std::sort(first_two.begin(), first_two.end());
  EXPECT_EQ(first_two, (std::vector<std::string>{"a1", "b1"}));
  answer_status({{"json", {{"ok", true}}}});
  cloud_.release_stalls();
  starter.join();

  // a2 was posted only after a1's start had ended with its failure post.
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& post : status_posts()) order.emplace_back(post["session_id"], post["outcome"]);
  const auto at = [&](const std::pair<std::string, std::string>& p) {
    return std::find(order.begin(), order.end(), p) - order.begin();
  };
  ASSERT_EQ(order.size(), 4u) << status_posts().dump();
  EXPECT_LT(at({"a1", "failed"}), at({"a2", "active"}));
  EXPECT_TRUE(gateway_->is_tracked("a2"));
  EXPECT_TRUE(gateway_->is_tracked("b1"));
  EXPECT_FALSE(gateway_->is_tracked("a1"));
}
