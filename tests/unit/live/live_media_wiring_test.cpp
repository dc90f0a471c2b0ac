// The media wiring of an active live session against the mediamtx test double, the fake cloud's
// status route, the fork registry, the vision split table and the resolution cache file.
#include "core/live/live_media_wiring.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/live/live_debug.hpp"
#include "core/live/live_gateway.hpp"
#include "core/live/live_path_commands.hpp"
#include "core/live/live_report.hpp"
#include "core/live/live_session_start.hpp"
#include "core/live/live_verdicts.hpp"
#include "core/live/mediamtx_api.hpp"
#include "core/live/mediamtx_process.hpp"
#include "core/live/relay_push.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/vision/ingest/vision_source.hpp"
#include "core/vision/onvif/resolve_cache.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/fake_mediamtx.hpp"
#include "tests/support/fake_push.hpp"
#include "tests/support/hub_api_target.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/rtsp_camera.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::live;
using corvane::testing::eventually;
using corvane::testing::LogCapture;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The route in SetUp and the log filter in posts_of both use this path, so a status post sent
// anywhere else would count as no post at all.
constexpr const char* kStatusPath = "/api/wms/vision/live-sessions/hub/status";
// This relay address and the token below are passed to each wiring and used again to build the
// expected hook commands and drivers, so a wiring that swapped or dropped one of them fails the
// comparison.
constexpr const char* kRelay = "https://relay.test";
constexpr const char* kToken = "tok-1";

// A test has to call start() or start_with() before wire(), context() or occupy_path(): gateway_
// is null until then. All sessions wired in one test share the gateway, fork registry, vision
// state and cloud log, which is why the tests give them different names.
class LiveMediaWiring : public ::testing::Test {
 protected:
  // The debug knobs are set through a free function and not through the gateway, so they outlive
  // the fixture unless TearDown puts the defaults back. The default status route answers ok at
  // once; a test that needs a slow answer adds its own route.
  void SetUp() override {
    live_debug_state_changed(corvane::testing::roomy_mediamtx_knobs());
    cloud_.add_route({{"method", "POST"}, {"path", kStatusPath}, {"responses", {{{"json", {{"ok", true}}}}}}});
  }
  void TearDown() override {
    // gateway_ is still null when a test is skipped before it starts the gateway, as the ffmpeg
    // test may be, and TearDown runs in that case too.
    if (gateway_) {
      // Pushes started under the "hold" control are still running at this point and would not end
      // by themselves.
      for (const auto& session : gateway_->direct_push_sessions()) gateway_->stop_direct_push(session);
    }
    live_debug_state_changed(default_live_debug_params());
  }

  // A gateway on the double's ports with the media server up; `with_push`: the push double is the
  // streaming program, else there is none.
  void start(bool with_push = true) {
    start_with(with_push ? std::vector<fs::path>{corvane::testing::FakePush::executable()} : std::vector<fs::path>{});
  }
  void start_with(std::vector<fs::path> push_programs) {
    LiveGatewayOptions options = fake_.gateway_options();
    // The list is captured by value because the options, and with them this callable, go on living
    // in the gateway after push_programs has gone out of scope.
    options.stream_candidates = [push_programs] { return push_programs; };
    gateway_ = std::make_shared<LiveGateway>(SubmitDiagnostic{}, options);
    // A failed ASSERT leaves this helper but not the test that called it. The failure is recorded,
    // yet the test goes on without a media server, so read this failure first when several are
    // reported.
    ASSERT_TRUE(rt_.block_on(ensure_mediamtx(*gateway_, fake_.search())));
  }

  // Built anew on each call, so it picks up the members as they are now. A test that replaces
  // vision_ must do so before it wires a session.
  LiveWiringContext context() {
    return {gateway_, forks_, vision_, corvane::testing::fake_hub_api_target(cloud_, "proof-1")};
  }

  // The defaults describe a plain vision session with no stream reference. Tests use designated
  // initialisers to name what differs, and these must follow the declaration order of the fields,
  // so moving a field breaks the calls.
  struct Row {
    std::string session;
    std::string camera;
    std::string source = "vision";
    bool usb_hub = false;
    bool nvr_resolved = false;
    std::optional<std::string> source_ref;
    std::optional<AlwaysOnDriver> driver;
  };
  // The session is tracked first so that a later "not tracked" proves that the wiring closed it.
  // Blocking until the wiring is done lets tests check its results without polling, but it would
  // hang if the status post were held by the fake cloud.
  void wire(const Row& row) {
    gateway_->track(row.session);
    rt_.block_on(wire_live_session_media(context(), row.session, row.camera, row.source, row.usb_hub, row.nvr_resolved,
                                         row.source_ref, kRelay, kToken, row.driver));
  }

