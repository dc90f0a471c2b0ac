// One capture per call: snapshot files, grabs from a real RTSP camera through Debian's ffmpeg,
// addresses that must never reach ffmpeg, and a grab that hangs.
#include "core/frame_pipe/frame_capture.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <turbojpeg.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/env/ffmpeg_locate.hpp"
#include "core/platform/private_temp_dir.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/fakes/fake_ffmpeg.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/rtsp_camera.hpp"
#include "tests/unit/frame_pipe/frames_support.hpp"

namespace corvane::frame_pipe {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

constexpr const char* kUser = "viewer";
constexpr const char* kPassword = "s3cr:t@pw";

config::RtspSecretEntry secret(std::string id, std::string user, std::string password) {
  config::RtspSecretEntry entry;
  entry.camera_id = std::move(id);
  entry.username = std::move(user);
  entry.password = SecretText(std::move(password));
  return entry;
}

config::FrameCameraEntry camera(std::string origin, std::string id, config::FrameSourceKind kind, std::string ref,
                                std::optional<std::string> nvr_host = std::nullopt) {
  return config::FrameCameraEntry{std::move(origin), std::move(id), kind, std::move(ref), true, std::move(nvr_host)};
}

std::optional<int> jpeg_width(const std::string& jpeg) {
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  const int status = tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(),
                                         &width, &height, &subsampling, &colorspace);
  std::vector<unsigned char> rgb(static_cast<std::size_t>(std::max(width, 1) * std::max(height, 1) * 3));
  const int decoded = status == 0 ? tjDecompress2(handle, reinterpret_cast<const unsigned char*>(jpeg.data()),
                                                  jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB, 0)
                                  : -1;
  tjDestroy(handle);
  if (decoded != 0) return std::nullopt;
  return width;
}

class CaptureTest : public ::testing::Test, protected test::CloudFixture {
 protected:
  void SetUp() override { api_ = target(); }

  void capture(const config::FrameCameraEntry& entry, std::chrono::milliseconds limit = 60s) {
    FrameCaptureContext context{config_, shared_, queue_, times_, api_, limit};
    runtime_.block_on(capture_frame(entry, context));
  }
  PendingFrames queued() { return *queue_.read_blocking(); }
  std::optional<std::string> error_code(const std::string& key) {
    for (auto& [k, s] : runtime_.block_on(shared_.frame_status_entries_for_tests())) {
      if (k == key) return s.last_err_code;
    }
    return std::nullopt;
  }
  void report_ok() const { route("POST", "/api/wms/vision/frames/report", json::array({{{"json", {{"ok", true}}}}})); }

  testing::TempDir dir_;
  testing::ScopedEnv no_override_{env::kFfmpegOverrideVariable, nullptr};
  // A test's stand-in ffmpeg, restored after the runtime has ended a grab still running.
  std::optional<testing::ScopedEnv> override_;
  config::HubConfig config_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  FramePipeShared shared_{clock_};
  PendingQueue queue_;
  UsbSnapshotTimes times_;
  lumetra::HubApiTarget api_;
  runtime::TaskRuntime runtime_{2};
};

TEST_F(CaptureTest, ASnapshotFileIsQueuedOnlyWhenItChanged) {
  const fs::path file = dir_ / "snapshot.jpg";
  testing::write_file(file, "first picture");
  const auto entry = camera("pack", "p1", config::FrameSourceKind::kUsbSnapshot, file.string());
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const auto set_mtime = [&](int seconds) { fs::last_write_time(file, base + std::chrono::seconds(seconds)); };
  set_mtime(0);

  capture(entry);
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued().at("pack:p1").jpeg, "first picture");
  const WallTime first_at = queued().at("pack:p1").captured_at;
  queue_.write_blocking()->clear();

  // Same modification time: nothing, even when the content differs.
  testing::write_file(file, "rewritten");
  set_mtime(0);
  capture(entry);
  EXPECT_TRUE(queued().empty());

  // A new modification time, even of an empty file: queued as it is.
  testing::write_file(file, "");
  set_mtime(5);
  capture(entry);
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued().at("pack:p1").jpeg, "");
  EXPECT_EQ(queued().at("pack:p1").captured_at - first_at, 5s);
  EXPECT_FALSE(queued().at("pack:p1").delayed);
  EXPECT_TRUE(cloud.log({{"kind", "http"}}).empty());
}

