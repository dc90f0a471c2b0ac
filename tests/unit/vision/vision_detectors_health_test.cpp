/*
 * Checks camera health detection on small frames built in memory: the fingerprint that tells
 * whether a picture changed, the outage detector with its offline and unstable-link outputs, and
 * the occlusion detector with its frame statistics. Time is passed in as seconds from a fixed
 * start, so no test has to wait. The outage tests feed tables of ticks through one helper, and the
 * detector keeps its state from row to row, so the order of rows matters. In the occlusion tests a
 * frame must differ from the one before it, or it is reported as frozen and not judged.
 */
#include "core/vision/detectors/vision_detectors_health.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"

using namespace corvane::vision;
using corvane::WallTime;
using nlohmann::json;

namespace {

json params(std::string_view text) { return corvane::codec::parse_json(text).value(); }

const WallTime kT0{std::chrono::seconds{1'700'000'000}};
// The offset may be negative, for a clock that steps back.
WallTime since_t0(long long seconds) { return kT0 + std::chrono::seconds{seconds}; }

// A frame whose grey value at (column, row) is `grey(c, r)`.
DetectorFrame frame_by_grey(std::uint32_t w, std::uint32_t h,
                            const std::function<std::uint8_t(std::uint32_t, std::uint32_t)>& grey) {
  DetectorFrame f;
  f.width = w;
  f.height = h;
  f.rgb.reserve(std::size_t{w} * h * 3);
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t c = 0; c < w; ++c) {
      const std::uint8_t v = grey(c, r);
      f.rgb.insert(f.rgb.end(), {v, v, v});
    }
  }
  return f;
}

DetectorFrame uniform(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  return frame_by_grey(w, h, [v](std::uint32_t, std::uint32_t) { return v; });
}

// Direct neighbours, sideways and downwards, differ by light - dark everywhere, so the expected
// edge energy can be read from the arguments.
DetectorFrame checkerboard(std::uint32_t w, std::uint32_t h, std::uint8_t dark, std::uint8_t light) {
  return frame_by_grey(w, h, [=](std::uint32_t c, std::uint32_t r) { return (c + r) % 2 == 0 ? dark : light; });
}

// One tick of the offline detector.
struct Tick {
  long long t;
  const DetectorFrame* frame;
  bool offline_active;
  bool unstable_active;
  // Null until an outage reaches the threshold.
  json reason;    // of the shared detail
  // Null while the picture changes, otherwise the seconds since the last new picture, or since the
  // first tick if there was none.
  json outage_s;  // of the shared detail
  unsigned jitter;
  unsigned cycles;
};

// The detector is passed by reference and carries its state from row to row. A wrong number of
// outputs ends the run at once, because the checks after it index both.
void run_ticks(CameraOfflineDetector& detector, const std::vector<Tick>& ticks) {
  for (const auto& tick : ticks) {
    SCOPED_TRACE("t = " + std::to_string(tick.t));
    const auto out = detector.process(tick.frame, since_t0(tick.t));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].event_code, "camera_offline");
    EXPECT_EQ(out[1].event_code, "link_unstable");
    EXPECT_EQ(out[0].active, tick.offline_active);
    EXPECT_EQ(out[1].active, tick.unstable_active);
    const json expected{{"reason", tick.reason},
                        {"outage_s", tick.outage_s},
                        {"jitter_count", tick.jitter},
                        {"cycle_count", tick.cycles}};
    EXPECT_EQ(out[0].detail, expected);
    EXPECT_EQ(out[1].detail, expected);
    for (const auto& o : out) {
      EXPECT_EQ(o.subject, "");
      EXPECT_FALSE(o.confidence);
    }
  }
}

}  // namespace

