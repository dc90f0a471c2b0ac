/*
 * Checks the small decisions taken around a recorder launch by calling each function with
 * hand-built inputs and comparing what it returns. Command arguments, the next lower capture mode,
 * device choice, ffmpeg candidate summaries, the stall rule and the logging context are covered
 * one test at a time. The tests share no fixture or state, so they can run in any order. Only the
 * ffmpeg candidate test puts a file on disk, inside its own temporary folder. Several expectations
 * are exact texts, so rewording a message means changing it here too.
 */
#include "core/lumetra/recorder/recorder_launch.hpp"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "core/base/instant.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/capture/recorder_args.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::lumetra {
namespace {

namespace fs = std::filesystem;
using capture::CaptureDevice;
using capture::CaptureMode;
using namespace std::chrono_literals;

TEST(RecorderCommandArgs, LiveTargetAppendsOnePushOutput) {
  config::LumetraSection settings;
  settings.source_type = "lavfi";
  // The push below is added although this stays false: the address passed as the last argument
  // decides it, not this setting.
  settings.live_enabled = false;
  capture::CaptureInputConfig capture;
  capture.width = 320;
  capture.height = 240;
  capture.fps = 10;
  const auto plain = recorder_command_args(settings, "/rec/cam", capture, std::nullopt);
  ASSERT_TRUE(plain) << plain.error().text;
  const auto forked = recorder_command_args(settings, "/rec/cam", capture, "rtsp://127.0.0.1:8554/cam/c1");
  ASSERT_TRUE(forked) << forked.error().text;
  // The push's viewer waits on the pictures: the input is decoded without frame threads.
  const std::vector<std::string> decoded = capture::with_live_decoding(*plain);
  ASSERT_EQ(decoded.size(), plain->size() + 2);
  // The push output itself, element by element, is the capture area's (its own test pins the list).
  const std::vector<std::string> push = capture::transcode_args({}, "rtsp://127.0.0.1:8554/cam/c1");
  // The two sizes must add up exactly. With the prefix and tail checks below, this proves that
  // nothing is inserted between the recording arguments and the push, and nothing follows it.
  ASSERT_EQ(forked->size(), decoded.size() + push.size());
  EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), forked->begin()));
  const std::vector<std::string> tail(forked->begin() + static_cast<std::ptrdiff_t>(decoded.size()), forked->end());
  EXPECT_EQ(tail, push);

  // A source type outside the supported list fails even with a push address given, and the message
  // quotes the configured text as written.
  settings.source_type = "USB";
  const auto unknown = recorder_command_args(settings, "/rec/cam", capture, "rtsp://x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "不认识的视频源类型「USB」，已支持的源：uvc、rtsp、lavfi");
}

// The next step down is the largest listed mode with a smaller picture, at the lower of the
// configured rate and the mode's own. From 1920x1080 at 25, the 1280x720 mode allows 30, so 25
// stays; from 1280x720 at 25, the 640x480 mode allows 15, so the rate drops to 15. With no modes
// listed, fixed steps of 1280x720, 960x540 and 640x480 apply, and below the last there is no
// result.
TEST(PickDowngradedMode, Table) {
  const std::vector<CaptureMode> listed = {
      {1920, 1080, 30, "mjpeg"}, {1280, 720, 30, "mjpeg"}, {640, 480, 15, "yuyv422"}};
  // Both modes have the same area, so only the resulting rate shows which was picked: the first
  // would give 30, the second gives 10.
  const std::vector<CaptureMode> twins = {{1280, 720, 30, "mjpeg"}, {1280, 720, 10, "yuyv422"}};
  struct Case {
    std::vector<CaptureMode> modes;
    std::uint32_t width, height, fps;
    std::optional<DowngradedMode> expected;
  };
  const Case cases[] = {
      {listed, 1920, 1080, 25, DowngradedMode{1280, 720, 25}},
      {listed, 1280, 720, 25, DowngradedMode{640, 480, 15}},
      {listed, 1280, 720, 10, DowngradedMode{640, 480, 10}},   // fps_max above the configured rate
      {twins, 1920, 1080, 30, DowngradedMode{1280, 720, 10}},  // the later of equal areas
      {{{640, 480, 0, std::nullopt}}, 1280, 720, 25, DowngradedMode{640, 480, 25}},  // unknown rate
      {{}, 1920, 1080, 25, DowngradedMode{1280, 720, 25}},
      {{}, 1280, 720, 25, DowngradedMode{960, 540, 25}},
      {{}, 960, 540, 25, DowngradedMode{640, 480, 25}},
      {{}, 640, 480, 25, std::nullopt},
      {listed, 640, 480, 25, std::nullopt},  // nothing listed is smaller
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_downgraded_mode(c.modes, c.width, c.height, c.fps), c.expected)
        << c.width << "x" << c.height << "@" << c.fps;
  }
}

