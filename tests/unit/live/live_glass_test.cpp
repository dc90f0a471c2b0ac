// The live view end to end with the real live modules as the product wires them (the recorder's
// ffmpeg command line on an H.264 RTSP camera, the ingest, the frame ring, one peer session with
// the product's WebRTC stack) and a real decoding viewer (GStreamer webrtcbin): what the viewer
// shows is what the camera saw a moment ago, not seconds back, whatever the number of cores.
//
// How old a picture is when the viewer decodes it is the behaviour under test, with bounds a loaded
// two-core machine meets; how fast the path is (a tenth of a second) is the bench's to measure. Every
// age comes from the picture itself (the camera draws the instant it made it), and only pictures
// after a warm-up count.
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tests/support/live_glass_rig.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

class LiveGlass : public ::testing::TestWithParam<unsigned> {};

// The viewer stays on the camera's newest pictures: its median picture is under a second old, the
// limit past which the hub skips a reader ahead, and 95 in 100 are under two (room for a key-frame
// interval). A viewer fed a backlog would decode pictures seconds old for as long as it lasts.
TEST_P(LiveGlass, TheViewerStaysOnTheCamerasNewestPictures) {
  const unsigned fps = GetParam();
  testing::LiveGlassRig rig(fps);
  const auto next = [&](std::chrono::milliseconds left) { return rig.next_hub(left); };
  // The first fresh picture is waited for generously: a busy machine delays the start, and the ages
  // below, not the start, are what is judged.
  const auto found = testing::first_fresh_frame(next, rig.connected_at() + 60s);
  ASSERT_TRUE(found.fresh) << "youngest frame decoded in the first 60 s: " << found.youngest_ms << " ms\n"
                           << rig.viewer_text();

  // Two seconds of pictures settle the encoders and the viewer's decoder; then ten seconds count. A
  // backlog the hub plays is in every window; a busy machine's stall is in one, so up to three
  // windows are read and the first that meets both bounds passes.
  (void)testing::glass_ages(next, 2 * fps, std::chrono::steady_clock::now() + 1min);
  std::string windows;
  bool met = false;
  for (int window = 1; window <= 3 && !met; ++window) {
    const std::vector<double> ages = testing::glass_ages(next, 10 * fps, std::chrono::steady_clock::now() + 2min);
    ASSERT_EQ(ages.size(), 10u * fps) << rig.viewer_text();
    const double p50 = testing::quantile(ages, 0.5);
    const double p95 = testing::quantile(ages, 0.95);
    fmt::print("{} fps, window {}: p50 {} ms, p95 {} ms\n", fps, window, p50, p95);
    windows += fmt::format("window {}: p50 {} ms, p95 {} ms: {}\n", window, p50, p95, fmt::join(ages, " "));
    met = p50 < 1000 && p95 < 2000;
  }
  EXPECT_TRUE(met) << "no window of ten seconds with p50 under 1 s and p95 under 2 s\n" << windows;
}

// The ingest connects only once the viewer has: the recorder has made pictures for its tap all the
// while, and a tap that kept them hands them over in one rush. None of them is played: the first
// picture the viewer decodes was made at most 3 s before the ingest connected (a key frame interval
// behind, the tap's few kept packets and room), or the pictures before the first one under a second
// old are at most two seconds of the camera's, counted by their numbers. Either shows that no
// backlog was played; a machine too loaded to keep up with the camera after the connect may miss
// the second, never the first. The first fresh picture is waited for generously.
TEST_P(LiveGlass, AViewerWhoseIngestConnectsLateStartsAtTheNewestPictures) {
  const unsigned fps = GetParam();
  testing::LiveGlassRig rig(fps, testing::LiveGlassRig::Ingest::kAfterViewer);
  rig.start_ingest();
  const auto ingest_at = std::chrono::steady_clock::now();
  std::optional<testing::GlassFrame> first;
  std::chrono::steady_clock::time_point first_made{};
  const auto found = testing::first_fresh_frame(
      [&](std::chrono::milliseconds left) {
        auto frame = rig.next_hub(left);
        if (frame && !first) {
          first = frame;
          first_made =
              std::chrono::steady_clock::now() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                     std::chrono::duration<double, std::milli>(frame->age_ms));
        }
        return frame;
      },
      rig.connected_at() + 2min);
  ASSERT_TRUE(found.fresh) << "youngest frame decoded: " << found.youngest_ms << " ms\n"
                           << rig.viewer_text() << "\n"
                           << rig.recorder_and_ingest_text();
  const auto made_before_ingest = std::chrono::duration_cast<std::chrono::milliseconds>(ingest_at - first_made);
  const unsigned before_fresh = found.fresh->number - first->number;
  EXPECT_TRUE(made_before_ingest <= 3s || before_fresh <= 2 * fps)
      << "first picture " << first->number << " (" << first->age_ms << " ms old), made " << made_before_ingest.count()
      << " ms before the ingest connected; first fresh one " << found.fresh->number << "\n"
      << rig.viewer_text();
}

// A camera that stutters (its pictures stop for a third of a second, then the ones it owes come at
// once, as a loaded sender's do) is shown picture by picture: the tap neither repeats a picture to
// fill the gap nor shows one twice, so the numbers the viewer decodes only go up.
TEST_P(LiveGlass, AStutteringCameraShowsEachPictureOnce) {
  const unsigned fps = GetParam();
  testing::LiveGlassRig rig(fps);
  const auto found = testing::first_fresh_frame([&](std::chrono::milliseconds left) { return rig.next_hub(left); },
                                                rig.connected_at() + 60s);
  ASSERT_TRUE(found.fresh) << "youngest frame decoded in the first 60 s: " << found.youngest_ms << " ms\n"
                           << rig.viewer_text();
  std::vector<unsigned> seen{found.fresh->number};
  const auto read = [&](std::chrono::milliseconds left) {
    auto frame = rig.next_hub(left);
    if (frame) seen.push_back(frame->number);
    return frame;
  };
  for (int stall = 0; stall < 6; ++stall) {
    rig.stall_camera(350ms);
    // A second's worth of pictures (those the camera owed, then new ones) before the next stall.
    ASSERT_EQ(testing::glass_ages(read, fps, std::chrono::steady_clock::now() + 1min).size(), fps) << rig.viewer_text();
  }
  std::vector<unsigned> again;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    if (seen[i] <= seen[i - 1]) again.push_back(seen[i]);
  }
  EXPECT_TRUE(again.empty()) << "pictures shown again: " << fmt::format("{}", fmt::join(again, " "))
                             << "\nnumbers in the order shown: " << fmt::format("{}", fmt::join(seen, " "));
}

INSTANTIATE_TEST_SUITE_P(CameraRates, LiveGlass, ::testing::Values(10u, 25u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return fmt::format("fps{}", info.param);
                         });

}  // namespace
}  // namespace corvane
