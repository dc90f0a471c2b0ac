/*
 * Checks the dock door detector and the brightness grid beneath it on synthetic frames whose
 * expected values can be worked out by hand. door_block_brightness reduces a region of the frame
 * to 6 rows of 8 mean luma values. DockDoorDetector is configured with a region, a 48-number
 * baseline and two scores, then turns the gap between grid and baseline into a score from 0 to 1.
 * That score opens or closes the door with hysteresis, so the open state lives on between process
 * calls and has to survive frames that cannot be evaluated.
 */
#include "core/vision/detectors/vision_detectors_ops.hpp"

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

const WallTime kNow{std::chrono::seconds{1'700'000'000}};

// The callback takes column, then row, while the loops run row by row to give the row-major layout
// of rgb. Writing v to all three channels makes the pixel's luma equal to v, which the expected
// values rely on.
DetectorFrame frame_of(std::uint32_t w, std::uint32_t h,
                       const std::function<std::uint8_t(std::uint32_t, std::uint32_t)>& grey) {
  DetectorFrame f;
  f.width = w;
  f.height = h;
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t c = 0; c < w; ++c) {
      const std::uint8_t v = grey(c, r);
      f.rgb.insert(f.rgb.end(), {v, v, v});
    }
  }
  return f;
}

DetectorFrame uniform(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  return frame_of(w, h, [v](std::uint32_t, std::uint32_t) { return v; });
}

// Against a uniform frame a flat baseline gives every block the same difference, so the score is
// that difference divided by 255.
json baseline_of(double value) { return json(std::vector<double>(kDoorBlocks, value)); }

// Parameters with the whole frame as the door region and a flat baseline.
json door_params(double baseline, json extra = json::object()) {
  json p{{"door_ref", "DOCK-02"},
         {"roi", {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}}},
         {"baseline_blocks", baseline_of(baseline)}};
  // Keys in extra replace the defaults above, which is how a test swaps in its own baseline or
  // scores.
  p.update(extra);
  return p;
}

DetectorOutput one(const std::vector<DetectorOutput>& outputs) {
  // A function that returns a value cannot use ASSERT, so a wrong count is recorded here and an
  // empty result yields a default output instead of an invalid read.
  EXPECT_EQ(outputs.size(), 1u);
  return outputs.empty() ? DetectorOutput{} : outputs[0];
}

}  // namespace

TEST(DockDoor, ScoresAreClampedAndCloseStaysBelowOpen) {
  struct Case {
    const char* params;
    double open;
    double close;
  };
  // The open score defaults to 0.18 and is clamped to 0.05 to 0.6; the close score defaults to 0.1
  // and is at least 0.02. A close score that is not below the open one becomes half of it: open
  // 0.01 is raised to 0.05, the default 0.1 is then too high, and close ends at 0.025. Values that
  // are not numbers count as absent.
  const std::vector<Case> cases = {
      {R"({})", 0.18, 0.1},
      {R"({"open_score":0.01})", 0.05, 0.025},
      {R"({"open_score":0.9})", 0.6, 0.1},
      {R"({"open_score":0.2,"close_score":0.3})", 0.2, 0.1},
      {R"({"open_score":0.18,"close_score":0.18})", 0.18, 0.09},
      {R"({"open_score":0.3,"close_score":0.01})", 0.3, 0.02},
      {R"({"open_score":0.3,"close_score":0.9})", 0.3, 0.15},
      {R"({"open_score":"0.3","close_score":true})", 0.18, 0.1},
      {R"({"open_score":1,"close_score":0})", 0.6, 0.02},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    DockDoorDetector door;
    door.configure(params(c.params));
    // Exact comparison works for the halved scores too, because halving a double only changes its
    // exponent.
    EXPECT_EQ(door.open_score_for_tests(), c.open);
    EXPECT_EQ(door.close_score_for_tests(), c.close);
  }
}