  // The status posts of a session, as sent.
  json posts_of(const std::string& session) {
    // The cloud log mixes the posts of all sessions in the test, so they are picked by the id in
    // the body and kept in log order.
    json out = json::array();
    for (const auto& entry : cloud_.log({{"kind", "http"}, {"path", kStatusPath}})) {
      const json body = json::parse(entry["body"].get<std::string>());
      if (body["session_id"] == session) out.push_back(body);
    }
    return out;
  }

  // Checks the whole closing report: one post, not two, with the outcome, the code and the end
  // reason, and no detail field.
  void expect_failed_post(const std::string& session, const std::string& fail_code) {
    const json posts = posts_of(session);
    // The size has to be asserted before posts[0] is read, because indexing past the end of a
    // const JSON array is undefined.
    ASSERT_EQ(posts.size(), 1u) << posts.dump();
    EXPECT_EQ(posts[0]["outcome"], "failed");
    EXPECT_EQ(posts[0]["fail_code"], fail_code);
    EXPECT_EQ(posts[0]["end_reason"], "start_failed");
    EXPECT_FALSE(posts[0].contains("fail_detail"));
  }

  // The configuration the media server holds for live/<session>; null when it has none.
  json path_config(const std::string& session) {
    // The path name contains a slash, so it is sent as %2F to stay one segment of the request URL.
    // A null result also serves the checks that index it directly: the field then reads as null
    // and the comparison fails.
    const auto reply =
        corvane::testing::http_request({.url = "http://127.0.0.1:" + std::to_string(fake_.endpoints().api_port) +
                                               "/v3/config/paths/get/live%2F" + session,
                                        .headers = fake_.api_headers()});
    return reply.status == 200 ? json::parse(reply.body) : json();
  }

  // Makes the media server refuse the session's path (a name it already has).
  void occupy_path(const std::string& session) {
    // Call this before wire(): the name is then taken, the wiring's own add for the same session
    // is refused, and its failure branch runs. The address in the body is a filler, since the name
    // alone causes the clash.
    const json body = pull_path_body(*gateway_, session, "rtsp://127.0.0.1:9/none", kRelay, kToken);
    ASSERT_TRUE(rt_.block_on(add_mediamtx_path(*gateway_, PathAddKind::pull_source, session, body)));
  }

  std::size_t path_adds() {
    std::size_t n = 0;
    // Counts requests and not accepted paths: each comparison yields 0 or 1 and refused adds count
    // as well. The adds made by occupy_path are included, so a test that uses it must compare with
    // an earlier count.
    for (const auto& request : fake_.requests()) n += request.starts_with("POST /v3/config/paths/add/");
    return n;
  }

  std::optional<lumetra::LiveFork> fork_of(const std::string& camera) {
    return rt_.block_on(lumetra::lumetra_live_fork(*forks_, camera));
  }
  std::uint64_t generation_of(const std::string& camera) {
    // The lock taken by read_blocking() is a temporary that lives until the end of this statement,
    // so the registry stays locked while the generation is read.
    return lumetra::live_fork_generation(*forks_->read_blocking(), camera);
  }

  // Requests to the local doubles must not go through a proxy set on the machine, and programs
  // differ in which spelling of the variable they read. Being declared first, both are set before
  // the doubles are built and restored after they are gone.
  corvane::testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  corvane::testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  corvane::testing::FakeMediamtx fake_;
  corvane::testing::FakePush push_;
  corvane::testing::FakeCloud cloud_;
  std::shared_ptr<LiveGateway> gateway_;
  std::shared_ptr<lumetra::LiveForks> forks_ = std::make_shared<lumetra::LiveForks>();
  std::shared_ptr<vision::VisionRingState> vision_ = vision::new_vision_ring_index({}, true, false);
  // Declared last and so destroyed first: the runtime and its tasks go before the gateway, the
  // registries and the doubles that those tasks use.
  runtime::TaskRuntime rt_{2, "wiring-test"};
};

}  // namespace

