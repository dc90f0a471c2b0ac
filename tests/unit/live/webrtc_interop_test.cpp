// The stack against GStreamer's webrtcbin on loopback: the viewer offers, the stack answers from
// one UDP socket with host candidate 127.0.0.1 and sends access units that Debian's ffmpeg made
// with the recorder's live tap encoder (libx264 Constrained Baseline, 1280x720); the viewer reaches ICE
// "connected" and decodes them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/capture/recorder_args.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/webrtc_loopback.hpp"

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

// The recorder's tap encoder over a lavfi source, into a raw H.264 file of `frames` frames.
std::vector<std::string> tap_encoder_file_args(const std::filesystem::path& dir, const std::filesystem::path& out,
                                               int frames) {
  config::LumetraSection settings;
  settings.source_type = "lavfi";
  settings.live_enabled = true;
  settings.camera_id = "cam-webrtc";
  settings.segment_seconds = 60;
  capture::CaptureInputConfig capture;
  capture.width = 1280;
  capture.height = 720;
  capture.fps = 15;
  auto args = capture::build_recorder_ffmpeg_args(settings, dir, capture);
  EXPECT_TRUE(args.has_value());
  const auto& a = *args;
  // The input (without real-time pacing) and the tap's encoder options, up to its muxer.
  const auto input_end = std::find(a.begin(), a.end(), "-map");
  const auto tap_begin = std::find(input_end + 1, a.end(), "-map");
  EXPECT_NE(tap_begin, a.end());
  const auto tap_end = std::find(tap_begin, a.end(), "-f");
  std::vector<std::string> out_args = {"ffmpeg"};
  for (auto it = a.begin(); it != input_end; ++it) {
    if (*it != "-re") out_args.push_back(*it);
  }
  out_args.insert(out_args.end(), tap_begin, tap_end);
  out_args.insert(out_args.end(), {"-frames:v", std::to_string(frames), "-f", "h264", out.string()});
  return out_args;
}

}  // namespace

TEST(RtcInterop, WebrtcbinViewerDecodesTheTapStream) {
  TempDir dir;
  const auto file = dir / "tap.h264";
  const auto args = tap_encoder_file_args(dir.path(), file, 45);
  ASSERT_EQ(std::find(args.begin(), args.end(), "libx264") != args.end(), true);
  ASSERT_EQ(run_tool(args, dir / "ffmpeg.log"), 0) << read_file(dir / "ffmpeg.log");
  const auto units = split_access_units(read_file(file));
  ASSERT_EQ(units.size(), 45u);
  // Constrained Baseline (profile_idc 66 with constraint_set1) in the first unit's SPS, as the
  // hub's SDP offers it (profile-level-id 42e01f).
  const auto sps = units[0].find(std::string("\x67", 1));
  ASSERT_NE(sps, std::string::npos);
  EXPECT_EQ(static_cast<std::uint8_t>(units[0][sps + 1]), 66);
  EXPECT_NE(static_cast<std::uint8_t>(units[0][sps + 2]) & 0x40, 0);
  EXPECT_LE(static_cast<std::uint8_t>(units[0][sps + 3]), 31);  // level 3.1 at most

  ViewerProcess viewer;
  auto offer_line = viewer.wait_line([](const std::string& l) { return l.starts_with("offer "); }, 60s);
  ASSERT_TRUE(offer_line.has_value()) << fmt::format("{}", fmt::join(viewer.lines(), "\n"));
  const auto offer = nlohmann::json::parse(offer_line->substr(6)).get<std::string>();

  RtcLoopback loop;
  auto answer = loop.answer(offer);
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  for (const auto& line : viewer.lines()) {
    if (line.starts_with("candidate ")) loop.add_remote_candidate(line.substr(10));
  }
  viewer.send_line("answer " + nlohmann::json(*answer).dump());
  loop.start(units, 15);

  // libnice may report "completed" without "connected" first; both mean the pair works.
  auto connected =
      viewer.wait_line([](const std::string& l) { return l == "ice connected" || l == "ice completed"; }, 60s);
  ASSERT_TRUE(connected.has_value()) << loop.error() << "\n" << fmt::format("{}", fmt::join(viewer.lines(), "\n"));
  auto thirtieth =
      viewer.wait_line([](const std::string& l) { return l.starts_with("frame ") && l.ends_with(" 30"); }, 90s);
  ASSERT_TRUE(thirtieth.has_value()) << loop.error() << "\n" << fmt::format("{}", fmt::join(viewer.lines(), "\n"));
  EXPECT_EQ(*thirtieth, "frame 1280x720 30");
  for (const auto& line : viewer.lines()) {
    EXPECT_FALSE(line.starts_with("error ")) << line;
    if (line.starts_with("frame ")) EXPECT_TRUE(line.starts_with("frame 1280x720 ")) << line;
  }
  EXPECT_TRUE(loop.connected());
  loop.stop();
}
