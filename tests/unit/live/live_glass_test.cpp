// The live view end to end with the real live modules as the product wires them (the recorder's
// ffmpeg command line on an RTSP camera, the ingest, the frame ring, one peer session with the
// product's WebRTC stack) and a real decoding viewer (GStreamer webrtcbin): what the viewer shows is
// what the camera saw a moment ago, not seconds back.
#include <chrono>

#include <gtest/gtest.h>

#include "tests/support/live_glass_rig.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(LiveGlass, TheViewerDecodesAFrameMadeUnderASecondEarlierWithinFiveSecondsOfConnecting) {
  testing::LiveGlassRig rig;
  const auto found = testing::first_fresh_frame([&](std::chrono::milliseconds left) { return rig.next_hub(left); },
                                                rig.connected_at() + 5s);
  ASSERT_TRUE(found.fresh) << "youngest frame decoded in the first 5 s: " << found.youngest_ms << " ms\n"
                           << rig.viewer_text();
  const testing::GlassFrame fresh = *found.fresh;
  // And it stays live: a later frame is fresh too.
  const auto later = rig.next_hub(std::chrono::minutes(1));
  ASSERT_TRUE(later);
  EXPECT_LT(later->age_ms, 1000) << rig.viewer_text();
  EXPECT_GT(later->number, fresh.number);
}

}  // namespace
}  // namespace corvane