// Runs the USB branch twice on one gateway, first with a free path name and then with an occupied
// one, so both outcomes are seen against the same vision table.
TEST_F(LiveMediaWiring, AUsbPublishGetsItsSplitAndPathOrIsClosedWhenRefused) {
  start();
  LogCapture log = LogCapture::of_target("corvane_core::live_gateway");
  // A split of an unrelated camera is planted beforehand; a cleanup that emptied the whole table
  // would remove it too.
  vision_->with_registry([](vision::IngestRegistry& r) { r.live_splits["u9"] = {"other", "rtsp://x"}; });

  wire({.session = "s1", .camera = "u1", .usb_hub = true});
  const json config = path_config("s1");
  // The frames are sent to the media server here, so the path waits for a publisher instead of
  // pulling from an address.
  EXPECT_EQ(config["source"], "publisher");
  EXPECT_EQ(config["runOnReady"], run_on_ready_command(*gateway_, "s1", kRelay, kToken));
  EXPECT_EQ(config["runOnReadyRestart"], true);
  // The split must hold the publish address. The read address of the same path carries another
  // login, which has no publish permission.
  EXPECT_EQ(vision::live_split_source(*vision_, "u1"),
            (vision::LiveSplit{"s1", live_path_publish_url(*gateway_, "s1")}));
  EXPECT_TRUE(gateway_->relay_steps("s1").armed_at.has_value());
  EXPECT_TRUE(gateway_->is_tracked("s1"));
  EXPECT_TRUE(posts_of("s1").empty());

  // With the name taken, the add fails after the session has been set up. The split must be gone
  // again, the failure posted once, the session untracked, and its relay steps never armed.
  occupy_path("s2");
  wire({.session = "s2", .camera = "u2", .usb_hub = true});
  EXPECT_EQ(vision::live_split_source(*vision_, "u2"), std::nullopt);
  EXPECT_TRUE(vision::live_split_source(*vision_, "u9").has_value());  // another session's split stays
  expect_failed_post("s2", "LIVE_START_TIMEOUT");
  EXPECT_FALSE(gateway_->is_tracked("s2"));
  EXPECT_FALSE(gateway_->relay_steps("s2").armed_at.has_value());
  // The text is compared as it stands, with the media server's status line at its end, so
  // rewording the log message breaks this check.
  EXPECT_TRUE(
      log.contains("live: vision usb 发布 path 添加失败，收口会话: mediamtx 加发布 path 被拒：400 Bad Request"));
}

