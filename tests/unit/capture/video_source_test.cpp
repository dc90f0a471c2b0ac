// The camera listing: ffmpeg's "-sources" text, identities from a fake sysfs tree, the one-time
// warnings, the 30 s cache and the self-check's probe, against a scripted ffmpeg and Debian's own.
#include "core/capture/video_source.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/json_writer.hpp"
#include "core/base/record_codec.hpp"
#include "core/env/ffmpeg_locate.hpp"
#include "tests/fakes/fake_ffmpeg.hpp"
#include "tests/fakes/fake_v4l2_sysfs.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::capture;
using namespace std::chrono_literals;
using corvane::testing::FakeFfmpeg;
using corvane::testing::FakeV4l2Sysfs;
using corvane::testing::LogCapture;
using corvane::testing::run_coro;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// What Debian's ffmpeg 5.1 prints for "-hide_banner -sources v4l2" on a desk with a webcam (two
// nodes: capture and metadata), a depth camera, a PCIe capture card and a loopback node.
constexpr const char* kListing =
    "Auto-detected sources for video4linux2,v4l2:\n"
    "* /dev/video0 [HD Pro Webcam C920] (video)\n"
    "  /dev/video1 [HD Pro Webcam C920] (video)\n"
    "  /dev/video2 [Intel(R) RealSense(TM) Depth Ca] (video)\n"
    "  /dev/video3 [Hauppauge [PCIe] capture] (video)\n"
    "  /dev/video4 [Dummy video device (0x0000)] (video)\n";

constexpr const char* kTwoCameras =
    "Auto-detected sources for video4linux2,v4l2:\n"
    "* /dev/video0 [HD Pro Webcam C920] (video)\n"
    "  /dev/video2 [Intel(R) RealSense(TM) Depth Ca] (video)\n";

constexpr const char* kWebcamPort = "pci0000:00/0000:00:1D.0/usb2/2-1";

const std::string kNoFfmpegWarning =
    "video_source: list_devices 进程起不来（无可用 ffmpeg（解析/校验未过），回空表，后续同类不再重复打此日志）";
const std::string kTimeoutWarning =
    "video_source: list_devices 超过 8s 未返回，已放弃本轮枚举（回空表，后续超时不再重复打此日志）";
const std::string kEmptyWarningHead =
    "video_source: v4l2 设备枚举无产出（解析 0 台，后续同类不再重复打此日志），原始输出尾部: ";

CaptureDevice device(std::string id, std::string label, std::string capability, std::optional<std::string> stable_id,
                     std::optional<std::string> port_path) {
  return CaptureDevice{std::move(id),        std::move(label),     "uvc", std::move(stable_id), "",
                       std::move(port_path), std::move(capability)};
}

std::string as_json(const CaptureDevice& d) { return codec::json_text(codec::to_json_value(d)); }

bool any_dev_video() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev", ec)) {
    if (entry.path().filename().string().starts_with("video")) return true;
  }
  return false;
}

// Polls for the file: the stand-in for "the listing is under way".
asio::awaitable<bool> file_appears(fs::path path) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 3000; ++i) {
    if (fs::exists(path)) co_return true;
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return false;
}

// Waits (generously) until the process has ended; true when it did.
bool ends_within_a_minute(pid_t pid) {
  for (int i = 0; i < 1200; ++i) {
    if (corvane::testing::process_ended(pid)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class VideoSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_video_source_warnings_for_tests();
    sysfs.add_usb_node("video0", kWebcamPort, 0, "046D", "082D", "  A1B2C3D4 ");
    sysfs.add_usb_node("video1", kWebcamPort, 1, "046D", "082D", "  A1B2C3D4 ");
    sysfs.add_usb_node("video2", "pci0000:00/0000:00:14.0/usb1/1-1/1-1.3", 0, "8086", "0b07", std::nullopt);
    sysfs.add_device_node("video3", "pci0000:00/0000:00:1C.0/0000:03:00.0", 0);
    sysfs.add_virtual_node("video4", 0);
  }
  void TearDown() override { reset_video_source_warnings_for_tests(); }

  DeviceListingOptions options(std::chrono::milliseconds limit = kDeviceListingLimit) const {
    return {sysfs.root(), limit};
  }
  std::vector<std::string> warnings() const { return log.messages("WARN"); }

  TempDir dir;
  FakeFfmpeg ffmpeg{dir / "bin" / "ffmpeg"};
  ScopedEnv use_fake{env::kFfmpegOverrideVariable, ffmpeg.path().c_str()};
  FakeV4l2Sysfs sysfs{dir / "sys"};
  LogCapture log;
};

const CaptureDevice kWebcam = device("/dev/video0", "HD Pro Webcam C920", "standard",
                                     "v4l-usb:vid_046d&pid_082d#A1B2C3D4", "pci0000:00/0000:00:1d.0/usb2/2-1/2-1:1.0");
const CaptureDevice kDepth =
    device("/dev/video2", "Intel(R) RealSense(TM) Depth Ca", "depth", "v4l-usb:vid_8086&pid_0b07#1-1.3",
           "pci0000:00/0000:00:14.0/usb1/1-1/1-1.3/1-1.3:1.0");

}  // namespace