TEST_F(CaptureTest, AMissingSnapshotIsRecordedAndReportedOnce) {
  report_ok();
  for (const std::string& ref : {(dir_ / "missing.jpg").string(), std::string()}) {
    SCOPED_TRACE(ref);
    cloud.clear_log();
    testing::LogCapture log;
    capture(camera("pack", "p2", config::FrameSourceKind::kUsbSnapshot, ref));
    log.stop();
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(error_code("pack:p2"), "FRAME_SOURCE_UNAVAILABLE");
    EXPECT_EQ(log.messages("WARN"), std::vector<std::string>{"framepipe: usb 快照读取失败（相机 p2，" + ref +
                                                             "）：No such file or directory"});
    const json reports = requests("/api/wms/vision/frames/report");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(json::parse(test::body_of(reports[0])),
              json::parse(R"({"items":[{"cameraId":"p2","errorCode":"FRAME_SOURCE_UNAVAILABLE","origin":"pack"}]})"));
    EXPECT_EQ(test::header_of(reports[0], "x-hub-id"), "hub-1");
  }
}

TEST_F(CaptureTest, AVisionCameraIsGrabbedWithItsStoredLogin) {
  testing::FakeRtspCamera rtsp(kUser, kPassword);
  const struct {
    const char* name;
    std::vector<config::RtspSecretEntry> own;
    std::vector<config::RtspSecretEntry> nvr;
    std::optional<std::string> nvr_host;
  } cases[] = {
      {"own entry", {secret("v1", kUser, kPassword)}, {}, std::nullopt},
      {"own entry beats the recorder's",
       {secret("v1", kUser, kPassword)},
       {secret("nvr1", kUser, "wrong")},
       std::string("nvr1")},
      {"recorder host trimmed and in lower case",
       {secret("V1", kUser, "wrong")},
       {secret("nvr1", kUser, kPassword)},
       std::string(" Nvr1 ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_.vision_rtsp_secrets = c.own;
    config_.vision_nvr_rtsp_secrets = c.nvr;
    queue_.write_blocking()->clear();
    capture(camera("vision", "v1", config::FrameSourceKind::kDirectRtsp, rtsp.address(), c.nvr_host));
    const PendingFrames frames = queued();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(jpeg_width(frames.at("vision:v1").jpeg), 640);
    EXPECT_EQ(frames.at("vision:v1").captured_at, clock_->wall_now());
  }
  EXPECT_TRUE(fs::is_empty(platform::private_temp_dir().value()));
}

TEST_F(CaptureTest, AWrongPasswordFailsAndTheLogShowsNoPassword) {
  testing::FakeRtspCamera rtsp(kUser, kPassword);
  report_ok();
  config_.vision_rtsp_secrets = {secret("v2", kUser, "hunter2")};
  testing::LogCapture log;
  capture(camera("vision", "v2", config::FrameSourceKind::kNvrChannel, rtsp.address()));
  log.stop();
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(error_code("vision:v2"), "FRAME_CAPTURE_FAILED");
  const auto warnings = log.messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("framepipe: ffmpeg 单帧抓取失败（相机 v2）："));
  EXPECT_THAT(warnings[0], HasSubstr("***"));
  EXPECT_THAT(log.text(), Not(HasSubstr("hunter2")));
  EXPECT_EQ(requests("/api/wms/vision/frames/report").size(), 1u);
  EXPECT_TRUE(fs::is_empty(platform::private_temp_dir().value()));
}

TEST_F(CaptureTest, OnlyRtspAddressesReachFfmpeg) {
  testing::FakeFfmpeg stub(dir_ / "bin/ffmpeg");
  override_.emplace(env::kFfmpegOverrideVariable, stub.path().c_str());
  report_ok();
  for (const char* address : {"file:///etc/hostname", "http://127.0.0.1:9/x.jpg", "  ", "Rtmp://10.0.0.3/live"}) {
    SCOPED_TRACE(address);
    testing::LogCapture log;
    capture(camera("vision", "v3", config::FrameSourceKind::kDirectRtsp, address));
    log.stop();
    EXPECT_EQ(error_code("vision:v3"), "FRAME_CAPTURE_FAILED");
    EXPECT_EQ(log.messages("WARN"),
              std::vector<std::string>{"framepipe: 摄像头地址不是 rtsp:// 或 rtsps://，不抓取（相机 v3）"});
  }
  EXPECT_EQ(stub.runs(), 0);

  // An accepted address reaches the stub with the whitelist; a run that writes no picture fails
  // without a warning.
  testing::LogCapture log;
  capture(camera("pack", "p4", config::FrameSourceKind::kDirectRtsp, "RTSPS://10.0.0.4/live"));
  log.stop();
  EXPECT_EQ(error_code("pack:p4"), "FRAME_CAPTURE_FAILED");
  EXPECT_TRUE(log.messages("WARN").empty());
  ASSERT_EQ(stub.runs(), 1);
  EXPECT_THAT(stub.starts().back(),
              ::testing::MatchesRegex("-hide_banner -loglevel error -rtsp_transport tcp -protocol_whitelist "
                                      "rtsp,rtsps,tcp,tls,udp,rtp,srtp -thread_type slice -i RTSPS://10.0.0.4/live "
                                      "-frames:v 1 -vf "
                                      "scale=640:-2 -q:v 5 -y .*/framepipe-p4-[0-9]+-[A-Za-z0-9]{6}\\.jpg"));
  EXPECT_TRUE(queued().empty());
}

TEST_F(CaptureTest, AHangingGrabIsKilledAtTheLimit) {
  testing::FakeFfmpeg stub(dir_ / "bin/ffmpeg");
  stub.set_hanging(true);
  override_.emplace(env::kFfmpegOverrideVariable, stub.path().c_str());
  report_ok();
  testing::LogCapture log;
  capture(camera("vision", "v/5", config::FrameSourceKind::kDirectRtsp, "rtsp://10.0.0.5/live"), 1s);
  log.stop();
  EXPECT_EQ(error_code("vision:v/5"), "FRAME_CAPTURE_FAILED");
  EXPECT_EQ(log.messages("WARN"), std::vector<std::string>{"framepipe: ffmpeg 单帧抓取超时（相机 v/5）"});
  const auto pid = stub.pid();
  const auto grandchild = stub.grandchild_pid();
  ASSERT_TRUE(pid && grandchild);
  EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(*pid) && testing::process_ended(*grandchild); }));
  EXPECT_TRUE(fs::is_empty(platform::private_temp_dir().value()));
  EXPECT_THAT(stub.starts().back(), HasSubstr("/framepipe-v_5-"));
}

