// Relayed live view of a pack camera as the program wires it, in one process: a loopback RTSP
// camera recorded by the real recorder tasks, the media server double taking the recorder's fork
// on cam/<camera>, the fake cloud's claim, list, status and WHIP routes, the push program double,
// and the claim loop's rounds on a test clock that each round's wait moves on. The session is
// claimed, posted "active", pushed, confirmed and its fork's frames proven; the hub row's next
// device sync carries the count.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/feature_wiring.hpp"
#include "core//capture/input_list.hpp"
#include "core/cloud/cloud_context.hpp"
#include "core/cloud/device_sync.hpp"
#include "core/env/env_snapshot.hpp"
#include "core/hub/report_memory.hpp"
#include "core/live/live_claim_loop.hpp"
#include "core/live/mediamtx_api.hpp"
#include "core/live/relay_push.hpp"
#include "core/lumetra/cameras/camera_list.hpp"
#include "core/lumetra/recorder/recorder_tasks.hpp"
#include "core/lumetra/recorder/recording_gate.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/config_files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/root_task_env.hpp"
#include "tests/support/rtsp_camera.hpp"
#include "tests/unit/live/live_claim_rig.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::kLiveListPath;
using testing::kLiveToken;

// The media server takes forks only on cam/<UUID> paths, as the hub's own configuration says.
constexpr const char* kCamera = "0b6f1c2e-5a1d-4c3e-9f00-00000000ca01";
constexpr const char* kSession = "7d2e0a41-3b6c-4f1a-8e2d-0000000005e1";
constexpr const char* kClaimPath = "/api/wms/vision/live-sessions/hub/claim";

class LiveEndToEnd : public testing::LiveClaimRig {
 protected:
  void SetUp() override {
    LiveClaimRig::SetUp();
    fs::create_directories(env_.dir.path() / "QuilloryHub");
  }
  void TearDown() override {
    if (tasks_ && hub_) rt_.block_on(tasks_->stop_all(cycle_inputs()));
    LiveClaimRig::TearDown();
  }

