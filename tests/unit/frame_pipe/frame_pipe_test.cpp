// The frame pipe task, tick by tick on a test clock: which roster is in force, who is photographed
// when, the announcements and recording-state pushes, and the whole road to the fake cloud.
#include "core/frame_pipe/frame_pipe.hpp"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/hash.hpp"
#include "core/env/ffmpeg_locate.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/rtsp_camera.hpp"
#include "tests/unit/frame_pipe/frames_support.hpp"

namespace corvane::frame_pipe {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using K = config::FrameSourceKind;
namespace fs = std::filesystem;

// The first "cam-<n>" whose hash leaves `remainder` modulo `interval`.
std::string id_with_phase(std::uint64_t remainder, std::uint64_t interval) {
  for (int n = 0;; ++n) {
    std::string id = "cam-" + std::to_string(n);
    if (fnv1a64(id) % interval == remainder) return id;
  }
}

TEST(FrameDue, CamerasArePhasedByTheirHash) {
  const std::string zero = id_with_phase(0, 30);
  const std::string last = id_with_phase(29, 30);
  std::vector<std::uint64_t> zero_ticks, last_ticks;
  for (std::uint64_t tick = 1; tick <= 61; ++tick) {
    if (frame_due(tick, zero, 30)) zero_ticks.push_back(tick);
    if (frame_due(tick, last, 30)) last_ticks.push_back(tick);
    EXPECT_TRUE(frame_due(tick, zero, 0));
    EXPECT_TRUE(frame_due(tick, last, 1));
  }
  EXPECT_EQ(zero_ticks, (std::vector<std::uint64_t>{30, 60}));
  EXPECT_EQ(last_ticks, (std::vector<std::uint64_t>{1, 31, 61}));
}

class FramePipeTest : public ::testing::Test, protected test::CloudFixture {
 protected:
  void SetUp() override {
    hub_ = ws::create_hub_state(config::HubConfig{}, hub::HubStateOptions{.clock = clock_});
    edit([&](config::HubConfig& c) {
      c.cloud.hub_row_id = "hub-1";
      c.cloud.supabase_anon_key = cloud.anon_key();
      c.cloud.api_base = cloud.base_url();
      c.frame_pipeline.enabled = true;
    });
    pipe_ = std::make_unique<FramePipe>(hub_, FramePipeOptions{.tick_wait = 0ms, .grab_limit = 60s});
    route("POST", "/api/wms/vision/frames/report", json::array({{{"json", {{"ok", true}}}}}));
  }
  template <class F>
  void edit(F change) {
    change(*hub_->config.write_blocking());
  }
  void set_cameras(std::vector<config::FrameCameraEntry> cameras) {
    edit([&](config::HubConfig& c) { c.frame_pipeline.cameras = std::move(cameras); });
  }
  config::FrameCameraEntry missing_snapshot(std::string id, bool enabled = true) const {
    return {"pack", std::move(id), K::kUsbSnapshot, (dir_ / "none.jpg").string(), enabled, std::nullopt};
  }
  void tick() {
    clock_->advance(1s);
    runtime_.block_on(pipe_->tick());
  }
  // Cameras whose snapshot could not be read in this tick (one warning per attempt).
  std::vector<std::string> tick_attempts() {
    testing::LogCapture log;
    tick();
    log.stop();
    std::vector<std::string> cameras;
    for (const std::string& line : log.messages("WARN")) {
      const std::string prefix = "framepipe: usb 快照读取失败（相机 ";
      if (line.starts_with(prefix))
        cameras.push_back(line.substr(prefix.size(), line.find("，", prefix.size()) - prefix.size()));
    }
    return cameras;
  }

  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<hub::HubState> hub_;
  std::unique_ptr<FramePipe> pipe_;
  runtime::TaskRuntime runtime_{2};
};

TEST_F(FramePipeTest, CamerasArePhotographedOnTheirPhaseAndWhenAnnounced) {
  const std::string zero = id_with_phase(0, 30);
  const std::string last = id_with_phase(29, 30);
  set_cameras({missing_snapshot(zero), missing_snapshot(last), missing_snapshot("off", false)});
  std::map<std::string, std::vector<std::uint64_t>> seen;
  for (std::uint64_t tick = 1; tick <= 61; ++tick) {
    for (const std::string& camera : tick_attempts()) seen[camera].push_back(tick);
  }
  EXPECT_EQ(pipe_->tick_count_for_tests(), 61u);
  // Tick 1 also brings the announcement of each enabled camera.
  EXPECT_EQ(seen[zero], (std::vector<std::uint64_t>{1, 30, 60}));
  EXPECT_EQ(seen[last], (std::vector<std::uint64_t>{1, 1, 31, 61}));
  EXPECT_FALSE(seen.contains("off"));
  EXPECT_EQ(hub_->framepipe.get()->status(), (FramePipeStatus{true, "local", 3, std::nullopt, std::nullopt}));

  edit([](config::HubConfig& c) { c.frame_pipeline.interval_secs = 0; });
  EXPECT_EQ(tick_attempts(), (std::vector<std::string>{zero, last}));
  EXPECT_EQ(tick_attempts(), (std::vector<std::string>{zero, last}));
}

TEST_F(FramePipeTest, AStoredCloudRosterIsInForceEvenWhenDisabledOrEmpty) {
  edit([](config::HubConfig& c) { c.frame_pipeline.interval_secs = 0; });
  set_cameras({missing_snapshot("local-1")});
  EXPECT_EQ(tick_attempts(), (std::vector<std::string>{"local-1", "local-1"}));
  EXPECT_EQ(pipe_->seen_enabled_for_tests(), (std::set<std::string, std::less<>>{"pack:local-1"}));

  const auto shared = hub_->framepipe.get();
  shared->framepipe_store_cloud_roster(CloudFrameRoster{{missing_snapshot("cloud-1")}, clock_->wall_now(), false});
  EXPECT_TRUE(tick_attempts().empty());
  EXPECT_EQ(shared->status(), (FramePipeStatus{false, "cloud", 1, std::nullopt, std::nullopt}));
  EXPECT_TRUE(pipe_->seen_enabled_for_tests().empty());

  shared->framepipe_store_cloud_roster(CloudFrameRoster{{}, clock_->wall_now(), true});
  EXPECT_TRUE(tick_attempts().empty());
  EXPECT_EQ(shared->status(), (FramePipeStatus{true, "cloud", 0, std::nullopt, std::nullopt}));

  shared->framepipe_store_cloud_roster(CloudFrameRoster{{missing_snapshot("cloud-1")}, clock_->wall_now(), true});
  EXPECT_EQ(tick_attempts(), (std::vector<std::string>{"cloud-1", "cloud-1"}));
}

TEST_F(FramePipeTest, ACameraThatLeavesAndReturnsIsAnnouncedAgain) {
  const auto announced = [&] {
    testing::LogCapture log;
    tick();
    log.stop();
    std::vector<std::string> lines;
    for (const std::string& line : log.messages("INFO")) {
      if (line.starts_with("framepipe: 状态即推")) lines.push_back(line);
    }
    return lines;
  };
  edit([](config::HubConfig& c) { c.frame_pipeline.interval_secs = 1000; });
  set_cameras({missing_snapshot("a"), missing_snapshot("b")});
  EXPECT_EQ(announced(), (std::vector<std::string>{"framepipe: 状态即推（相机 a，原因 roster_enable）",
                                                   "framepipe: 状态即推（相机 b，原因 roster_enable）"}));
  EXPECT_TRUE(announced().empty());

  set_cameras({missing_snapshot("b"), missing_snapshot("a", false)});
  EXPECT_TRUE(announced().empty());
  EXPECT_EQ(pipe_->seen_enabled_for_tests(), (std::set<std::string, std::less<>>{"pack:b"}));
  clock_->advance(10s);
  set_cameras({missing_snapshot("b"), missing_snapshot("a")});
  EXPECT_EQ(announced(), (std::vector<std::string>{"framepipe: 状态即推（相机 a，原因 roster_enable）"}));
}

TEST_F(FramePipeTest, ARecordingStateChangePhotographsTheCameraEvenWhenItIsDisabled) {
  const auto recorder = lumetra::LumetraRuntime::create(clock_);
  hub_->lumetra_runtime.set(recorder);
  const auto set_states = [&](std::string state) {
    std::vector<lumetra::LumetraCameraStatus> list(2);
    list[0].local_key = "k1";
    list[0].camera_id = "L1";
    list[0].state = state;
    list[1].local_key = "k2";  // no cloud id: never pushed
    list[1].state = state;
    runtime_.block_on(recorder->set_lumetra_camera_list(std::move(list)));
  };
  const fs::path file = dir_ / "L1.jpg";
  testing::write_file(file, "\xFF\xD8pack\xFF\xD9");
  set_cameras({config::FrameCameraEntry{"pack", "L1", K::kUsbSnapshot, file.string(), false, std::nullopt}});

  set_states("recording");
  tick();
  tick();
  EXPECT_TRUE(pipe_->queue().read_blocking()->empty());

  set_states("stopped");
  testing::LogCapture log;
  tick();
  log.stop();
  EXPECT_THAT(log.messages("INFO"), ::testing::Contains("framepipe: 状态即推（相机 L1，原因 record_state）"));
  // No sign route: the picture waits in the queue, marked delayed.
  const PendingFrames queued = *pipe_->queue().read_blocking();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued.at("pack:L1").jpeg, "\xFF\xD8pack\xFF\xD9");
  EXPECT_TRUE(queued.at("pack:L1").delayed);