TEST(DockDoor, BaselineNeedsExactlyFortyEightNumbers) {
  struct Case {
    const char* name;
    json blocks;
    bool accepted;
  };
  // 48 tens with a string, a null and a nested array mixed in. Only numbers at the top level
  // count; if the nested 1 and 2 were counted as well, there would be 50 and the baseline would be
  // refused.
  json mixed = baseline_of(10.0);
  mixed.insert(mixed.begin() + 3, "x");
  mixed.push_back(nullptr);
  mixed.push_back(json::array({1, 2}));
  // A count other than 48 is refused as a whole: nothing is padded or cut to fit.
  const std::vector<Case> cases = {
      {"47 numbers", json(std::vector<double>(47, 10.0)), false},
      {"49 numbers", json(std::vector<double>(49, 10.0)), false},
      {"48 numbers among other elements", mixed, true},
      {"48 integers", json(std::vector<int>(48, 10)), true},
      {"not an array", json{{"a", 1}}, false},
  };
  const DetectorFrame frame = uniform(16, 12, 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DockDoorDetector door;
    // The case's blocks replace the flat 0.0 baseline that door_params puts in.
    door.configure(door_params(0.0, {{"baseline_blocks", c.blocks}}));
    EXPECT_EQ(door.baseline().has_value(), c.accepted);
    const auto out = one(door.process(&frame, kNow));
    if (c.accepted) {
      EXPECT_EQ(out.detail, (json{{"door_state", "closed"}, {"score", 0.0}}));
    } else {
      EXPECT_EQ(out.detail, (json{{"door_state", "unknown"}, {"reason", "baseline_missing"}}));
    }
  }
}

TEST(DockDoor, HysteresisBetweenOpenAndCloseScores) {
  // Frame grey 100; a baseline 100 + d gives the score d / 255 exactly as the literal when d / 255 is
  // the literal's value (0.2 = 51 / 255, 0.1 = 25.5 / 255).
  const DetectorFrame frame = uniform(16, 12, 100);
  const json scores = {{"open_score", 0.2}, {"close_score", 0.1}};
  struct Step {
    double baseline;
    bool open;
    double score;
  };
  // With open at 0.2 and close at 0.1, both limits are inclusive. In the second run 51 / 255 = 0.2
  // opens, 38.25 / 255 = 0.15 keeps the door open, 25.5 / 255 = 0.1 closes it, and the same 0.15
  // now leaves it closed. The baseline 355 lies beyond any pixel value and gives 255 / 255 = 1.0.
  const std::vector<std::pair<const char*, std::vector<Step>>> runs = {
      {"between after a fresh start is closed", {{138.25, false, 0.15}}},
      {"equal to open opens, between holds, equal to close closes",
       {{151, true, 0.2}, {138.25, true, 0.15}, {125.5, false, 0.1}, {138.25, false, 0.15}}},
      {"far above opens, far below closes", {{355, true, 1.0}, {100, false, 0.0}}},
  };
  for (const auto& [name, steps] : runs) {
    SCOPED_TRACE(name);
    DockDoorDetector door;
    door.configure(door_params(0.0, scores));
    for (const auto& step : steps) {
      SCOPED_TRACE(step.baseline);
      // A new baseline means a new instance in the runtime; here the state is carried over on purpose.
      DockDoorDetector next = door;
      next.configure(door_params(step.baseline, scores));
      const auto out = one(next.process(&frame, kNow));
      EXPECT_EQ(out.active, step.open);
      // The confidence is the score narrowed to float, while the detail keeps it as a double,
      // hence the two forms of the expected value.
      EXPECT_EQ(out.confidence, static_cast<float>(step.score));
      EXPECT_EQ(out.detail, (json{{"door_state", step.open ? "open" : "closed"}, {"score", step.score}}));
      // Copies the open flag back for the next step. Without this each step would begin with a
      // closed door and the "between holds" step would fail.
      door = next;
    }
  }
}