// --- texts -----------------------------------------------------------------------------------------

TEST(VideoSourceTexts, SourceListingLines) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::pair<std::string, std::string>> devices;  // id, label
  };
  const std::string head = "Auto-detected sources for video4linux2,v4l2:\n";
  const std::vector<Case> cases = {
      {"default and other",
       head + "* /dev/video0 [Cam A] (video)\n  /dev/video2 [Cam B] (video)\n",
       {{"/dev/video0", "Cam A"}, {"/dev/video2", "Cam B"}}},
      {"card names keep brackets and parentheses",
       head + "  /dev/video3 [Card [x] (rev 2)] (video)\r\n",
       {{"/dev/video3", "Card [x] (rev 2)"}}},
      {"media types listed with others, or not at all",
       head + "  /dev/video5 [Both] (audio, video)\n  /dev/video6 [Old] \n",
       {{"/dev/video5", "Both"}, {"/dev/video6", "Old"}}},
      {"no video among the media types", head + "  /dev/video7 [Radio] (audio)\n  /dev/video8 [None] (none)\n", {}},
      {"nothing before the header counts", "* /dev/video0 [Early] (video)\n" + head, {}},
      {"header alone (no camera)", head, {}},
      {"listing failed", head + "Cannot list sources: Not implemented\n", {}},
      {"node paths below /dev only, one word",
       head +
           "  video0 [Rel] (video)\n  /tmp/video0 [Tmp] (video)\n  /dev/ [Dir] (video)\n  /dev/my cam [Sp] (video)\n",
       {}},
      {"lines not in the listing's shape",
       head + "/dev/video0 [NoMarker] (video)\n*/dev/video0 [Tight] (video)\n  /dev/video0 NoCard (video)\n",
       {}},
      {"another format's header ends the list",
       head + "  /dev/video0 [A] (video)\nAuto-detected sources for alsa:\n  /dev/video1 [B] (video)\n",
       {{"/dev/video0", "A"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& d : parse_v4l2_source_list(c.text)) {
      got.emplace_back(d.id, d.label);
      EXPECT_EQ(d.kind, "uvc");
      EXPECT_EQ(d.local_key, "");
      EXPECT_EQ(d.stable_id, std::nullopt);
      EXPECT_EQ(d.port_path, std::nullopt);
    }
    EXPECT_EQ(got, c.devices) << c.what;
  }
}

TEST(VideoSourceTexts, CapabilityWords) {
  for (const char* name : {"Intel(R) RealSense(TM) Depth Ca", "ORBBEC Astra", "Kinect v2", "FEMTO mega", "Gemini 2",
                           "Some DEPTH sensor", "astra pro"}) {
    EXPECT_EQ(camera_capability(name), "depth") << name;
  }
  for (const char* name : {"HD Pro Webcam C920", "", "Dept h", "Integrated Camera"}) {
    EXPECT_EQ(camera_capability(name), "standard") << name;
  }
  EXPECT_EQ(new_capture_device("/dev/video9", "RealSense").capability, "depth");
}

TEST(VideoSourceTexts, OutputTail) {
  EXPECT_EQ(output_tail(""), "<empty>");
  EXPECT_EQ(output_tail(" \r\n\t\n"), "<empty>");
  EXPECT_EQ(output_tail("line one\r\nline two\n"), "line one  line two");
  // 300 characters, not bytes: each "摄" is three bytes.
  const std::string long_text = std::string(50, 'x') + std::string("摄") + std::string(299, 'y');
  EXPECT_EQ(output_tail(long_text), "摄" + std::string(299, 'y'));
  EXPECT_EQ(output_tail(std::string(400, 'a') + "\nPermission denied\n"),
            std::string(300 - 19, 'a') + " Permission denied");
}

TEST(VideoSourceTexts, IdentityFromNodeFacts) {
  using platform::V4l2NodeFacts;
  using platform::V4l2UsbParent;
  struct Case {
    const char* what;
    V4l2NodeFacts facts;
    CaptureIdentity identity;
  };
  const std::vector<Case> cases = {
      {"usb with serial",
       {0u, "PCI0000:00/usb2/2-1/2-1:1.0", V4l2UsbParent{"046D", "082D", "A1b2", "2-1"}},
       {"pci0000:00/usb2/2-1/2-1:1.0", "v4l-usb:vid_046d&pid_082d#A1b2"}},
      {"usb without serial",
       {0u, "usb1/1-1.2/1-1.2:1.0", V4l2UsbParent{"8086", "0b07", "", "1-1.2"}},
       {"usb1/1-1.2/1-1.2:1.0", "v4l-usb:vid_8086&pid_0b07#1-1.2"}},
      {"another parent",
       {0u, "platform/FE801000.CSI", std::nullopt},
       {"platform/fe801000.csi", "v4l-dev:platform/fe801000.csi"}},
      {"virtual node", {0u, std::nullopt, std::nullopt}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(v4l2_identity(c.facts), c.identity) << c.what;
}

// --- listing -------------------------------------------------------------------------------------------

TEST_F(VideoSourceTest, DevicesFromTheListingWithSysfsIdentities) {
  ffmpeg.set_output(kListing);
  const auto devices = run_coro(list_devices(kV4l2Format, options()));
  const std::vector<CaptureDevice> expected = {
      kWebcam,  // its metadata node, video1, is left out
      kDepth,
      device("/dev/video3", "Hauppauge [PCIe] capture", "standard", "v4l-dev:pci0000:00/0000:00:1c.0/0000:03:00.0",
             "pci0000:00/0000:00:1c.0/0000:03:00.0"),
      device("/dev/video4", "Dummy video device (0x0000)", "standard", std::nullopt, std::nullopt),
  };
  EXPECT_EQ(devices, expected);
  EXPECT_EQ(ffmpeg.starts(), (std::vector<std::string>{"-version", "-hide_banner -sources v4l2"}));
  EXPECT_TRUE(warnings().empty());

  ASSERT_EQ(devices.size(), 4u);
  const auto full = nlohmann::json::parse(as_json(devices[0]));
  EXPECT_EQ(full.size(), 7u);
  EXPECT_EQ(
      as_json(devices[0]),
      R"({"capability":"standard","id":"/dev/video0","kind":"uvc","label":"HD Pro Webcam C920","local_key":"",)"
      R"("port_path":"pci0000:00/0000:00:1d.0/usb2/2-1/2-1:1.0","stable_id":"v4l-usb:vid_046d&pid_082d#A1B2C3D4"})");
  EXPECT_EQ(
      as_json(devices[3]),
      R"j({"capability":"standard","id":"/dev/video4","kind":"uvc","label":"Dummy video device (0x0000)","local_key":""})j");
}

TEST_F(VideoSourceTest, NoUsableFfmpegGivesAnEmptyListAndOneWarning) {
  ffmpeg.set_version_passes(false);
  ffmpeg.set_output(kListing);
  EXPECT_TRUE(run_coro(list_devices(kV4l2Format, options())).empty());
  EXPECT_TRUE(run_coro(list_devices(kV4l2Format, options())).empty());
  EXPECT_EQ(ffmpeg.runs(), 0);
  EXPECT_EQ(warnings(), std::vector<std::string>{kNoFfmpegWarning});
}

TEST_F(VideoSourceTest, HangingListingIsKilledWithItsGrandchildAtTheLimit) {
  ffmpeg.set_hanging(true);
  // Long enough for the stand-in to note both pids on a loaded machine.
  EXPECT_TRUE(run_coro(list_devices(kV4l2Format, options(5s))).empty());
  const auto pid = ffmpeg.pid();
  const auto grandchild = ffmpeg.grandchild_pid();
  ASSERT_TRUE(pid && grandchild) << "the stand-in did not get going within the limit";
  EXPECT_EQ(::kill(*pid, 0), -1);  // killed and reaped by the listing
  EXPECT_TRUE(ends_within_a_minute(*grandchild));

  EXPECT_TRUE(run_coro(list_devices(kV4l2Format, options(1s))).empty());
  EXPECT_EQ(ffmpeg.runs(), 2);
  EXPECT_EQ(warnings(), std::vector<std::string>{kTimeoutWarning});
}

TEST_F(VideoSourceTest, ErrorOutputJoinsTheEmptyListingWarning) {
  ffmpeg.set_output("Auto-detected sources for video4linux2,v4l2:\n",
                    "[video4linux2,v4l2 @ 0x55d0] Cannot open video device /dev/video0: Permission denied\n");
  EXPECT_TRUE(run_coro(list_devices(kV4l2Format, options())).empty());
  EXPECT_TRUE(run_coro(list_devices(kV4l2Format, options())).empty());
  EXPECT_EQ(warnings(), std::vector<std::string>{kEmptyWarningHead +
                                                 "Auto-detected sources for video4linux2,v4l2: [video4linux2,v4l2 @ "
                                                 "0x55d0] Cannot open video device /dev/video0: Permission denied"});
}

TEST_F(VideoSourceTest, MetadataNodesAloneListNothing) {
  ffmpeg.set_output("Auto-detected sources for video4linux2,v4l2:\n  /dev/video1 [HD Pro Webcam C920] (video)\n");
  EXPECT_TRUE(run_coro(list_devices(kV4l2Format, options())).empty());
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_TRUE(warnings()[0].starts_with(kEmptyWarningHead)) << warnings()[0];
}

TEST_F(VideoSourceTest, DebianFfmpegWithoutCamerasWarnsWithItsTail) {
  if (any_dev_video()) GTEST_SKIP() << "this machine has V4L2 nodes";
  ASSERT_TRUE(env::is_existing_file("/usr/bin/ffmpeg")) << "package ffmpeg is missing";
  ScopedEnv no_override(env::kFfmpegOverrideVariable, nullptr);
  ScopedEnv path("PATH", "/usr/bin:/bin");
  EXPECT_TRUE(run_coro(list_devices(kV4l2Format, options())).empty());
  EXPECT_TRUE(run_coro(list_devices(kV4l2Format, options())).empty());
  EXPECT_EQ(warnings(), std::vector<std::string>{kEmptyWarningHead + "Auto-detected sources for video4linux2,v4l2:"});
}

TEST_F(VideoSourceTest, WarningDroppedByTheFilterIsNotWrittenLater) {
  log.stop();
  {
    LogCapture quiet("error");
    warn_device_listing_timeout_once();
    EXPECT_TRUE(quiet.messages("WARN").empty());
  }
  LogCapture loud;
  warn_device_listing_timeout_once();
  warn_mode_listing_timeout_once();
  EXPECT_EQ(loud.messages("WARN"),
            std::vector<std::string>{
                "video_source: list_video_modes 超过 5s 未返回，已放弃本轮枚举（回空表，后续超时不再重复打此日志）"});
}

// --- the 30 s cache ---------------------------------------------------------------------------------------

TEST_F(VideoSourceTest, CacheServesOneListingFor30Seconds) {
  ffmpeg.set_output(kTwoCameras);
  TestClock clock;
  CaptureDeviceCache cache;
  const std::vector<CaptureDevice> two = {kWebcam, kDepth};
  EXPECT_EQ(run_coro(list_capture_devices(cache, clock, options())), two);
  clock.advance(10s);
  EXPECT_EQ(run_coro(list_capture_devices(cache, clock, options())), two);
  EXPECT_EQ(ffmpeg.runs(), 1);
  clock.advance(20s);  // 30 s after the store
  ffmpeg.set_output("Auto-detected sources for video4linux2,v4l2:\n* /dev/video0 [HD Pro Webcam C920] (video)\n");
  EXPECT_EQ(run_coro(list_capture_devices(cache, clock, options())), std::vector<CaptureDevice>{kWebcam});
  EXPECT_EQ(ffmpeg.runs(), 2);
}

TEST_F(VideoSourceTest, EmptyListingKeepsServingTheLastCameras) {
  ffmpeg.set_output(kTwoCameras);
  TestClock clock;
  CaptureDeviceCache cache;
  const std::vector<CaptureDevice> two = {kWebcam, kDepth};
  EXPECT_EQ(run_coro(list_capture_devices(cache, clock, options())), two);

  ffmpeg.set_output("Auto-detected sources for video4linux2,v4l2:\n");  // both unplugged
  clock.advance(30s);
  EXPECT_EQ(run_coro(list_capture_devices(cache, clock, options())), two);
  EXPECT_EQ(ffmpeg.runs(), 2);
  clock.advance(29s);  // the empty listing renewed the old list's time
  EXPECT_EQ(run_coro(list_capture_devices(cache, clock, options())), two);
  EXPECT_EQ(ffmpeg.runs(), 2);
  clock.advance(1s);
  EXPECT_EQ(run_coro(list_capture_devices(cache, clock, options())), two);
  EXPECT_EQ(ffmpeg.runs(), 3);
}

TEST_F(VideoSourceTest, FirstEmptyListingIsCachedToo) {
  ffmpeg.set_output("Auto-detected sources for video4linux2,v4l2:\n");
  TestClock clock;
  CaptureDeviceCache cache;
  EXPECT_TRUE(run_coro(list_capture_devices(cache, clock, options())).empty());
  clock.advance(20s);
  ffmpeg.set_output(kTwoCameras);
  EXPECT_TRUE(run_coro(list_capture_devices(cache, clock, options())).empty());
  EXPECT_EQ(ffmpeg.runs(), 1);
  clock.advance(10s);
  EXPECT_EQ(run_coro(list_capture_devices(cache, clock, options())), (std::vector<CaptureDevice>{kWebcam, kDepth}));
}

// --- the self-check probe ------------------------------------------------------------------------------------

TEST_F(VideoSourceTest, ProbeWithoutEnumerateStartsNothing) {
  ffmpeg.set_output(kTwoCameras);
  EXPECT_EQ(run_coro(probe_capture_devices_for_selfcheck(false, options())), std::nullopt);
  EXPECT_TRUE(ffmpeg.starts().empty());
}

TEST_F(VideoSourceTest, ProbeListsNowAndLeavesTheCacheAlone) {
  TestClock clock;
  CaptureDeviceCache cache;
  ffmpeg.set_output(kTwoCameras);
  ASSERT_EQ(run_coro(list_capture_devices(cache, clock, options())).size(), 2u);

  ffmpeg.set_output(
      "Auto-detected sources for video4linux2,v4l2:\n  /dev/video2 [Intel(R) RealSense(TM) Depth Ca] (video)\n");
  EXPECT_EQ(run_coro(probe_capture_devices_for_selfcheck(true, options())), std::vector<CaptureDevice>{kDepth});
  EXPECT_EQ(ffmpeg.runs(), 2);
  // The cached list is still the one stored before, and still fresh.
  EXPECT_EQ(run_coro(list_capture_devices(cache, clock, options())), (std::vector<CaptureDevice>{kWebcam, kDepth}));
  EXPECT_EQ(ffmpeg.runs(), 2);
}

TEST_F(VideoSourceTest, DroppedProbeKillsItsListing) {
  using namespace asio::experimental::awaitable_operators;
  ffmpeg.set_hanging(true);
  auto race = [&]() -> asio::awaitable<bool> {
    // The probe's own limit is far away: only the drop can end it.
    auto probing = probe_capture_devices_for_selfcheck(true, options(10min));
    auto watching = file_appears(ffmpeg.pid_file());
    auto winner = co_await (std::move(probing) || std::move(watching));
    co_return winner.index() == 1 && std::get<1>(winner);
  };
  ASSERT_TRUE(run_coro(race()));
  const auto pid = ffmpeg.pid();
  const auto grandchild = ffmpeg.grandchild_pid();
  ASSERT_TRUE(pid && grandchild);
  EXPECT_EQ(::kill(*pid, 0), -1);  // killed and reaped before the race returned
  EXPECT_TRUE(ends_within_a_minute(*grandchild));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(VideoSourceTest, ProbeSharesTheOneTimeWarnings) {
  ffmpeg.set_version_passes(false);
  TestClock clock;
  CaptureDeviceCache cache;
  EXPECT_TRUE(run_coro(list_capture_devices(cache, clock, options())).empty());
  const auto probed = run_coro(probe_capture_devices_for_selfcheck(true, options()));
  ASSERT_TRUE(probed.has_value());  // a list, empty: no usable ffmpeg is no reason for "no list"
  EXPECT_TRUE(probed->empty());
  EXPECT_EQ(warnings(), std::vector<std::string>{kNoFfmpegWarning});
}