CaptureDevice launch_device(std::string id, std::string label, std::optional<std::string> stable_id = std::nullopt) {
  CaptureDevice d;
  d.id = std::move(id);
  d.label = std::move(label);
  d.stable_id = std::move(stable_id);
  return d;
}

// Case and outer blanks do not matter. A bare "screen" must be the whole name, so "Screens" is a
// camera, while "capture screens" still matches because it contains "capture screen".
TEST(CameraDevices, ScreenCaptureNames) {
  for (const char* name : {"Capture screen 0", "  CAPTURE SCREEN", "obs screen-capture", "Screen", " screen\t"}) {
    EXPECT_TRUE(is_screen_capture_device(name)) << name;
  }
  // Full-width letters lower-case to full-width ones; a dotted capital I leaves a combining dot.
  for (const char* name : {"Screens", "HD Webcam", "capture screens", "ＳＣＲＥＥＮ", "Capture \u0130screen", ""}) {
    // One name in this list does match, so the expected value is worked out per name. The
    // string_view makes this a comparison of text; two plain char pointers would compare
    // addresses.
    EXPECT_EQ(is_screen_capture_device(name), std::string_view(name) == "capture screens") << name;
  }
}

TEST(CameraDevices, FirstCameraSkipsScreenCapture) {
  const auto screen = launch_device("/dev/video9", "Capture screen 0");
  const auto usb = launch_device("/dev/video0", "USB Camera");
  // The screen device is listed first, so simply taking the first entry would fail here.
  EXPECT_EQ(first_camera_device({screen, usb}), usb);
  EXPECT_EQ(first_camera_device({screen}), std::nullopt);
  EXPECT_EQ(first_camera_device({}), std::nullopt);
}