TEST(DockDoor, GreyRegionAgainstBaseline) {
  DockDoorDetector door;
  door.configure(door_params(128.0));
  const DetectorFrame same = uniform(32, 24, 128);
  auto out = one(door.process(&same, kNow));
  EXPECT_FALSE(out.active);
  EXPECT_EQ(out.confidence, 0.0f);
  EXPECT_EQ(out.detail, (json{{"door_state", "closed"}, {"score", 0.0}}));

  // The other extreme: each block differs by 255, so the score is 255 / 255 = 1.0.
  DockDoorDetector dark;
  dark.configure(door_params(255.0));
  const DetectorFrame black = uniform(32, 24, 0);
  out = one(dark.process(&black, kNow));
  EXPECT_TRUE(out.active);
  EXPECT_EQ(out.confidence, 1.0f);
  EXPECT_EQ(out.detail, (json{{"door_state", "open"}, {"score", 1.0}}));
}

TEST(DockDoor, ReasonsInOrderAndTheDoorRefOnEveryOutput) {
  const DetectorFrame frame = uniform(16, 12, 40);
  DetectorFrame empty;
  DetectorFrame short_rgb = uniform(16, 12, 40);
  // Leaves 575 of the 576 bytes that 16 x 12 pixels need.
  short_rgb.rgb.pop_back();
  struct Case {
    const char* name;
    json params;
    const DetectorFrame* frame;
    const char* reason;  // null: evaluated
  };
  const json roi = {{"x", 0.1}, {"y", 0.1}, {"w", 0.5}, {"h", 0.5}};
  const json blocks = baseline_of(40.0);
  // The checks run in a fixed order: frame, region, baseline, and the first failure is the one
  // reported. A frame with no size or too few bytes counts as no frame, and a region with zero
  // width or a start past the right edge counts as no region.
  const std::vector<Case> cases = {
      {"nothing configured, no frame", json::object(), nullptr, "no_frame"},
      {"everything configured, no frame", {{"roi", roi}, {"baseline_blocks", blocks}}, nullptr, "no_frame"},
      {"neither region nor baseline", json::object(), &frame, "roi_missing"},
      {"baseline without region", {{"baseline_blocks", blocks}}, &frame, "roi_missing"},
      {"region without baseline", {{"roi", roi}}, &frame, "baseline_missing"},
      {"w 0 is no region",
       {{"roi", {{"x", 0.1}, {"y", 0}, {"w", 0}, {"h", 1}}}, {"baseline_blocks", blocks}},
       &frame,
       "roi_missing"},
      {"x 1.2 is no region",
       {{"roi", {{"x", 1.2}, {"y", 0}, {"w", 0.5}, {"h", 1}}}, {"baseline_blocks", blocks}},
       &frame,
       "roi_missing"},
      {"a 0 x 0 frame", {{"roi", roi}, {"baseline_blocks", blocks}}, &empty, "no_frame"},
      {"rgb one byte short", {{"roi", roi}, {"baseline_blocks", blocks}}, &short_rgb, "no_frame"},
      {"evaluated", {{"roi", roi}, {"baseline_blocks", blocks}}, &frame, nullptr},
  };
  for (const char* ref : {"DOCK-02", ""}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " / door_ref '" + ref + "'");
      json p = c.params;
      p["door_ref"] = ref;
      DockDoorDetector door;
      door.configure(p);
      const auto out = one(door.process(c.frame, kNow));
      EXPECT_EQ(out.event_code, "dock_door_open");
      EXPECT_EQ(out.subject, ref);
      EXPECT_FALSE(out.active);
      if (c.reason != nullptr) {
        // Not evaluated means no confidence, which differs from the 0.0 of a closed door.
        EXPECT_FALSE(out.confidence);
        EXPECT_EQ(out.detail, (json{{"door_state", "unknown"}, {"reason", c.reason}}));
      } else {
        EXPECT_EQ(out.detail, (json{{"door_state", "closed"}, {"score", 0.0}}));
      }
    }
  }
}