// Fixes the order of the failure branch for an NVR stream: drop the camera's cached addresses,
// post the failure, untrack the session. The later parts show which failures leave the cache
// alone.
TEST_F(LiveMediaWiring, AFailedNvrPullDropsTheCamerasResolvedStreamsBeforeThePost) {
  corvane::testing::TempDir dir;
  auto cache = std::make_shared<vision::OnvifResolutionCache>(dir.path() / std::string(vision::kResolvedCacheFileName),
                                                              vision::ResolvedStreamMap{});
  // Two cameras with two roles each: the failure of n1 must remove both of its entries, while
  // those of n2 show that the drop is limited to one camera.
  for (const char* camera : {"n1", "n2"}) {
    vision::store_resolved_stream(*cache, camera, vision::StreamRole::kMain, "rtsp://10.0.0.5/main", "H264", 1920,
                                  1080);
    vision::store_resolved_stream(*cache, camera, vision::StreamRole::kSub, "rtsp://10.0.0.5/sub", "H264", 640, 360);
  }
  // Replaces the fixture's default vision state, which is given no adapter. This has to come
  // before context() is called, or the wiring would work on the old state and leave this cache
  // untouched.
  vision_ = std::make_shared<vision::VisionRingState>(vision::RingSettings{}, true, false,
                                                      std::make_shared<vision::OnvifRtspAdapter>(cache));
  const fs::path file = *cache->file();
  start();
  // The post waits until the test lets it go, so the cache file can be read before it is answered.
  cloud_.add_route(
      {{"method", "POST"}, {"path", kStatusPath}, {"responses", {{{"hold", true}, {"json", {{"ok", true}}}}}}});

  occupy_path("s1");
  gateway_->track("s1");
  // Spawned instead of going through wire(): the post is held until release_stalls(), which this
  // same thread calls further down, so blocking here would never end.
  rt_.spawn(wire_live_session_media(context(), "s1", "n1", "vision", false, true, "rtsp://10.0.0.5/main", kRelay,
                                    kToken, std::nullopt));
  // Returns once the post has reached the cloud. The wiring is now waiting for the answer, so
  // whatever the file shows was written before the post.
  ASSERT_EQ(cloud_.wait_log({{"kind", "http"}, {"path", kStatusPath}}).size(), 1u);
  const json saved = json::parse(corvane::testing::read_file(file));
  EXPECT_FALSE(saved.contains("n1|main"));
  EXPECT_FALSE(saved.contains("n1|sub"));
  EXPECT_TRUE(saved.contains("n2|main"));
  EXPECT_TRUE(saved.contains("n2|sub"));
  EXPECT_TRUE(gateway_->is_tracked("s1"));  // untracked only after the post
  cloud_.release_stalls();
  // The wiring goes on in a runtime thread after the release, so the untracking has to be polled
  // for.
  ASSERT_TRUE(eventually([&] { return !gateway_->is_tracked("s1"); }));
  expect_failed_post("s1", "LIVE_START_TIMEOUT");

  // A direct reference invalidates nothing.
  cloud_.add_route({{"method", "POST"}, {"path", kStatusPath}, {"responses", {{{"json", {{"ok", true}}}}}}});
  occupy_path("s2");
  // nvr_resolved stays false, so the same refusal and the same fail code must leave both the
  // cached entry and the file as they were, even though the address equals the cached one.
  wire({.session = "s2", .camera = "n2", .source_ref = "rtsp://10.0.0.5/main"});
  expect_failed_post("s2", "LIVE_START_TIMEOUT");
  EXPECT_FALSE(gateway_->is_tracked("s2"));
  EXPECT_EQ(vision::lookup_resolved_stream(*cache, "n2", vision::StreamRole::kMain)->uri, "rtsp://10.0.0.5/main");
  EXPECT_TRUE(json::parse(corvane::testing::read_file(file)).contains("n2|sub"));

  // A reference of another scheme is never handed to the media server.
  const std::size_t adds_before = path_adds();
  wire({.session = "s4", .camera = "n4", .source_ref = "http://10.0.0.5/stream"});
  EXPECT_EQ(path_adds(), adds_before);
  expect_failed_post("s4", "LIVE_START_TIMEOUT");
  EXPECT_FALSE(gateway_->is_tracked("s4"));

  // An accepted pull path: the reference over TCP, armed.
  wire({.session = "s3", .camera = "n3", .source_ref = "rtsp://127.0.0.1:9/cam"});
  EXPECT_EQ(path_config("s3")["source"], "rtsp://127.0.0.1:9/cam");
  EXPECT_EQ(path_config("s3")["sourceProtocol"], "tcp");
  EXPECT_TRUE(gateway_->relay_steps("s3").armed_at.has_value());
  EXPECT_TRUE(gateway_->is_tracked("s3"));
}

// The failure comes after the fork has been set, so the close has more to undo than on the path
// branches: the supervised push and the fork entry.
TEST_F(LiveMediaWiring, APackSessionWithoutAPushProgramIsClosedAndItsForkReleased) {
  start(/*with_push=*/false);
  LogCapture log = LogCapture::of_target("corvane_core::live_gateway");
  // With p1 in the always-on set, the missing driver further down is due to the failed start and
  // not to the camera being outside the set.
  gateway_->set_always_on_cameras({"p1"});
  wire({.session = "s1", .camera = "p1", .source = "pack"});
  // The relay steps keep the failure class after the close, so the cause can still be read once
  // the session is untracked.
  EXPECT_EQ(gateway_->relay_steps("s1").first_failure_class, "muxer_missing");
  EXPECT_EQ(gateway_->direct_push_status("s1"), std::nullopt);  // stopped with the close
  EXPECT_TRUE(push_.runs().empty());
  expect_failed_post("s1", "LIVE_START_TIMEOUT");
  EXPECT_FALSE(gateway_->is_tracked("s1"));
  EXPECT_EQ(fork_of("p1"), std::nullopt);
  // Setting the fork moves the generation from 0 to 1 and releasing it moves it to 2. A value of 1
  // would mean that the release went unnoticed by those who watch the number.
  EXPECT_EQ(generation_of("p1"), 2u);  // set, then released
  EXPECT_EQ(gateway_->always_on_driver("p1"), std::nullopt);
  // A pack session without a driver is pushed directly and needs no path of its own on the media
  // server.
  EXPECT_EQ(path_adds(), 0u);
  EXPECT_TRUE(log.contains(
      "live: pack 监督式直推启动失败，收口会话: 监督式直推启动失败：无可用推流件（候选 ffmpeg 全无 WHIP muxer，muxer_missing）"));
}

