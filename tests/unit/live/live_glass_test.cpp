// The live view end to end with the real live modules as the product wires them (the recorder's
// ffmpeg command line on an H.264 RTSP camera, the ingest, the frame ring, one peer session with
// the product's WebRTC stack) and a real decoding viewer (GStreamer webrtcbin): what the viewer
// shows is what the camera saw a moment ago, not seconds back, whatever the number of cores.
//
// Timed on purpose: how old a picture is when the viewer decodes it is the behaviour under test.
// Every age comes from the picture itself (the camera draws the instant it made it), and only
// pictures after a warm-up count.
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tests/support/live_glass_rig.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

class LiveGlass : public ::testing::TestWithParam<unsigned> {};

TEST_P(LiveGlass, ACameraPictureReachesTheViewerWithin300msMedianAnd500msAt95Percent) {
  const unsigned fps = GetParam();
  testing::LiveGlassRig rig(fps);
  const auto next = [&](std::chrono::milliseconds left) { return rig.next_hub(left); };
  const auto found = testing::first_fresh_frame(next, rig.connected_at() + 5s);
  ASSERT_TRUE(found.fresh) << "youngest frame decoded in the first 5 s: " << found.youngest_ms << " ms\n"
                           << rig.viewer_text();

  // Two seconds of pictures settle the encoders and the viewer's decoder; then ten seconds count.
  (void)testing::glass_ages(next, 2 * fps, std::chrono::steady_clock::now() + 1min);
  const std::vector<double> ages = testing::glass_ages(next, 10 * fps, std::chrono::steady_clock::now() + 2min);
  ASSERT_EQ(ages.size(), 10u * fps) << rig.viewer_text();
  const std::string seen = fmt::format("{}", fmt::join(ages, " "));
  fmt::print("{} fps: p50 {} ms, p95 {} ms\n", fps, testing::quantile(ages, 0.5), testing::quantile(ages, 0.95));
  EXPECT_LE(testing::quantile(ages, 0.5), 300) << seen;
  EXPECT_LE(testing::quantile(ages, 0.95), 500) << seen;
}

INSTANTIATE_TEST_SUITE_P(CameraRates, LiveGlass, ::testing::Values(10u, 25u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return fmt::format("fps{}", info.param);
                         });

}  // namespace
}  // namespace corvane