TEST(FrameFingerprint, SamplesUpperNibblesOfAboutAThousandBytes) {
  EXPECT_EQ(frame_fingerprint({}), 0xcbf29ce484222325ull);
  const std::vector<std::uint8_t> one = {0xAB};
  EXPECT_EQ(frame_fingerprint(one), 0x27a3f8b23259cf8eull);
  const std::vector<std::uint8_t> three = {0x12, 0x34, 0x56};
  EXPECT_EQ(frame_fingerprint(three), 0x388e2364b35c2fbbull);
  // Noise in the low nibble changes nothing.
  const std::vector<std::uint8_t> noisy = {0x1F, 0x30, 0x5A};
  EXPECT_EQ(frame_fingerprint(noisy), frame_fingerprint(three));
  // 2048 bytes: every second byte counts, the others do not.
  std::vector<std::uint8_t> big(2048);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 256);
  EXPECT_EQ(frame_fingerprint(big), 0xf9afa67e537d2b25ull);
  // Flipping the upper nibble changes the result only at a sampled position: index 1 is skipped,
  // index 2 is not.
  big[1] ^= 0xF0;
  EXPECT_EQ(frame_fingerprint(big), 0xf9afa67e537d2b25ull);
  big[2] ^= 0xF0;
  EXPECT_NE(frame_fingerprint(big), 0xf9afa67e537d2b25ull);
}