TEST_F(CaptureTest, TwoGrabsOfOneCameraInOneMillisecondBothRun) {
  testing::FakeFfmpeg stub(dir_ / "bin/ffmpeg");
  stub.set_hanging_on("rtsp://10.0.0.6/held");
  stub.set_product_bytes(64);
  override_.emplace(env::kFfmpegOverrideVariable, stub.path().c_str());
  report_ok();
  // The test clock stands still, so both grabs of camera v6 start in the same millisecond. The first
  // one's ffmpeg hangs while the second grabs.
  FrameCaptureContext held{config_, shared_, queue_, times_, api_, 120s};
  std::atomic<bool> held_done{false};
  runtime_.spawn([&]() -> boost::asio::awaitable<void> {
    co_await capture_frame(camera("pack", "v6", config::FrameSourceKind::kDirectRtsp, "rtsp://10.0.0.6/held"), held);
    held_done = true;
  });
  ASSERT_TRUE(testing::eventually([&] { return stub.grandchild_pid().has_value(); }));
  testing::LogCapture log;
  capture(camera("vision", "v6", config::FrameSourceKind::kDirectRtsp, "rtsp://10.0.0.6/live"));
  log.stop();
  EXPECT_TRUE(log.messages("WARN").empty()) << log.messages();
  const PendingFrames frames = queued();
  ASSERT_EQ(frames.count("vision:v6"), 1u);
  EXPECT_EQ(frames.at("vision:v6").jpeg, std::string(64, '\0'));
  // Two grabs, two files.
  std::vector<std::string> outputs;
  for (const std::string& start : stub.starts()) {
    if (start.find("/framepipe-v6-") != std::string::npos) outputs.push_back(start.substr(start.rfind(' ') + 1));
  }
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_NE(outputs[0], outputs[1]);

  // The held grab ends when its ffmpeg does.
  ::kill(-*stub.pid(), SIGKILL);
  ASSERT_TRUE(testing::eventually([&] { return held_done.load(); }));
  EXPECT_EQ(error_code("pack:v6"), "FRAME_CAPTURE_FAILED");
  EXPECT_TRUE(fs::is_empty(platform::private_temp_dir().value()));
}

TEST(EffectiveSourceUrl, CredentialsGoIntoRtspAddressesOnly) {
  const config::CameraLogin login{"u s", "p@ss"};
  const struct {
    std::string ref;
    std::optional<config::CameraLogin> login;
    std::string url;
  } cases[] = {
      {"10.0.0.1/live", login, "rtsp://u%20s:p%40ss@10.0.0.1/live"},
      {" rtsp://10.0.0.1/live ", std::nullopt, "rtsp://10.0.0.1/live"},
      {"rtsp://me:own@10.0.0.1/live", login, "rtsp://me:own@10.0.0.1/live"},
      {"file:///etc/hostname", login, "file:///etc/hostname"},
      {"", login, ""},
  };
  for (const auto& c : cases) {
    config::FrameCameraEntry entry{"vision", "v", config::FrameSourceKind::kDirectRtsp, c.ref, true, std::nullopt};
    EXPECT_EQ(effective_source_url(entry, c.login), c.url) << c.ref;
  }
  const std::vector<std::string> grab = frame_grab_args("rtsp://h/x", "/tmp/o.jpg");
  ASSERT_EQ(grab.size(), 19u);
  // The grab waits on the first picture: no frame threads holding it back.
  EXPECT_EQ(std::vector<std::string>(grab.begin() + 7, grab.begin() + 11),
            (std::vector<std::string>{"-thread_type", "slice", "-i", "rtsp://h/x"}));
}

}  // namespace
}  // namespace corvane::frame_pipe