TEST_F(LiveMediaWiring, APackSessionForksItsCameraAndStartsTheSupervisedPush) {
  start();
  LogCapture log = LogCapture::of_target("corvane_core::live_gateway");
  // Keeps the push double running; without it the process could end before its status is read.
  push_.set_control({{"run", {{"hold", true}}}});
  const std::string cam_url = local_camera_rtsp_url(*gateway_, "p1");
  wire({.session = "s1", .camera = "p1", .source = "pack"});
  // The fork holds the address the camera's frames are published to, while the push reads the same
  // camera path through cam_url with the read login.
  EXPECT_EQ(fork_of("p1"), (lumetra::LiveFork{"s1", local_camera_publish_url(*gateway_, "p1")}));
  EXPECT_EQ(generation_of("p1"), 1u);
  // The process starts in the background, and its running status and the double's own record come
  // from different places, so both are awaited before runs()[0] is used.
  ASSERT_TRUE(eventually([&] {
    const auto status = gateway_->direct_push_status("s1");
    return status && status->running && push_.runs().size() == 1;
  }));
  const std::vector<std::string> argv = push_.runs()[0].argv;
  EXPECT_EQ(argv, corvane::testing::FakePush::as_spawned(build_push_args(cam_url, "s1", kRelay, kToken), argv));
  // An hour ahead on the gateway's own clock is past any probe delay in use, so the result shows
  // which sessions are registered and not when they fall due.
  const auto far = gateway_->clock().mono_now() + std::chrono::hours(1);
  EXPECT_EQ(gateway_->due_frame_probes(far), (std::vector<std::pair<std::string, std::string>>{{"s1", "p1"}}));
  EXPECT_TRUE(log.contains("live: 会话 s1 起流分段 claim_to_push_ms="));
  EXPECT_TRUE(log.contains("（领取→监督式直推启动，相机 p1）"));
  EXPECT_TRUE(posts_of("s1").empty());
  EXPECT_EQ(path_adds(), 0u);

  // A second session of the camera takes the fork over: same address, no new bump.
  wire({.session = "s2", .camera = "p1", .source = "pack"});
  EXPECT_EQ(fork_of("p1"), (lumetra::LiveFork{"s2", local_camera_publish_url(*gateway_, "p1")}));
  EXPECT_EQ(generation_of("p1"), 1u);
}

// A session that is given a driver takes a path that pulls what the driver already brings in,
// whatever its source family is.
TEST_F(LiveMediaWiring, AFanOutPullsFromItsDriverAndNeverBecomesADriver) {
  start();
  gateway_->set_always_on_cameras({"p1", "u1"});
  // The drivers carry another relay and token than the wired sessions, so a hook built from the
  // driver's values would show.
  const AlwaysOnDriver pack_driver{"d0", "https://other-relay", "other-token", std::nullopt, 0};
  const AlwaysOnDriver usb_driver{"d1", "https://other-relay", "other-token", std::nullopt, 1};
  gateway_->put_always_on_driver("p1", pack_driver);
  gateway_->put_always_on_driver("u1", usb_driver);

  wire({.session = "f0", .camera = "p1", .source = "pack", .driver = pack_driver});
  wire({.session = "f1", .camera = "u1", .usb_hub = true, .driver = usb_driver});
  // The kind of the driver picks the address. Kind 0 is a pushed pack camera, so f0 reads the
  // camera path of p1; kind 1 is a USB publish, so f1 reads the path of the driver's session d1.
  EXPECT_EQ(path_config("f0")["source"], local_camera_rtsp_url(*gateway_, "p1"));
  EXPECT_EQ(path_config("f1")["source"], live_path_rtsp_url(*gateway_, "d1"));
  // The session's own relay and token, not the driver's.
  EXPECT_EQ(path_config("f0")["runOnReady"], run_on_ready_command(*gateway_, "f0", kRelay, kToken));
  EXPECT_TRUE(gateway_->relay_steps("f0").armed_at.has_value());
  EXPECT_TRUE(push_.runs().empty());  // no direct push, no fork
  EXPECT_EQ(fork_of("p1"), std::nullopt);
  // Both cameras are always on and both sessions were wired, yet the registered drivers are still
  // d0 and d1.
  EXPECT_EQ(gateway_->always_on_driver("p1"), pack_driver);
  EXPECT_EQ(gateway_->always_on_driver("u1"), usb_driver);

  // A refused fan-out path has its own fail code, and closing the viewer must not take the driver
  // away from the camera.
  occupy_path("f2");
  wire({.session = "f2", .camera = "p1", .source = "pack", .driver = pack_driver});
  expect_failed_post("f2", "LIVE_FANOUT_PATH_FAILED");
  EXPECT_FALSE(gateway_->is_tracked("f2"));
  EXPECT_EQ(gateway_->always_on_driver("p1"), pack_driver);
}

