// The live view end to end with the real live modules as the product wires them (the recorder's
// ffmpeg command line on an RTSP camera, the ingest, the frame ring, one peer session with the
// product's WebRTC stack) and a real decoding viewer (GStreamer webrtcbin): what the viewer shows is
// what the camera saw a moment ago, not seconds back.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/live_glass_rig.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(LiveGlass, TheViewerDecodesAFrameMadeUnderASecondEarlierWithinFiveSecondsOfConnecting) {
  testing::LiveGlassRig rig;
  const auto deadline = rig.connected_at() + 5s;
  std::optional<testing::GlassFrame> fresh;
  double youngest = -1;
  while (!fresh) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    const auto frame = rig.next_hub(left);
    if (!frame) break;
    if (youngest < 0 || frame->age_ms < youngest) youngest = frame->age_ms;
    if (frame->age_ms < 1000) fresh = frame;
  }
  ASSERT_TRUE(fresh) << "youngest frame decoded in the first 5 s: " << youngest << " ms\n" << rig.viewer_text();
  // And it stays live: a later frame is fresh too.
  const auto later = rig.next_hub(std::chrono::minutes(1));
  ASSERT_TRUE(later);
  EXPECT_LT(later->age_ms, 1000) << rig.viewer_text();
  EXPECT_GT(later->number, fresh->number);
}

}  // namespace
}  // namespace corvane