  // The same text again: nothing new.
  clock_->advance(10s);
  pipe_->queue().write_blocking()->clear();
  set_states("stopped");
  tick();
  EXPECT_TRUE(pipe_->queue().read_blocking()->empty());
}

TEST_F(FramePipeTest, WithoutAMachineChannelEveryTickIsSkipped) {
  edit([](config::HubConfig& c) { c.cloud.hub_row_id.reset(); });
  set_cameras({missing_snapshot("a")});
  const PendingFrame waiting{"pack", "a", "bytes", clock_->wall_now(), false};
  queue_pending_frame(*pipe_->queue().write_blocking(), waiting);
  testing::LogCapture log;
  for (int i = 0; i < 3; ++i) tick();
  log.stop();
  EXPECT_EQ(log.messages("WARN"),
            std::vector<std::string>(3, "framepipe: 机器通道未配置，本轮跳过（帧管道待配对/下发）"));
  EXPECT_EQ(*pipe_->queue().read_blocking(), (PendingFrames{{"pack:a", waiting}}));
  EXPECT_TRUE(cloud.log({{"kind", "http"}}).empty());
}

TEST_F(FramePipeTest, BothKindsOfPictureReachTheCloud) {
  testing::ScopedEnv no_override(env::kFfmpegOverrideVariable, nullptr);
  testing::FakeRtspCamera rtsp("viewer", "pw:1");
  const fs::path file = dir_ / "pack.jpg";
  testing::write_file(file, "\xFF\xD8pack-picture\xFF\xD9");
  edit([&](config::HubConfig& c) {
    config::RtspSecretEntry login;
    login.camera_id = "v1";
    login.username = "viewer";
    login.password = SecretText("pw:1");
    c.vision_rtsp_secrets = {login};
  });
  set_cameras({{"pack", "p1", K::kUsbSnapshot, file.string(), true, std::nullopt},
               {"vision", "v1", K::kDirectRtsp, rtsp.address(), true, std::nullopt}});
  json grants = json::array();
  for (const auto& [origin, id] : {std::pair{"pack", "p1"}, std::pair{"vision", "v1"}}) {
    grants.push_back({{"origin", origin},
                      {"cameraId", id},
                      {"ok", true},
                      {"uploadUrl", cloud.base_url() + "/upload/" + id + ".jpg?sig=1"}});
  }
  route("POST", "/api/wms/vision/frames/sign", json::array({{{"json", {{"ok", true}, {"items", grants}}}}}));
  route("PUT", "/upload/{object}", json::array({{{"status", 200}}}));

  for (int i = 0; i < 3 && reported_items().size() < 2; ++i) tick();

  std::map<std::string, json> reported;
  for (const json& item : reported_items()) reported[item["cameraId"].get<std::string>()] = item;
  ASSERT_EQ(reported.size(), 2u);
  for (const char* id : {"p1", "v1"}) {
    EXPECT_FALSE(reported[id].contains("errorCode")) << reported[id].dump();
    EXPECT_GT(reported[id]["bytes"].get<std::size_t>(), 0u);
  }
  std::map<std::string, std::string> bodies;
  for (const json& put : cloud.log({{"kind", "http"}, {"method", "PUT"}}))
    bodies[put["path"].get<std::string>()] = test::body_of(put);
  EXPECT_EQ(bodies["/upload/p1.jpg"], "\xFF\xD8pack-picture\xFF\xD9");
  EXPECT_TRUE(bodies["/upload/v1.jpg"].starts_with("\xFF\xD8"));
  EXPECT_TRUE(pipe_->queue().read_blocking()->empty());
  EXPECT_TRUE(hub_->framepipe.get()->status().last_flush_ok_at);
}

}  // namespace
}  // namespace corvane::frame_pipe