TEST(DockDoor, FramesThatAreNotEvaluatedKeepTheDoorState) {
  DockDoorDetector door;
  door.configure(door_params(255.0));
  const DetectorFrame black = uniform(16, 12, 0);
  EXPECT_TRUE(one(door.process(&black, kNow)).active);
  EXPECT_FALSE(one(door.process(nullptr, kNow)).active);
  // The output for a missing frame is inactive, yet the stored state stays open. If it were reset,
  // one lost frame would close the door, and a score between the two limits could not bring it
  // back.
  EXPECT_TRUE(door.open());
  DetectorFrame empty;
  EXPECT_FALSE(one(door.process(&empty, kNow)).active);
  EXPECT_TRUE(door.open());
  // Another configure leaves the state alone too.
  door.configure(door_params(255.0));
  EXPECT_TRUE(door.open());
}

TEST(DockDoor, ConfigureReadsTheRegionAndDoorRef) {
  DockDoorDetector door;
  door.configure(params(R"({"door_ref":"D1","roi":{"x":0.9,"y":0,"w":0.5,"h":1}})"));
  EXPECT_EQ(door.door_ref(), "D1");
  ASSERT_TRUE(door.roi());
  EXPECT_EQ(door.roi()->x, 0.9);
  // 0.9 + 0.5 runs past the frame, so the width is cut to what remains. The expected value is
  // written as a subtraction because in doubles 1.0 - 0.9 is not exactly 0.1.
  EXPECT_EQ(door.roi()->w, 1.0 - 0.9);
  EXPECT_EQ(door.roi()->h, 1.0);
  // A second configure keeps nothing of the first: a door_ref that is not a string becomes empty,
  // and the zero-width region removes the old one.
  door.configure(params(R"({"door_ref":7,"roi":{"x":0.9,"y":0,"w":0,"h":1}})"));
  EXPECT_EQ(door.door_ref(), "");
  EXPECT_FALSE(door.roi());
}

TEST(DoorBlockBrightness, FiveByThreeRegionRepeatsOnePixelBands) {
  // Grey 10 r + c. The region: columns 2..6 (x 2/16, w 5/16) and rows 1..3 (y 1/8, h 3/8).
  const DetectorFrame frame = frame_of(16, 8, [](std::uint32_t c, std::uint32_t r) { return 10 * r + c; });
  // The 8 x 6 grid is finer than the 5 x 3 pixel region, so pixels are used more than once. Column
  // band k starts at 2 + floor(5k / 8): band 4 reads column 4, and in row 1 that pixel is 10 + 4 =
  // 14.
  const auto blocks = door_block_brightness(frame, RegionXywh{0.125, 0.125, 0.3125, 0.375});
  ASSERT_TRUE(blocks);
  // Row bands: rows 1 1 2 2 3 3; column bands: columns 2 2 3 3 4 5 5 6.
  const DoorBlocks expected = {
      12, 12, 13, 13, 14, 15, 15, 16,  //
      12, 12, 13, 13, 14, 15, 15, 16,  //
      22, 22, 23, 23, 24, 25, 25, 26,  //
      22, 22, 23, 23, 24, 25, 25, 26,  //
      32, 32, 33, 33, 34, 35, 35, 36,  //
      32, 32, 33, 33, 34, 35, 35, 36,  //
  };
  EXPECT_EQ(*blocks, expected);
}