  // The program's hub parts, with the rig's gateway on the double's ports and a recorder runtime on
  // the real clock (the recorder judges its child against it) sharing the rig's fork registry.
  void make_hub(const std::string& camera_address) {
    config::HubConfig config = testing::paired_cloud_config(cloud_.base_url(), cloud_.anon_key(), "org-1", "row-1");
    config.cloud.api_base = cloud_.base_url();
    config.lumetra.enabled = true;
    config.lumetra.segment_seconds = 2;
    config.lumetra.segments_dir = (env_.dir.path() / "segments").string();
    config::LocalCameraEntry camera;
    camera.local_key = "desk-cam";
    camera.camera_id = kCamera;
    camera.source_type = "rtsp";
    camera.device_ref = camera_address;
    camera.width = 320;
    camera.height = 240;
    camera.fps = 10;
    camera.live_enabled = false;  // no loopback tap: only the live view's fork
    config.lumetra.cameras = {camera};
    hub_ = ws::create_hub_state(std::move(config), {.clock = clock_});
    app::set_hub_parts(*hub_, ws::WsHooks{});
    make_gateway(/*with_push=*/true, /*server_up=*/false);
    hub_->live_gateway.set(gateway_);
    forks_->write_blocking()->relay_rtsp_port = gateway_->endpoints().rtsp_port;
    recorder_ = lumetra::LumetraRuntime::for_camera(forks_, system_clock_ptr());
    hub_->lumetra_runtime.set(recorder_);
    report_ = hub_->live_report.get();  // the one the wiring's report builder reads
    tasks_.emplace(rt_.executor(), recorder_, lumetra::spawn_lumetra_recorder);

    hooks_.pass_options.mediamtx_search = mediamtx_.search();
    hooks_.wait = [this](std::chrono::nanoseconds delay, runtime::Notify*) -> boost::asio::awaitable<bool> {
      waits_.push_back(delay);
      clock_->advance(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
      co_return false;
    };
  }

  lumetra::RecorderCycle cycle_inputs() {
    config_copy_ = *hub_->config.read_blocking();
    cameras_ = lumetra::effective_camera_list(config_copy_.lumetra);
    return {config_copy_, cameras_, rows_, system_clock_ptr()->wall_now()};
  }
  // One open-gate cycle of the recorder supervisor: the recorder tasks follow their inputs (the
  // fork's generation among them) and the camera statuses are published for the session start.
  void recorder_cycle() {
    rt_.block_on(tasks_->open_gate_cycle(cycle_inputs()));
    rt_.block_on(recorder_->set_lumetra_camera_list(
        rt_.block_on(lumetra::evaluate_camera_gates(rows_, config_copy_.lumetra, recorder_, tasks_->camera_states()))));
  }
  std::string camera_state() {
    for (const auto& entry : rt_.block_on(recorder_->lumetra_camera_list())) {
      if (entry.camera_id == kCamera) return entry.state;
    }
    return "";
  }

  void round() { rt_.block_on(live::live_claim_round(hub_, hooks_, rounds_++)); }

  std::uint64_t cam_path_bytes() {
    const auto lookup = rt_.block_on(live::lookup_mediamtx_path_named(*gateway_, std::string("cam/") + kCamera));
    return lookup.outcome == live::MediamtxPathLookup::Outcome::found ? lookup.state.bytes_received : 0;
  }

  testing::RootTaskEnv env_;
  testing::ScopedEnv ffmpeg_{"QUILLORY_FFMPEG", "/usr/bin/ffmpeg"};
  std::shared_ptr<hub::HubState> hub_;
  std::shared_ptr<lumetra::LumetraRuntime> recorder_;
  std::optional<lumetra::RecorderTasks> tasks_;
  std::vector<lumetra::PackCameraRow> rows_ = {[] {
    lumetra::PackCameraRow row;
    row.id = kCamera;
    row.enabled = true;
    row.station_id = "st-1";
    return row;
  }()};
  config::HubConfig config_copy_;
  std::vector<config::LocalCameraEntry> cameras_;
  live::ClaimLoopHooks hooks_;
  std::vector<std::chrono::nanoseconds> waits_;
  std::uint64_t rounds_ = 0;
};

TEST_F(LiveEndToEnd, AClaimedPackSessionIsPushedConfirmedAndItsForkProvenThenReported) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no /usr/bin/ffmpeg";
  testing::FakeRtspCamera camera(testing::FakeRtspCamera::WithoutAuth{"/cam"});
  testing::insert_own_hub_row(cloud_);
  cloud_.insert_rows("platform_config",
                     json::array({{{"key", "lumetra.live_enabled"}, {"value", true}},
                                  {{"key", "vision_live.relay_url"}, {"value", cloud_.base_url()}}}));
  const json claimed = {{"id", kSession}, {"camera_id", kCamera}, {"camera_source", "pack"}, {"hub_token", kLiveToken}};
  cloud_.add_route({{"method", "POST"},
                    {"path", kClaimPath},
                    {"headers", {{"x-hub-id", "row-1"}}},
                    {"responses", json::array({{{"json", {{"ok", true}, {"sessions", json::array({claimed})}}}},
                                               {{"json", {{"ok", true}, {"sessions", json::array()}}}}})}});
  cloud_.add_route(
      {{"method", "POST"},
       {"path", kLiveListPath},
       {"responses",
        json::array(
            {{{"json", {{"ok", true}, {"sessions", json::array({{{"id", kSession}, {"status", "active"}}})}}}}})}});
  cloud_.add_route(
      {{"method", "POST"}, {"path", "/live/{id}/whip"}, {"responses", {{{"status", 201}, {"text", "v=0"}}}}});
  push_.set_control({{"run", {{"whip", true}, {"hold", true}}}});
  make_hub("rtsp://" + camera.address());

  // The recorder records the camera before anyone watches.
  ASSERT_TRUE(testing::eventually(
      [&] {
        recorder_cycle();
        return camera_state() == "recording";
      },
      180s));