TEST_F(LiveMediaWiring, OnlyTrackedSessionsOfAlwaysOnCamerasBecomeDrivers) {
  start();
  push_.set_control({{"run", {{"hold", true}}}});
  gateway_->set_always_on_cameras({"p1", "u1", "v1", "v2"});
  // Each case uses its own camera, so a driver left by one case cannot satisfy the next. The kinds
  // expected are 0 for a pack push, 1 for a USB publish and 2 for a pulled reference.
  const struct {
    Row row;
    std::optional<std::uint8_t> kind;  // none: no driver
  } cases[] = {
      {{.session = "a1", .camera = "p1", .source = "pack"}, 0},
      {{.session = "a2", .camera = "u1", .usb_hub = true}, 1},
      {{.session = "a3", .camera = "v1", .source_ref = "rtsp://127.0.0.1:9/v1"}, 2},
      {{.session = "a4", .camera = "v2"}, std::nullopt},                    // no reference: no wiring, no driver
      {{.session = "a5", .camera = "p9", .source = "pack"}, std::nullopt},  // outside the set
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.session);
    wire(c.row);
    const auto driver = gateway_->always_on_driver(c.row.camera);
    if (!c.kind) {
      EXPECT_EQ(driver, std::nullopt);
      continue;
    }
    ASSERT_TRUE(driver.has_value());
    // The driver records the session, its relay and token, the reference and the kind. The
    // reference is filled for a3 alone, the one case with a driver that was given one.
    EXPECT_EQ(*driver, (AlwaysOnDriver{c.row.session, kRelay, kToken, c.row.source_ref, *c.kind}));
  }
  // A failed wiring is closed before the registration.
  occupy_path("a6");
  wire({.session = "a6", .camera = "v2", .source_ref = "rtsp://127.0.0.1:9/v2"});
  EXPECT_EQ(gateway_->always_on_driver("v2"), std::nullopt);
}

// The camera is in the always-on set on purpose: even so, an unknown family gets no path, no push,
// no post and no driver, and the session is not closed either.
TEST_F(LiveMediaWiring, AnUnknownSourceFamilySendsNothingAndStaysTracked) {
  start();
  gateway_->set_always_on_cameras({"x1"});
  wire({.session = "s1", .camera = "x1", .source = "drone"});
  EXPECT_EQ(path_adds(), 0u);
  EXPECT_TRUE(posts_of("s1").empty());
  EXPECT_TRUE(gateway_->is_tracked("s1"));
  EXPECT_EQ(gateway_->always_on_driver("x1"), std::nullopt);
  EXPECT_TRUE(gateway_->direct_push_sessions().empty());
}

TEST_F(LiveMediaWiring, APulledPathsHookPushLeavesItsEvidenceInTheMediaServerLog) {
  const fs::path ffmpeg = "/usr/bin/ffmpeg";
  // This test needs a real program that the hook can run, so it is skipped, not failed, on
  // machines without one.
  if (!fs::exists(ffmpeg)) GTEST_SKIP() << "no /usr/bin/ffmpeg";
  start_with({ffmpeg});
  corvane::testing::FakeRtspCamera camera(corvane::testing::FakeRtspCamera::WithoutAuth{"/cam"});
  wire({.session = "h1", .camera = "v1", .source_ref = "rtsp://" + camera.address()});
  ASSERT_TRUE(gateway_->is_tracked("h1"));

  // The media server reads the camera, runs the hook (Debian's ffmpeg, which cannot push) and
  // writes the hook's lines into its log.
  const fs::path log_file = mediamtx_log_path(fake_.config_dir());
  PushEvidence evidence;
  // Each round reads the log again from offset 0 and replaces the evidence, so nothing is counted
  // twice. The path asks for restarts of the hook, so more than one exit may be logged by the time
  // of the first match.
  ASSERT_TRUE(eventually([&] {
    evidence = classify_mediamtx_log(log_file, "h1", 0);
    return evidence.exits >= 1;
  }));
  EXPECT_TRUE(evidence.flags.push_started);
  EXPECT_EQ(evidence.relay_class, "run_on_ready_failed");
  EXPECT_GT(evidence.log_offset, 0u);
  // The same file read for another name must give nothing, which shows that the hook's lines are
  // matched to their session.
  EXPECT_EQ(classify_mediamtx_log(log_file, "other", 0).exits, 0u);
  // Classifying takes a file and a name but no gateway, so the start time appears in the relay
  // steps once the evidence is handed over here.
  gateway_->record_relay_evidence("h1", evidence);
  EXPECT_TRUE(gateway_->relay_steps("h1").started_at.has_value());
}