TEST(DoorBlockBrightness, RegionOnTheRightBorderReadsTheLastColumn) {
  const DetectorFrame frame = frame_of(16, 8, [](std::uint32_t c, std::uint32_t r) { return 10 * r + c; });
  const auto region = xywh_to_box(params(R"({"x":1,"y":0.125,"w":0.5,"h":0.375})"));
  ASSERT_TRUE(region);
  // A region starting exactly at 1 is accepted with its width cut to 0, unlike one configured with
  // width 0, which is refused. The grid must then still read one column, the last.
  EXPECT_EQ(region->w, 0.0);
  const auto blocks = door_block_brightness(frame, *region);
  ASSERT_TRUE(blocks);
  DoorBlocks expected{};
  const double rows[6] = {1, 1, 2, 2, 3, 3};
  for (int j = 0; j < 6; ++j) {
    // The grid is stored row by row, eight columns to a row. Column 15 adds 15 to ten times the
    // pixel row.
    for (int k = 0; k < 8; ++k) expected[8 * j + k] = 10 * rows[j] + 15;
  }
  EXPECT_EQ(*blocks, expected);

  // The bottom-right corner: the last pixel only.
  const auto corner = door_block_brightness(frame, RegionXywh{1.0, 1.0, 0.0, 0.0});
  ASSERT_TRUE(corner);
  // Row 7, column 15: 10 * 7 + 15 = 85.
  for (const double v : *corner) EXPECT_EQ(v, 85.0);
}

TEST(DoorBlockBrightness, BlocksAreMeansOfLuma) {
  // 16 x 12 over the whole frame: every block is 2 x 2 pixels.
  const DetectorFrame frame = frame_of(16, 12, [](std::uint32_t c, std::uint32_t r) { return 10 * r + c; });
  const auto blocks = door_block_brightness(frame, RegionXywh{0, 0, 1, 1});
  ASSERT_TRUE(blocks);
  for (int j = 0; j < 6; ++j) {
    // Block (j, k) averages rows 2j and 2j + 1 with columns 2k and 2k + 1. For j = 1, k = 2 the
    // pixels are 24, 25, 34 and 35, whose mean is 29.5 = 20 + 4 + 5.5.
    for (int k = 0; k < 8; ++k) EXPECT_EQ((*blocks)[8 * j + k], 20.0 * j + 2.0 * k + 5.5) << j << "," << k;
  }
  // Colour goes through the luma weights: pure red is 76.
  DetectorFrame red;
  red.width = 4;
  red.height = 2;
  for (int i = 0; i < 8; ++i) red.rgb.insert(red.rgb.end(), {255, 0, 0});
  const auto red_blocks = door_block_brightness(red, RegionXywh{0, 0, 1, 1});
  ASSERT_TRUE(red_blocks);
  // Exactly 76.0: the luma of a pixel is a whole number before averaging, while the means
  // themselves may be fractional, as above.
  for (const double v : *red_blocks) EXPECT_EQ(v, 76.0);
}

TEST(DoorBlockBrightness, NoPixelsNoBlocks) {
  DetectorFrame empty;
  EXPECT_FALSE(door_block_brightness(empty, RegionXywh{0, 0, 1, 1}));
  DetectorFrame wide = uniform(4, 1, 9);
  // The 12 bytes of the 4 x 1 picture stay, so a test of the buffer's length alone would pass; the
  // zero height has to be caught by itself.
  wide.height = 0;
  EXPECT_FALSE(door_block_brightness(wide, RegionXywh{0, 0, 1, 1}));
  DetectorFrame short_rgb = uniform(4, 4, 9);
  // 47 bytes where 48 are needed.
  short_rgb.rgb.resize(4 * 4 * 3 - 1);
  EXPECT_FALSE(door_block_brightness(short_rgb, RegionXywh{0, 0, 1, 1}));
  // Huge sizes with a few bytes: no product overflows into a pass.
  DetectorFrame huge;
  huge.width = 0xFFFFFFFFu;
  huge.height = 0xFFFFFFFFu;
  // In 32-bit arithmetic width times height would wrap to 1 and the byte count to 3, which these
  // 30 bytes would satisfy.
  huge.rgb.resize(30, 0);
  EXPECT_FALSE(door_block_brightness(huge, RegionXywh{0, 0, 1, 1}));
}
