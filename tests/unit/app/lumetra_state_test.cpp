// cmd_get_lumetra_state through the router: the settings and flags it copies, the recorder status,
// the listed devices (a stand-in ffmpeg over a fixture sysfs) with their keys and identity tails,
// and when the selected USB camera's modes are listed, taken from the cache, or left out; and the
// state while the supervisor records a lavfi camera with Debian's ffmpeg.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/instant.hpp"
#include "core/base/secret_text.hpp"
#include "core/capture/video_source.hpp"
#include "core/config/camera_secrets.hpp"
#include "core/env/ffmpeg_locate.hpp"
#include "core/lumetra/api_actions.hpp"
#include "core/lumetra/recorder/recorder_disk.hpp"
#include "core/lumetra/segments/retention.hpp"
#include "core/platform/v4l2.hpp"
#include "core/standalone/standalone_supervisor.hpp"
#include "core/ws/dispatcher.hpp"
#include "lumetra_commands_fixture.hpp"
#include "tests/fakes/fake_ffmpeg.hpp"
#include "tests/fakes/fake_v4l2_sysfs.hpp"
#include "tests/support/config_files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/rtsp_camera.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/unit/lumetra/supervisor_harness.hpp"

namespace corvane::app {
namespace {

using corvane::testing::FakeFfmpeg;
using corvane::testing::FakeV4l2Sysfs;
using corvane::testing::ScopedEnv;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kHead = "Auto-detected sources for video4linux2,v4l2:\n";
constexpr const char* kUsbPort = "pci0000:00/0000:00:14.0/usb1/1-1";

// One 640x480 YUYV mode at 30 fps for every node.
std::vector<platform::V4l2Format> one_mode() {
  platform::V4l2FrameSize size;
  size.width = 640;
  size.height = 480;
  size.intervals = {{1, 30}};
  return {platform::V4l2Format{platform::make_fourcc('Y', 'U', 'Y', 'V'), {size}}};
}

const json kOneMode = json::array({{{"width", 640}, {"height", 480}, {"fps_max", 30}, {"pixel_format", "yuyv422"}}});

class LumetraStateCommand : public testing::LumetraCommandsTest {
 protected:
  void SetUp() override { capture::reset_video_source_warnings_for_tests(); }
  void TearDown() override { capture::reset_video_source_warnings_for_tests(); }

  LumetraCommandDeps deps() {
    LumetraCommandDeps out;
    out.listing.devices.sysfs_root = sysfs_.root();
    auto queried = queried_;
    out.listing.modes.query = [queried](const std::string& node) -> Result<std::vector<platform::V4l2Format>> {
      queried->push_back(node);
      return one_mode();
    };
    return out;
  }
  void start_with(config::HubConfig config) { start(std::move(config), deps()); }
  json state() { return call("cmd_get_lumetra_state"); }
  void set_recording() {
    corvane::testing::run_coro(runtime_->set_recorder_status(lumetra::RecorderState::kRecording, "录像中"));
  }