// Whoever reads a push's command line (the media server runs each session's hook with the read
// login in its input address) can read with that login only what the live views in progress
// read: not the fork path of a camera nobody watches, not another session's path, and nothing of a
// view once it has ended.
TEST_F(LiveMediaWiring, TheReadLoginOnAPushCommandLineOpensOnlyTheViewsInProgress) {
  start();
  push_.set_control({{"run", {{"hold", true}}}});
  // These ids have the full UUID shape because the path patterns in the server's configuration ask
  // for 36 hexadecimal digits and hyphens.
  const std::string watched = "3f2b8c1e-9a4d-4e6b-8f0a-1c2d3e4f5a6b";
  const std::string unwatched = "3f2b8c1e-9a4d-4e6b-8f0a-00000000ffff";
  const std::string pulled = "7d2e0a41-3b6c-4f1a-8e2d-0000000005e1";
  const std::string packed = "7d2e0a41-3b6c-4f1a-8e2d-0000000005e2";
  wire({.session = pulled, .camera = "v1", .source_ref = "rtsp://127.0.0.1:9/v1"});
  wire({.session = packed, .camera = watched, .source = "pack"});
  ASSERT_TRUE(gateway_->is_tracked(pulled) && gateway_->is_tracked(packed));

  // The login as the hook's command line shows it.
  const std::string command = path_config(pulled)["runOnReady"].get<std::string>();
  const auto user_at = command.find("rtsp://") + 7;
  const auto colon = command.find(':', user_at);
  const auto sign = command.find('@', colon);
  ASSERT_NE(sign, std::string::npos) << command;
  const MediamtxUser leaked{command.substr(user_at, colon - user_at), command.substr(colon + 1, sign - colon - 1)};
  // Makes sure that the login cut out is the read one; the refusals below would mean little if it
  // were some other string.
  ASSERT_EQ(leaked, gateway_->mediamtx_users()->read);

  // Let in (the double serves no readers: 404), or refused (401).
  EXPECT_NE(fake_.rtsp_status("DESCRIBE", "live/" + pulled, leaked), 401);
  // A pack session is pushed from its camera's path, so what its login must open is cam/ and the
  // camera id, not live/ and the session id.
  EXPECT_NE(fake_.rtsp_status("DESCRIBE", "cam/" + watched, leaked), 401);
  EXPECT_EQ(fake_.rtsp_status("DESCRIBE", "cam/" + unwatched, leaked), 401);
  // The id has the right shape but belongs to no session, so the refusal comes from the missing
  // view and not from a malformed name.
  EXPECT_EQ(fake_.rtsp_status("DESCRIBE", "live/7d2e0a41-3b6c-4f1a-8e2d-0000000005e9", leaked), 401);

  const LiveClaimContext claim{context(), nullptr, std::make_shared<LiveReportState>(), fake_.search()};
  // The views are dropped one at a time: the first drop must close its own path and leave the
  // other view readable, and the second must then close the camera path.
  rt_.block_on(drop_live_session(claim, pulled, DropReason::ended, false));
  EXPECT_EQ(fake_.rtsp_status("DESCRIBE", "live/" + pulled, leaked), 401);
  EXPECT_NE(fake_.rtsp_status("DESCRIBE", "cam/" + watched, leaked), 401);  // still watched
  rt_.block_on(drop_live_session(claim, packed, DropReason::ended, false));
  EXPECT_EQ(fake_.rtsp_status("DESCRIBE", "cam/" + watched, leaked), 401);
}