TEST(CameraOffline, ThresholdIsReadOnlyFromNonNegativeIntegers) {
  struct Case {
    const char* params;
    std::uint64_t threshold;
  };
  // Whole numbers are limited to 30 to 300, so 10 becomes 30 and 1000 becomes 300; the largest
  // 64-bit value also has to end at 300 and not wrap to a negative number. Other values, 45.0 and
  // -5 included, leave the default of 60.
  const std::vector<Case> cases = {
      {R"({"threshold_s":10})", 30},
      {R"({"threshold_s":1000})", 300},
      {R"({"threshold_s":"45"})", 60},
      {R"({"threshold_s":45.0})", 60},
      {R"({"threshold_s":45})", 45},
      {R"({"threshold_s":-5})", 60},
      {R"({"threshold_s":18446744073709551615})", 300},
      {R"({})", 60},
      {R"([45])", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    // A new detector for each case, so an ignored value shows the default and not the result of
    // the case before.
    CameraOfflineDetector detector;
    detector.configure(params(c.params));
    EXPECT_EQ(detector.threshold_s_for_tests(), c.threshold);
  }
  // A value built in code as a signed integer counts as well.
  CameraOfflineDetector detector;
  // The int is stored as a signed JSON number, unlike a non-negative number read from text.
  detector.configure(json{{"threshold_s", 120}});
  EXPECT_EQ(detector.threshold_s_for_tests(), 120u);
}

TEST(CameraOffline, StreamDownAfterTheThreshold) {
  CameraOfflineDetector detector;
  detector.configure(camera_offline_manifest().default_params);
  // An outage can begin without a picture before it: the first tick starts it at 0. The threshold
  // is inclusive, so 59 s is quiet and 60 s is active.
  run_ticks(detector, {
                          {0, nullptr, false, false, nullptr, 0, 0, 0},
                          {59, nullptr, false, false, nullptr, 59, 0, 0},
                          {60, nullptr, true, false, "stream_down", 60, 0, 0},
                          {61, nullptr, true, false, "stream_down", 61, 0, 0},
                      });
}

TEST(CameraOffline, FrozenPictureThenAChangeEndsAnOfflineOutage) {
  const DetectorFrame a = uniform(8, 8, 0x20);
  // 0x20 and 0x90 differ in the upper nibble, the part the fingerprint looks at; 0x20 and 0x2F
  // would count as the same picture.
  const DetectorFrame b = uniform(8, 8, 0x90);
  CameraOfflineDetector detector;
  detector.configure(camera_offline_manifest().default_params);
  // A frozen picture counts from when it was first seen, so tick 30 already reports 30 s. The
  // change at 61 ends an outage that had reached the threshold, which adds a cycle and no jitter.
  // At 62 picture a counts as new, because it follows b.
  run_ticks(detector, {
                          {0, &a, false, false, nullptr, nullptr, 0, 0},
                          {30, &a, false, false, nullptr, 30, 0, 0},
                          {59, &a, false, false, nullptr, 59, 0, 0},
                          {60, &a, true, false, "freeze", 60, 0, 0},
                          {61, &b, false, false, nullptr, nullptr, 0, 1},
                          {62, &a, false, false, nullptr, nullptr, 0, 1},
                      });
}

TEST(CameraOffline, ShortOutageCountsAsJitter) {
  const DetectorFrame a = uniform(8, 8, 0x20);
  const DetectorFrame b = uniform(8, 8, 0x90);
  CameraOfflineDetector detector;
  detector.configure(camera_offline_manifest().default_params);
  // The outage runs from the last picture at 0, so it is 10 s long at tick 10. It ends below the
  // threshold of 60 and therefore raises the jitter count, not the cycle count.
  run_ticks(detector, {
                          {0, &a, false, false, nullptr, nullptr, 0, 0},
                          {10, nullptr, false, false, nullptr, 10, 0, 0},
                          {20, &b, false, false, nullptr, nullptr, 1, 0},
                      });
}

TEST(CameraOffline, ThreeRecoveriesWithinTenMinutesMeanLinkUnstable) {
  const DetectorFrame a = uniform(8, 8, 0x20);
  const DetectorFrame b = uniform(8, 8, 0x90);
  CameraOfflineDetector detector;
  detector.configure(json{{"threshold_s", 30}});
  // Recoveries at 31, 62 and 93 lie within 62 s, and the third turns the link unstable. That state
  // holds for 1800 s from the third recovery: it is still on at 93 + 1799 and gone at 93 + 1800,
  // when the same outage is reported as offline.
  run_ticks(detector, {
                          {0, &a, false, false, nullptr, nullptr, 0, 0},
                          {30, nullptr, true, false, "stream_down", 30, 0, 0},
                          {31, &b, false, false, nullptr, nullptr, 0, 1},
                          {61, nullptr, true, false, "stream_down", 30, 0, 1},
                          {62, &a, false, false, nullptr, nullptr, 0, 2},
                          {92, nullptr, true, false, "stream_down", 30, 0, 2},
                          {93, &b, false, true, nullptr, nullptr, 0, 3},
                          // Offline again: reported as the unstable link only.
                          {123, nullptr, false, true, "stream_down", 30, 0, 3},
                          {93 + 1799, nullptr, false, true, "stream_down", 1799, 0, 3},
                          {93 + 1800, nullptr, true, false, "stream_down", 1800, 0, 3},
                      });
}

TEST(CameraOffline, RecoveriesSpreadOverMoreThanTenMinutesAreNotUnstable) {
  const DetectorFrame a = uniform(8, 8, 0x20);
  const DetectorFrame b = uniform(8, 8, 0x90);
  CameraOfflineDetector detector;
  detector.configure(json{{"threshold_s", 30}});
  // At 701 the recoveries of 401 and 701 are within 600 s, but the one of 31 is 670 s old.
  // cycle_count still says 3, so it is not limited to that window.
  run_ticks(detector, {
                          {0, &a, false, false, nullptr, nullptr, 0, 0},
                          {30, nullptr, true, false, "stream_down", 30, 0, 0},
                          {31, &b, false, false, nullptr, nullptr, 0, 1},
                          {400, nullptr, true, false, "stream_down", 369, 0, 1},
                          {401, &a, false, false, nullptr, nullptr, 0, 2},
                          {700, nullptr, true, false, "stream_down", 299, 0, 2},
                          // The first recovery (31) is more than 600 s old here.
                          {701, &b, false, false, nullptr, nullptr, 0, 3},
                      });
}

TEST(CameraOffline, ClockSteppedBackCountsAsNoTime) {
  const DetectorFrame a = uniform(8, 8, 0x20);
  CameraOfflineDetector detector;
  detector.configure(camera_offline_manifest().default_params);
  // Outage time is counted from the picture at 0. At -3 the difference is negative and gives 0.
  // The start is not moved back to -3, or -2 would report 1 and 61 would report 64.
  run_ticks(detector, {
                          {0, &a, false, false, nullptr, nullptr, 0, 0},
                          {2, nullptr, false, false, nullptr, 2, 0, 0},
                          {-3, nullptr, false, false, nullptr, 0, 0, 0},
                          {-2, nullptr, false, false, nullptr, 0, 0, 0},
                          {61, nullptr, true, false, "stream_down", 61, 0, 0},
                      });
}

TEST(CameraOcclusion, RatioThresholdReading) {
  struct Case {
    const char* params;
    double threshold;
  };
  // Limited to 0.5 to 0.9, with 0.7 as the default. Unlike threshold_s, whole and fractional
  // numbers both count: 1 is read and becomes 0.9.
  const std::vector<Case> cases = {
      {R"({"ratio_threshold":0.2})", 0.5}, {R"({"ratio_threshold":1.5})", 0.9},   {R"({"ratio_threshold":0.8})", 0.8},
      {R"({"ratio_threshold":1})", 0.9},   {R"({"ratio_threshold":"0.8"})", 0.7}, {R"({})", 0.7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    CameraOcclusionDetector detector;
    detector.configure(params(c.params));
    EXPECT_EQ(detector.ratio_threshold_for_tests(), c.threshold);
  }
  CameraOcclusionDetector detector;
  // JSON text has no NaN, so it is built in code. NaN compares false with both limits and would
  // slip through a plain range check; the default has to remain.
  detector.configure(json{{"ratio_threshold", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_EQ(detector.ratio_threshold_for_tests(), 0.7);
}

TEST(CameraOcclusion, FrameStatistics) {
  struct Case {
    const char* name;
    DetectorFrame frame;
    double flat_ratio;
    double mean_luma;
    double edge_energy;
  };
  DetectorFrame short_rgb = uniform(100, 100, 50);
  short_rgb.rgb.resize(10);
  DetectorFrame no_height = uniform(4, 1, 50);
  no_height.height = 0;
  // The grid has 16 columns and 12 rows of cells. In the 17 x 13 checkerboard 15 x 11 = 165 cells
  // hold a single pixel and are flat, and 110 of the 221 pixels are 255. The edge energy is still
  // the full 255, so cells without neighbours to compare do not pull it down.
  const std::vector<Case> cases = {
      {"uniform grey", uniform(64, 48, 128), 1.0, 128.0, 0.0},
      {"one pixel: all 192 cells cover it", uniform(1, 1, 200), 1.0, 200.0, 0.0},
      {"checkerboard of 1-pixel squares", checkerboard(64, 48, 100, 140), 0.0, 120.0, 40.0},
      // 13 rows in 12 bands and 17 columns in 16: only the last band of each holds two, so only
      // cells of the last row band or the last column band see a difference.
      {"checkerboard 17 x 13", checkerboard(17, 13, 0, 255), 165.0 / 192.0, 110.0 * 255.0 / 221.0, 255.0},
      {"rgb shorter than the frame", short_rgb, 1.0, 0.0, 0.0},
      {"no rows", no_height, 1.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OcclusionStats stats = occlusion_stats(c.frame);
    EXPECT_DOUBLE_EQ(stats.flat_ratio, c.flat_ratio);
    EXPECT_DOUBLE_EQ(stats.mean_luma, c.mean_luma);
    EXPECT_DOUBLE_EQ(stats.edge_energy, c.edge_energy);
  }
}

TEST(CameraOcclusion, GreyViewIsOccludedAndARepeatIsFrozen) {
  const DetectorFrame grey = uniform(64, 48, 128);
  CameraOcclusionDetector detector;
  detector.configure(camera_occlusion_manifest().default_params);

  auto out = detector.process(&grey, since_t0(0));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].event_code, "camera_occlusion");
  EXPECT_EQ(out[0].subject, "");
  EXPECT_TRUE(out[0].active);
  EXPECT_EQ(out[0].confidence, 1.0f);
  EXPECT_EQ(out[0].detail, (json{{"flat_ratio", 1.0}, {"mean_luma", 128.0}, {"edge_energy", 0.0}}));
  // An occluded view does not become the baseline, so it is still unset.
  EXPECT_FALSE(detector.edge_baseline_for_tests());

  // A repeat is not judged by its statistics: the output is inactive although the view is as flat
  // as before.
  out = detector.process(&grey, since_t0(1));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].active);
  EXPECT_FALSE(out[0].confidence);
  EXPECT_EQ(out[0].detail, (json{{"reason", "frozen_frame"}}));

  out = detector.process(nullptr, since_t0(2));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].event_code, "camera_occlusion");
  EXPECT_FALSE(out[0].active);
  EXPECT_FALSE(out[0].confidence);
  EXPECT_TRUE(out[0].detail.is_null());
}