  FakeFfmpeg ffmpeg_{dir_.path() / "bin" / "ffmpeg"};
  ScopedEnv use_fake_{env::kFfmpegOverrideVariable, ffmpeg_.path().c_str()};
  FakeV4l2Sysfs sysfs_{dir_.path() / "sys"};
  std::shared_ptr<std::vector<std::string>> queried_ = std::make_shared<std::vector<std::string>>();
};

TEST_F(LumetraStateCommand, ModesOnlyForTheSelectedUsbCamera) {
  ffmpeg_.set_output(std::string(kHead) +
                     "  /dev/video0 [Capture screen 0] (video)\n  /dev/video1 [Desk Cam] (video)\n");
  const struct {
    const char* name;
    std::string type;
    std::string device;
    bool recording;
    json modes;
    std::vector<std::string> queried;
  } cases[] = {
      {"network camera", "rtsp", "/dev/video1", false, json::array(), {}},
      {"type differs in case", "UVC", "/dev/video1", false, json::array(), {}},
      {"configured device", "uvc", " /dev/video1 ", false, kOneMode, {"/dev/video1"}},
      {"blank device: first non-screen device", "uvc", "  ", false, kOneMode, {"/dev/video1"}},
      {"recording, never listed", "uvc", "/dev/video1", true, json::array(), {}},
  };
  for (const auto& c : cases) {
    config::HubConfig config;
    config.lumetra.source_type = c.type;
    config.lumetra.device = c.device;
    queried_->clear();
    start_with(config);
    if (c.recording) set_recording();
    const json out = state();
    EXPECT_EQ(out["deviceModes"], c.modes) << c.name << " " << out;
    EXPECT_EQ(*queried_, c.queried) << c.name;
    EXPECT_EQ(out["status"]["recording"], c.recording) << c.name;
  }
}

TEST_F(LumetraStateCommand, NoModesWithoutAPhysicalCamera) {
  for (const std::string& listing : {std::string(kHead) + "  /dev/video0 [screen] (video)\n", std::string(kHead)}) {
    ffmpeg_.set_output(listing);
    queried_->clear();
    start_with({});
    const json out = state();
    EXPECT_EQ(out["deviceModes"], json::array()) << out;
    EXPECT_TRUE(queried_->empty());
  }
}

TEST_F(LumetraStateCommand, ModeListingIsCachedAndTheRecorderUsesOnlyTheCache) {
  ffmpeg_.set_output(std::string(kHead) + "  /dev/video1 [Desk Cam] (video)\n");
  config::HubConfig config;
  config.lumetra.device = "/dev/video1";
  start_with(config);
  EXPECT_EQ(state()["deviceModes"], kOneMode);
  EXPECT_EQ(state()["deviceModes"], kOneMode);
  EXPECT_EQ(queried_->size(), 1u) << "served from the cache within 300 s";
  EXPECT_EQ(ffmpeg_.runs(), 1) << "the device list is cached too";
  clock_->advance(301s);
  EXPECT_EQ(state()["deviceModes"], kOneMode);
  EXPECT_EQ(queried_->size(), 2u);
  // While recording, the cached entry is served whatever its age.
  set_recording();
  clock_->advance(3600s);
  EXPECT_EQ(state()["deviceModes"], kOneMode);
  EXPECT_EQ(queried_->size(), 2u);
}

TEST_F(LumetraStateCommand, APasswordSealedUnderAnotherKeyIsNoSecret) {
  ffmpeg_.set_output(kHead);
  config::HubConfig config;
  config.lumetra.camera_id = "cam-1";
  config::set_rtsp_secret(config.lumetra_rtsp_secrets, "cam-1", "u", "p");
  auto read = corvane::testing::config_sealed_elsewhere(config, dir_.path() / "other-user", sealer_.get());
  ASSERT_TRUE(read.lumetra_rtsp_secrets.at(0).password.is_unopened());
  const config::RtspSecretEntry sealed_elsewhere = read.lumetra_rtsp_secrets.at(0);
  start_with(std::move(read));
  const struct {
    const char* name;
    std::vector<config::RtspSecretEntry> secrets;
    bool reported;
  } cases[] = {
      {"sealed under another key", {sealed_elsewhere}, false},
      {"opened", config.lumetra_rtsp_secrets, true},
  };
  for (const auto& c : cases) {
    state_.hub->config.write_blocking()->lumetra_rtsp_secrets = c.secrets;
    EXPECT_EQ(state()["hasRtspSecret"], c.reported) << c.name;
  }
}

TEST_F(LumetraStateCommand, LinkSecretReasonAndCloudCamera) {
  ffmpeg_.set_output(kHead);
  config::HubConfig config;
  config.lumetra.camera_id = " ";
  config.lumetra.device = "rtsp://admin:hunter2@10.0.0.5:554/stream";
  config.lumetra.source_type = "rtsp";
  config::set_rtsp_secret(config.lumetra_rtsp_secrets, " ", "u", "p");
  start_with(config);
  corvane::testing::run_coro(runtime_->set_status_snapshot(lumetra::StatusSnapshot{"recorder_stalled", 4}));
  json out = state();
  EXPECT_EQ(out["cameraLinked"], false);
  EXPECT_EQ(out["hasRtspSecret"], true) << "looked up with the id as stored";
  EXPECT_EQ(out["device"], "rtsp://***@10.0.0.5:554/stream");
  EXPECT_EQ(out["status"]["reasonCode"], "recorder_stalled");
  EXPECT_EQ(out["status"]["pendingSegments"], 4);
  EXPECT_EQ(out["status"]["lastSegmentAt"], nullptr);
  EXPECT_EQ(out["status"]["cameraAccess"], nullptr);
  EXPECT_EQ(out["status"]["state"], "stopped");
  EXPECT_EQ(out["cloudCamera"], nullptr);
  EXPECT_EQ(out["enabled"], false);
  EXPECT_TRUE(out["storage"].is_object());
  EXPECT_THAT(out.dump(), ::testing::Not(::testing::HasSubstr("hunter2")));

  corvane::testing::run_coro(runtime_->set_camera_permission(lumetra::CameraPermission::kNoFrames));
  corvane::testing::run_coro(runtime_->set_camera_access(lumetra::CameraAccess::kGranted));
  corvane::testing::run_coro(runtime_->set_cloud_recording_switch(true));
  corvane::testing::run_coro(
      runtime_->set_cloud_camera(lumetra::CloudCamera{"Pack 1", "uvc", std::nullopt, std::nullopt, 3}));
  {
    auto status = runtime_->recorder_status_part().write_blocking();
    status->last_segment_at = parse_rfc3339("2024-05-01T08:30:00Z").value();
    status->disk_used_bytes = 123;
    status->disk_cap_bytes = 456;
  }
  out = state();
  EXPECT_EQ(out["status"]["reasonCode"], "no_frames");
  EXPECT_EQ(out["status"]["cameraAccess"], "granted");
  EXPECT_EQ(out["status"]["lastSegmentAt"], "2024-05-01T08:30:00+00:00");
  EXPECT_EQ(out["status"]["diskUsedBytes"], 123);
  EXPECT_EQ(out["status"]["diskCapBytes"], 456);
  EXPECT_EQ(out["enabled"], true);
  EXPECT_EQ(
      out["cloudCamera"],
      (json{
          {"name", "Pack 1"}, {"sourceType", "uvc"}, {"total", 3}, {"stationId", nullptr}, {"stationName", nullptr}}));
}

TEST_F(LumetraStateCommand, DevicesWithKeysOverridesAndIdentityTails) {
  sysfs_.add_usb_node("video0", std::string(kUsbPort) + ".1", 0, "046d", "082d", "ab12");
  sysfs_.add_usb_node("video1", std::string(kUsbPort) + ".2", 0, "046d", "082d", "a1b2c3d4");
  sysfs_.add_usb_node("video2", std::string(kUsbPort) + ".3", 0, "046d", "082d", "x1");
  sysfs_.add_usb_node("video3", std::string(kUsbPort) + ".4", 0, "046d", "082d", "abc#");
  sysfs_.add_virtual_node("video4", 0);
  ffmpeg_.set_output(std::string(kHead) +
                     "  /dev/video0 [Cam A] (video)\n  /dev/video1 [Cam B] (video)\n"
                     "  /dev/video2 [Cam C] (video)\n  /dev/video3 [Cam D] (video)\n"
                     "  /dev/video4 [screen-capture] (video)\n");
  config::HubConfig config;
  config.lumetra.source_type = "rtsp";
  config.camera_identity_map = {
      {"/dev/video0", "", "Cam A", "map:a", std::string("depth")},
      {"/dev/video4", "", "screen-capture", "map:v", std::string("depth")},
  };
  start_with(config);
  const json devices = state()["discoveredDevices"];
  ASSERT_EQ(devices.size(), 5u) << devices;
  const struct {
    json tail;
    bool screen;
  } expected[] = {{"AB12", false}, {"B2C3D4", false}, {nullptr, false}, {nullptr, false}, {nullptr, true}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(devices[i]["identityTail"], expected[i].tail) << devices[i];
    EXPECT_EQ(devices[i]["isScreenCapture"], expected[i].screen) << devices[i];
    EXPECT_EQ(devices[i]["id"], "/dev/video" + std::to_string(i));
  }
  // A stable id is the key and keeps its own capability; a device without one takes the entry's.
  EXPECT_EQ(devices[0]["local_key"], devices[0]["stable_id"]);
  EXPECT_EQ(devices[0]["capability"], "standard");
  EXPECT_FALSE(devices[4].contains("stable_id"));
  EXPECT_EQ(devices[4]["local_key"], "map:v");
  EXPECT_EQ(devices[4]["capability"], "depth");
}

// The supervisor records one lavfi camera with real recorders; the command is called through the
// router over the supervisor's hub.
class LumetraStateWhileRecording : public corvane::testing::RealRecorderHarness {
 protected:
  LumetraStateWhileRecording() {
    config_.lumetra.cameras = {corvane::testing::small_camera("cam-1", "A")};
    rows_ = {corvane::testing::camera_row("A", true, "st-1")};
  }