  testing::LogCapture log = testing::LogCapture::of_target("corvane_core::live_gateway");
  // First round: the media server is started, the row claimed, posted "active" and pushed from the
  // camera's fork path to the relay.
  round();
  EXPECT_EQ(waits_, (std::vector<std::chrono::nanoseconds>{5s}));
  const json posts = status_posts(kSession);
  ASSERT_EQ(posts.size(), 1u) << posts;
  EXPECT_EQ(posts[0]["outcome"], "active");
  ASSERT_TRUE(gateway_->is_tracked(kSession));
  const std::string cam_url = live::local_camera_rtsp_url(*gateway_, kCamera);
  EXPECT_EQ(fork_of(kCamera), (lumetra::LiveFork{kSession, live::local_camera_publish_url(*gateway_, kCamera)}));
  ASSERT_EQ(cloud_.wait_log({{"kind", "http"}, {"path", std::string("/live/") + kSession + "/whip"}}).size(), 1u);
  ASSERT_EQ(push_.runs_of(kSession).size(), 1u);
  // The media server's read login reaches the push through a list file the push holds, never its
  // command line; the rest of the command line is as built.
  const std::vector<std::string> argv = push_.runs_of(kSession)[0].argv;
  const auto users = gateway_->mediamtx_users();
  ASSERT_TRUE(users.has_value());
  for (const auto& arg : argv) EXPECT_EQ(arg.find(users->read.pass), std::string::npos) << arg;
  auto built = capture::hide_input_logins(live::build_push_args(cam_url, kSession, cloud_.base_url(), kLiveToken));
  ASSERT_TRUE(built) << built.error().text;
  ASSERT_EQ(built->files.size(), 1u);
  const auto list_at = std::find(built->args.begin(), built->args.end(), built->files[0]->path().string());
  ASSERT_NE(list_at, built->args.end());
  ASSERT_EQ(argv.size(), built->args.size());
  const std::string push_list = argv[static_cast<std::size_t>(list_at - built->args.begin())];
  *list_at = push_list;
  EXPECT_EQ(argv, built->args);
  EXPECT_EQ(testing::read_file(push_list), testing::read_file(built->files[0]->path()));

  // The next recorder cycle restarts the recorder with the fork, which the media server takes.
  recorder_cycle();
  ASSERT_TRUE(testing::eventually(
      [&] {
        recorder_cycle();
        return cam_path_bytes() > 0;
      },
      180s))
      << camera_state();

  // Rounds at 5 s: the relay probe confirms the direct push at 10 s, the fork's frame probe
  // settles at 25 s.
  for (int i = 0; i < 5; ++i) round();
  log.stop();
  EXPECT_TRUE(gateway_->due_frame_probes(clock_->mono_now() + 1h).empty());
  EXPECT_TRUE(gateway_->is_tracked(kSession));
  EXPECT_EQ(gateway_->failure_verdict(kSession), std::nullopt);
  EXPECT_EQ(status_posts(kSession).size(), 1u) << status_posts(kSession);
  EXPECT_TRUE(log.contains(std::string("live: 会话 ") + kSession +
                           " 中继确认成立（path ready＋转推探针零失败证据），计 verdicts_active"))
      << log.text();
  EXPECT_TRUE(log.contains(std::string("live: 会话 ") + kSession + " 真帧探针销账（相机 " + kCamera +
                           " cam path bytesReceived="))
      << log.text();
  EXPECT_TRUE(log.contains("fork_online_after_claim_ms=25000"));
  // No verdict or stream event names the session (the push self-test may report Debian's ffmpeg).
  for (const auto& event : events()) {
    EXPECT_EQ(event.message.find(kSession), std::string::npos)
        << event.error_code.value_or("") << ": " << event.message;
  }

  // The hub row's device sync carries the claim figures with the confirmed session.
  auto context = rt_.block_on(cloud::cloud_context_from_config(hub_));
  ASSERT_TRUE(context);
  hub_->report_memory.set(std::make_shared<cloud::ReportMemory>(
      clock_, [](const env::EnvInputs&) { return env::make_env_snapshot("Test OS 12", "x86_64", json{{"v", 1}}); }));
  const auto synced = rt_.block_on(cloud::device_sync(hub_, *context, false));
  ASSERT_TRUE(synced) << synced.error().text;
  const json row = cloud_.rows("corvanes")[0];
  ASSERT_TRUE(row.contains("live_status_report")) << row;
  const json& report = row["live_status_report"];
  EXPECT_EQ(report["verdicts_active"], 1) << report;
  EXPECT_EQ(report["verdicts_failed"], 0);
  EXPECT_EQ(report["rounds"], 6);
  EXPECT_EQ(report["last_claim_outcome"], "ok_empty");
  EXPECT_EQ(report["pending_verdicts"], 0);

  // The first round that served a session started the push self-test; it ends by itself.
  EXPECT_TRUE(testing::eventually([&] { return gateway_->push_selftest_result().has_value(); }, 120s));
}

}  // namespace
}  // namespace corvane