TEST(CameraDevices, ConfiguredNameBecomesANodePath) {
  // The text "usb-1.2" is the first device's stable id and the second one's label, and "Desk Cam"
  // labels two devices. These overlaps are what make the lookup order visible.
  const std::vector<CaptureDevice> listed = {launch_device("/dev/video0", "Desk Cam", "usb-1.2"),
                                             launch_device("/dev/video2", "usb-1.2", "usb-3.1"),
                                             launch_device("/dev/video4", "Desk Cam")};
  struct Case {
    std::string configured;
    std::string node;
  };
  const Case cases[] = {
      {"/dev/video7", "/dev/video7"},  // a node path as it is
      {"usb-1.2", "/dev/video0"},      // stable id before a label of the same text
      {" usb-3.1 ", "/dev/video2"},    // trimmed
      {"Desk Cam", "/dev/video0"},     // the first label in listing order
      {"Elsewhere", "Elsewhere"},      // unknown: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(capture_device_node(c.configured, listed), c.node) << c.configured;
}

TEST(FfmpegCandidates, SummaryTexts) {
  testing::TempDir dir;
  const fs::path present = dir.path() / "ffmpeg";
  // An empty file is enough for a hit. The "resources" folder is never created, so the other path
  // is a miss.
  testing::write_file(present, "");
  const fs::path absent = dir.path() / "resources" / "ffmpeg";
  EXPECT_EQ(candidate_hit_list({absent, present}), absent.string() + ":miss," + present.string() + ":hit");
  EXPECT_EQ(ffmpeg_candidates_summary({absent, dir.path() / "x"}, {}),
            "shipped[" + absent.string() + ":miss," + (dir.path() / "x").string() + ":miss] candidates[none]");
  // Candidates are printed as bare paths without hit or miss. An empty candidate list reads
  // "none", while an empty shipped list leaves its brackets empty.
  EXPECT_EQ(ffmpeg_candidates_summary({}, {present, "/usr/bin/ffmpeg"}),
            "shipped[] candidates[" + present.string() + ",/usr/bin/ffmpeg]");
}

TEST(LaterInstant, AbsentIsEarliestAndTiesGiveTheSecond) {
  const WallTime t1 = WallTime{} + 10s;
  const WallTime t2 = WallTime{} + 20s;
  EXPECT_EQ(later_instant(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(later_instant(t1, std::nullopt), t1);
  EXPECT_EQ(later_instant(std::nullopt, t1), t1);
  EXPECT_EQ(later_instant(t2, t1), t2);
  EXPECT_EQ(later_instant(t1, t2), t2);
}

TEST(StallDue, Table) {
  const WallTime start = WallTime{} + 1000s;
  auto inputs = [&](std::chrono::nanoseconds since_start) {
    StallInputs in;
    in.generation = 3;
    in.started = start;
    in.now = start + since_start;
    in.threshold_secs = 180;
    return in;
  };
  // The wait must exceed the threshold: 181 s is due, while 180.999 s counts as 180 and is not.
  EXPECT_TRUE(stall_due(inputs(181s)));
  EXPECT_FALSE(stall_due(inputs(180s + 999ms)));  // whole seconds, truncated
  auto gen0 = inputs(500s);
  // Generation 0 is never due, even at 500 s, far past the threshold.
  gen0.generation = 0;
  EXPECT_FALSE(stall_due(gen0));
  auto marked = inputs(500s);
  marked.marked = true;
  marked.marked_generation = 3;
  EXPECT_FALSE(stall_due(marked));
  marked.generation = 4;  // a new generation: the old mark no longer holds
  EXPECT_TRUE(stall_due(marked));
  auto idle = inputs(500s);
  idle.not_recording = true;
  EXPECT_FALSE(stall_due(idle));
  auto fresh = inputs(500s);
  // Once a segment exists, the wait runs from it and not from the start: 100 s is below the
  // threshold although recording began 500 s ago.
  fresh.latest_segment = fresh.now - 100s;
  EXPECT_FALSE(stall_due(fresh));
  fresh.latest_segment = fresh.now - 181s;
  EXPECT_TRUE(stall_due(fresh));
}

TEST(ChainContext, FreshTraceAndConfiguredIds) {
  config::HubConfig config;
  config.cloud.organization_id = "org-1";
  config.cloud.hub_row_id = "";
  const auto a = lumetra_chain_context(config);
  const auto b = lumetra_chain_context(config);
  // Each call makes its own trace, even from an unchanged config.
  EXPECT_NE(a.trace, b.trace);
  EXPECT_EQ(a.trace.size(), 36u);
  EXPECT_EQ(a.org, "org-1");
  // An id configured as an empty string comes back as absent, not as empty text.
  EXPECT_EQ(a.hub, std::nullopt);
  EXPECT_EQ(a.dev, std::nullopt);
  // Swapping which id is set shows that each is judged by itself.
  config.cloud.organization_id.clear();
  config.cloud.hub_row_id = "row-9";
  const auto c = lumetra_chain_context(config);
  EXPECT_EQ(c.org, std::nullopt);
  EXPECT_EQ(c.hub, "row-9");
}

}  // namespace
}  // namespace corvane::lumetra