  // After start(): the camera commands on a router over the running hub.
  void bind_router() {
    managed_.hub = hub_;
    router_ = std::make_unique<CommandRouter>(managed_);
    LumetraCommandDeps deps;
    // An empty sysfs: the machine's own cameras stay out of the listing.
    deps.listing.devices.sysfs_root = dir_.path() / "sys";
    std::filesystem::create_directories(deps.listing.devices.sysfs_root);
    bind_lumetra_commands(*router_, std::move(deps));
  }

  json state() {
    testing::ReplyBox box;
    EXPECT_TRUE(router_->route("cmd_get_lumetra_state", json::object(), box.reply()));
    return box.wait_json();
  }

  std::vector<lumetra::PackCameraRow> rows_;
  ManagedState managed_;
  std::unique_ptr<CommandRouter> router_;
};

TEST_F(LumetraStateWhileRecording, ShowsTheRecordingItsNewestSegmentAndDiskUse) {
  if (!have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
  const WallTime before = main_->clock().wall_now();
  cloud(true, rows_);
  bind_roster("org-1", "hub-row-1");
  start();
  bind_router();
  const std::uint32_t pid = recording_pid(main_);
  ASSERT_NE(pid, 0u);
  // The recorder's disk refresh has found a segment of 4 KiB or more: a smaller one that ffmpeg, on a
  // loaded machine, leaves unwritten for a segment's length no longer counts.
  ASSERT_TRUE(corvane::testing::eventually([&] {
    const lumetra::RecorderStatus recorder = status();
    return recorder.last_segment_at && recorder.disk_used_bytes >= 4096;
  }));

  const json out = state();
  const json& shown = out["status"];
  EXPECT_EQ(shown["state"], "recording") << out;
  EXPECT_EQ(shown["recording"], true);
  EXPECT_THAT(shown["detail"].get<std::string>(), ::testing::HasSubstr("正在录像"));
  ASSERT_TRUE(shown["lastSegmentAt"].is_string()) << out;
  const Result<WallTime> newest = parse_rfc3339(shown["lastSegmentAt"].get<std::string>());
  ASSERT_TRUE(newest) << shown["lastSegmentAt"];
  // Segment names keep whole seconds; the newest segment began after the recorder was asked for.
  EXPECT_GE(*newest, std::chrono::floor<std::chrono::seconds>(before)) << shown["lastSegmentAt"];
  EXPECT_LE(*newest, main_->clock().wall_now()) << shown["lastSegmentAt"];
  ASSERT_TRUE(shown["diskUsedBytes"].is_number_unsigned()) << out;
  EXPECT_GT(shown["diskUsedBytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(shown["diskCapBytes"], lumetra::disk_cap_bytes_of(config_.lumetra.disk_cap_gb));

  // The switch turned off stops the recorder, and the state says so.
  cloud(false, rows_);
  step();
  EXPECT_TRUE(corvane::testing::process_gone(pid));
  const json stopped = state()["status"];
  EXPECT_EQ(stopped["state"], "stopped") << stopped;
  EXPECT_EQ(stopped["recording"], false);
}

// Standalone mode records the loopback network camera while the warehouse-mode supervisor keeps
// cycling beside it with its gate closed (no cloud roster yet), both on one hub; the recorder status
// is read the two ways a user sees it: `lumetra.status` and the camera card's state.
class StandaloneStatusBesideTheWarehouseCycle : public LumetraStateWhileRecording {
 protected:
  StandaloneStatusBesideTheWarehouseCycle() {
    config_.lumetra.cameras.clear();
    config_.lumetra.enabled = false;
    config_.lumetra.source_type = "rtsp";
    config_.lumetra.device = camera_.address();
    config_.lumetra.camera_id = "cam-1";
    config_.lumetra_rtsp_secrets = {config::RtspSecretEntry{"cam-1", "viewer", SecretText("desk-pass")}};
    config_.standalone.enabled = true;
    config_.standalone.lan_retrieval_port = 0;
    // Long enough that the frame gate (two segment lengths) never judges this low-rate camera.
    config_.lumetra.segment_seconds = 60;
  }

  void start_standalone() {
    standalone::StandaloneSupervisorHooks hooks;
    hooks.start_recorder = lumetra::spawn_lumetra_recorder;
    hooks.sleep = standalone_passes_.sleep();
    runtime_.spawn(standalone::run_standalone_supervisor(hub_, std::move(hooks)));
    ASSERT_TRUE(standalone_passes_.wait_cycles(1));
    ASSERT_TRUE(lumetra::register_lumetra_actions(*hub_, lumetra::LumetraActionDeps{.device_listing = listing_}));
  }

  // `lumetra.status`'s state and the camera card's.
  std::pair<std::string, std::string> shown() {
    ws::WsRequest request{.id = "q", .action = "lumetra.status", .token = std::nullopt, .params = std::nullopt};
    ws::ConnectionContext connection;
    ws::ActionCall call{hub_, request, connection, std::nullopt};
    const std::shared_ptr<const ws::ActionHandler> handler = hub_->actions().find("lumetra.status");
    EXPECT_TRUE(handler);
    const ws::WsReply reply = on((*handler)(call));
    EXPECT_TRUE(reply.ok && reply.data);
    return {reply.data.value_or(json::object()).value("state", ""), state()["status"].value("state", "")};
  }

  corvane::testing::FakeRtspCamera camera_{"viewer", "desk-pass"};
  corvane::testing::CycleDriver standalone_passes_{clock_};
  capture::DeviceListingOptions listing_{.sysfs_root = dir_.path() / "sys"};
};

TEST_F(StandaloneStatusBesideTheWarehouseCycle, SaysRecordingAcrossTheCyclesAndStoppedOnceStandaloneLetsTheCameraGo) {
  if (!have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
  std::filesystem::create_directories(listing_.sysfs_root);
  start();
  bind_router();
  start_standalone();
  // The camera and ffmpeg start slowly on a loaded machine.
  std::uint32_t pid = 0;
  ASSERT_TRUE(corvane::testing::eventually(
      [&] {
        pid = on(main_->recorder_pid()).value_or(0);
        return pid != 0 && status().state == lumetra::RecorderState::kRecording;
      },
      180s));

  for (int cycle = 0; cycle < 3; ++cycle) {
    step();
    standalone_passes_.step();
    EXPECT_EQ(shown(), std::make_pair(std::string("recording"), std::string("recording"))) << "cycle " << cycle;
  }
  EXPECT_TRUE(recorders_.starts().empty()) << "the warehouse cycle started a recorder of its own";

  // Standalone mode lets the camera go: its recorder stops and the warehouse cycle says so again.
  change_config([](config::HubConfig& c) { c.standalone.enabled = false; });
  standalone_passes_.step();
  EXPECT_TRUE(corvane::testing::process_gone(pid));
  step();
  EXPECT_EQ(shown(), std::make_pair(std::string("stopped"), std::string("stopped")));
  EXPECT_EQ(status().detail, lumetra::kAwaitingRosterText);
}

}  // namespace
}  // namespace corvane::app