TEST(CameraOcclusion, BaselineFollowsTexturedViewsOnly) {
  CameraOcclusionDetector detector;
  detector.configure(camera_occlusion_manifest().default_params);

  // Texture: mean luma 120, edge energy 40, so the normalised edge energy is 1/3.
  const DetectorFrame scene = checkerboard(64, 48, 100, 140);
  auto out = detector.process(&scene, since_t0(0));
  EXPECT_FALSE(out[0].active);
  EXPECT_EQ(out[0].confidence, 0.0f);
  ASSERT_TRUE(detector.edge_baseline_for_tests());
  EXPECT_DOUBLE_EQ(*detector.edge_baseline_for_tests(), 1.0 / 3.0);

  // A flat view: occluded, the baseline stays.
  const DetectorFrame covered = uniform(64, 48, 120);
  out = detector.process(&covered, since_t0(1));
  EXPECT_TRUE(out[0].active);
  EXPECT_DOUBLE_EQ(*detector.edge_baseline_for_tests(), 1.0 / 3.0);

  // Three quarters of the cells flat, but the rest keeps more than 35 % of the usual texture:
  // edge energy 63.75 over a mean luma of 127.875.
  const DetectorFrame patched = frame_by_grey(64, 48, [](std::uint32_t c, std::uint32_t r) -> std::uint8_t {
    // Rows 0 to 35 fill 9 of the 12 cell bands, so 0.75 of the cells are flat, above the default
    // threshold of 0.7. The texture in the last 3 bands decides: 63.75 / 127.875 is about 0.499,
    // well over 35 % of 1/3, about 0.117.
    if (r < 36) return 128;
    return (c + r) % 2 == 0 ? 0 : 255;
  });
  out = detector.process(&patched, since_t0(2));
  EXPECT_FALSE(out[0].active);
  EXPECT_EQ(out[0].confidence, 0.75f);
  const double e = 63.75 / 127.875;
  // The baseline moves 5 % of the way to the new value, from 0.333 to about 0.342.
  EXPECT_DOUBLE_EQ(*detector.edge_baseline_for_tests(), 0.95 / 3.0 + 0.05 * e);

  // A frame that changes the fingerprint but is still flat stays occluded.
  const DetectorFrame covered_again = uniform(64, 48, 200);
  out = detector.process(&covered_again, since_t0(3));
  EXPECT_TRUE(out[0].active);
  EXPECT_DOUBLE_EQ(*detector.edge_baseline_for_tests(), 0.95 / 3.0 + 0.05 * e);
}

TEST(CameraOcclusion, TinyAndShortFramesAreFlat) {
  CameraOcclusionDetector detector;
  detector.configure(camera_occlusion_manifest().default_params);
  const DetectorFrame pixel = uniform(1, 1, 10);
  auto out = detector.process(&pixel, since_t0(0));
  EXPECT_TRUE(out[0].active);
  EXPECT_EQ(out[0].detail, (json{{"flat_ratio", 1.0}, {"mean_luma", 10.0}, {"edge_energy", 0.0}}));

  DetectorFrame short_rgb = uniform(1920, 1080, 90);
  // Far fewer bytes than 1920 x 1080 x 3, so the frame gets the fixed statistics with a mean of 0,
  // not 90.
  short_rgb.rgb.resize(5);
  // The same detector goes on, so this frame's bytes have to give another fingerprint than the
  // pixel's, or it would be answered as frozen.
  out = detector.process(&short_rgb, since_t0(1));
  EXPECT_TRUE(out[0].active);
  EXPECT_EQ(out[0].detail, (json{{"flat_ratio", 1.0}, {"mean_luma", 0.0}, {"edge_energy", 0.0}}));
}
