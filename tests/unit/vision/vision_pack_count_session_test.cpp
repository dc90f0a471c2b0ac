// The piece counting session on scripted tracks and whole-second times. Zones: the carton in the
// upper left quarter, packing materials in the upper right, the bench in the lower half; a
// track's position is the bottom centre of its box.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/vision/detectors/vision_detectors_pack_count.hpp"

namespace {

using namespace corvane::vision;

// Plays scripted frames into a counting session and checks the in and out events, the reasons that
// cast doubt on the count, and the final conclusion. A frame is one count_step call with its
// tracks and a time. The session remembers every track's zone and timers between calls, so the
// steps of a test depend on one another and their times rise. A piece is counted once it has
// stayed across the carton's border for the dwell time, or when it vanishes while that timer runs.
const Polygon kBox = {{0, 0}, {0.5f, 0}, {0.5f, 0.5f}, {0, 0.5f}};
const Polygon kConsumables = {{0.5f, 0}, {1, 0}, {1, 0.5f}, {0.5f, 0.5f}};
const Polygon kTable = {{0, 0.5f}, {1, 0.5f}, {1, 1}, {0, 1}};

// Group and label get the same text; fields not set here keep their defaults.
Track piece(std::uint64_t id, Box box, const char* label = "bottle", float score = 0.7f) {
  Track t;
  t.group = label;
  t.label = label;
  t.track_id = id;
  t.box = box;
  t.score = score;
  return t;
}
// A 0.1 square whose bottom centre is at (x, y).
Track piece_at(std::uint64_t id, float x, float y) { return piece(id, {x - 0.05f, y - 0.1f, x + 0.05f, y}); }
// The point (0.25, 0.8) lies in the lower half, (0.25, 0.3) in the carton and (0.75, 0.3) among
// the packing materials, all well away from a zone edge.
Track on_table(std::uint64_t id) { return piece_at(id, 0.25f, 0.8f); }
Track in_box(std::uint64_t id) { return piece_at(id, 0.25f, 0.3f); }
Track in_consumables(std::uint64_t id) { return piece_at(id, 0.75f, 0.3f); }

// Lists reasons in the order recorded and keeps repeats, unlike the codes of conclusion().
std::vector<std::string> codes(const PackCountSession& s) {
  std::vector<std::string> out;
  for (const auto& r : s.reasons()) out.emplace_back(r.code);
  return out;
}
// Each event leaves a space behind it, so expected strings such as "in1 in2 " end with one.
std::string moves(const std::vector<PieceCountEvent>& events) {
  std::string out;
  for (const auto& e : events) out += std::string(e.direction) + std::to_string(e.track_id) + " ";
  return out;
}

TEST(PackCountSession, ZonesInTheirOrder) {
  // The arguments are box, table, consumables, dwell, which is not the order in which zones are
  // looked up. All three zones are polygons, so a swap would still compile.
  PackCountSession s(kBox, kTable, kConsumables, 1.0);
  EXPECT_EQ(s.zone_of_point(0.25f, 0.3f), PackZone::Box);
  EXPECT_EQ(s.zone_of_point(0.75f, 0.3f), PackZone::Consumables);
  EXPECT_EQ(s.zone_of_point(0.5f, 0.8f), PackZone::Table);
  EXPECT_EQ(s.zone_of_point(1.5f, 0.3f), PackZone::Outside);
  // Overlapping zones: box first, then consumables, then table.
  const Polygon whole = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  EXPECT_EQ(PackCountSession(kBox, whole, whole, 1).zone_of_point(0.25f, 0.3f), PackZone::Box);
  // The point is outside the carton and inside both other zones, so it shows that packing
  // materials go before the bench.
  EXPECT_EQ(PackCountSession(kBox, whole, whole, 1).zone_of_point(0.25f, 0.8f), PackZone::Consumables);
  // A degenerate carton leaves its tracks to the next zone.
  const Polygon dot = {{0.25f, 0.3f}, {0.25f, 0.3f}, {0.25f, 0.3f}};
  // The table covers the whole picture here, so a piece at the carton's usual place counts as
  // resting on the bench. Moving there is no entry, and the steps below give neither event nor
  // reason.
  PackCountSession degenerate(dot, whole, kConsumables, 1);
  EXPECT_EQ(degenerate.zone_of_point(0.25f, 0.3f), PackZone::Table);
  degenerate.count_step({on_table(1)}, 100);
  EXPECT_TRUE(degenerate.count_step({in_box(1)}, 101).empty());
  EXPECT_TRUE(degenerate.count_step({in_box(1)}, 105).empty());
  EXPECT_TRUE(degenerate.reasons().empty());
  // A concave zone by the even-odd rule.
  const Polygon u = {{0, 0}, {0.3f, 0}, {0.3f, 0.3f}, {0.6f, 0.3f}, {0.6f, 0}, {0.9f, 0}, {0.9f, 1}, {0, 1}};
  // A ray to the right from x = 0.1 crosses the edges at 0.3, 0.6 and 0.9, an odd number, so the
  // point is inside. From x = 0.45 it crosses two, so the notch is outside.
  EXPECT_TRUE(polygon_contains(u, 0.1f, 0.1f));
  EXPECT_FALSE(polygon_contains(u, 0.45f, 0.1f));
  // Two corners enclose no area and contain nothing, not even a point on the line between them.
  EXPECT_FALSE(polygon_contains({{0, 0}, {1, 0}}, 0.5f, 0.0f));
  // A dwell of 0 is raised to 0.1 s, so an entry still needs a later frame to be confirmed.
  EXPECT_EQ(PackCountSession(kBox, kTable, kConsumables, 0.0).dwell_s(), 0.1);
}

TEST(PackCountSession, DwellDecidesTheFrameOfAnIn) {
  struct Case {
    double dwell;
    double counted_at;
  };
  // The timer starts at 100, the first frame in the box. A dwell of 1.0 is met exactly at 101, 1.5
  // has to wait for 102, and 0.1 is met at 101 because no time has passed in the starting frame.
  for (const Case c : {Case{1.0, 101}, Case{1.5, 102}, Case{0.1, 101}}) {
    SCOPED_TRACE(c.dwell);
    PackCountSession s(kBox, kTable, kConsumables, c.dwell);
    // Seeing the piece on the bench first makes this an observed entry. Without it the piece would
    // be excluded and not counted.
    EXPECT_TRUE(s.count_step({on_table(4)}, 99).empty());
    for (double t = 100; t <= 103; ++t) {
      const auto events = s.count_step({in_box(4)}, t);
      if (t == c.counted_at) {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].direction, "in");
        EXPECT_EQ(events[0].at_s, t);
        EXPECT_EQ(events[0].class_name, "bottle");
        EXPECT_EQ(events[0].origin_zone, PackZone::Table);
        EXPECT_EQ(events[0].bbox, in_box(4).box);
        EXPECT_EQ(events[0].confidence, 0.7f);
      } else {
        // The frames after the count must stay silent too: a piece resting in the box is counted
        // once.
        EXPECT_TRUE(events.empty()) << t;
      }
    }
    EXPECT_EQ(s.count_in(), 1u);
    EXPECT_TRUE(s.reasons().empty());
  }
}

TEST(PackCountSession, PiecesFirstSeenInTheBox) {
  PackCountSession s(kBox, kTable, kConsumables, 1.0);
  // Track 1 is in the box in the very first frame, so it may have been left there earlier. Track 3
  // appears in the box at 102, when the session is already running, and gets a different reason.
  s.count_step({in_box(1), on_table(2)}, 100);
  s.count_step({in_box(1), on_table(2)}, 101);
  s.count_step({in_box(1), on_table(2), piece_at(3, 0.1f, 0.4f)}, 102);
  // Long stays neither count these tracks in nor repeat their reasons.
  for (double t = 103; t < 110; ++t) s.count_step({in_box(1), piece_at(3, 0.1f, 0.4f)}, t);
  EXPECT_EQ(s.count_in(), 0u);
  EXPECT_EQ(codes(s), (std::vector<std::string>{"residual_suspected", "entry_unobserved"}));
  EXPECT_EQ(s.reasons()[0].detail, "track 1 already inside box zone at session start");
  EXPECT_EQ(s.reasons()[0].at_s, 100);
  EXPECT_EQ(s.reasons()[1].detail, "track 3 first observed inside box zone");
  EXPECT_EQ(s.reasons()[1].at_s, 102);
  EXPECT_TRUE(s.records().at(1).excluded);
}

TEST(PackCountSession, BunchedEntries) {
  // Equal boxes side by side: IoU = (w - d) / (w + d), exactly 2/40 here.
  const float w = 21.0f / 512, d = 19.0f / 512;
  // Slightly further apart: (21 - 19.04) / (21 + 19.04) = 0.04895, just under the limit.
  const float e = 19.04f / 512;
  const Box a = {0.125f, 0.0625f, 0.125f + w, 0.3125f};
  const Box at_threshold = {0.125f + d, 0.0625f, 0.125f + d + w, 0.3125f};
  const Box below = {0.125f + e, 0.0625f, 0.125f + e + w, 0.3125f};
  // Checks the geometry first, so that a failure further down points to the session and not to
  // these boxes.
  ASSERT_EQ(box_overlap(a, at_threshold), 0.05f);
  ASSERT_GT(box_overlap(a, below), 0.0489f);
  ASSERT_LT(box_overlap(a, below), 0.0491f);

  PackCountSession bunched(kBox, kTable, kConsumables, 1.0);
  bunched.count_step({on_table(1), on_table(2)}, 100);
  // An overlap equal to the limit already counts as bunched. Both tracks are excluded, each with
  // its own reason, and waiting longer does not bring them back.
  for (double t = 101; t <= 104; ++t) EXPECT_TRUE(bunched.count_step({piece(1, a), piece(2, at_threshold)}, t).empty());
  EXPECT_EQ(codes(bunched), (std::vector<std::string>{"bunch_ambiguous", "bunch_ambiguous"}));
  EXPECT_EQ(bunched.reasons()[1].detail, "track 2 entered box bunched with another track");
  EXPECT_TRUE(bunched.records().at(1).excluded);
  EXPECT_EQ(bunched.count_in(), 0u);

  PackCountSession apart(kBox, kTable, kConsumables, 1.0);
  apart.count_step({on_table(1), on_table(2)}, 100);
  apart.count_step({piece(1, a), piece(2, below)}, 101);
  EXPECT_EQ(moves(apart.count_step({piece(1, a), piece(2, below)}, 102)), "in1 in2 ");
  EXPECT_TRUE(apart.reasons().empty());

  // A piece carried in from the packing materials is never counted but still bunches its neighbour.
  PackCountSession carried(kBox, kTable, kConsumables, 1.0);
  carried.count_step({in_consumables(1), on_table(2)}, 100);
  // Track 1 stays well past the dwell without an event and without a reason, so its origin alone
  // keeps it out of the count.
  for (double t = 101; t <= 104; ++t) carried.count_step({piece(1, a), on_table(2)}, t);
  EXPECT_EQ(carried.count_in(), 0u);
  EXPECT_TRUE(carried.reasons().empty());
  carried.count_step({piece(1, a), piece(2, at_threshold)}, 105);
  carried.count_step({piece(1, a), piece(2, at_threshold)}, 106);
  EXPECT_EQ(carried.count_in(), 0u);
  // One reason, for track 2: the piece from the packing materials gets none, though it caused the
  // overlap.
  EXPECT_EQ(codes(carried), (std::vector<std::string>{"bunch_ambiguous"}));
  EXPECT_EQ(carried.reasons()[0].detail, "track 2 entered box bunched with another track");
}

TEST(PackCountSession, OutsAndVanishing) {
  PackCountSession s(kBox, kTable, kConsumables, 2.0);
  s.count_step({on_table(1)}, 100);
  s.count_step({in_box(1)}, 101);
  EXPECT_EQ(moves(s.count_step({in_box(1)}, 103)), "in1 ");
  s.count_step({on_table(1)}, 104);
  // Coming back cancels the leaving timer that started at 104. Had it gone on running, the 2 s
  // would be over at 106 and the next step would report an out.
  s.count_step({in_box(1)}, 105);  // back before the dwell
  EXPECT_TRUE(s.count_step({on_table(1)}, 106).empty());
  EXPECT_EQ(s.records().at(1).leave_since, 106.0);
  EXPECT_TRUE(s.count_step({on_table(1)}, 107).empty());
  // The timer restarted at 106, so 108 is the first frame that meets the dwell.
  const auto out = s.count_step({on_table(1)}, 108);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].direction, "out");
  EXPECT_EQ(out[0].origin_zone, PackZone::Box);
  EXPECT_EQ(out[0].bbox, on_table(1).box);

  // Vanishing while settling counts in at once with the last box; vanishing while leaving, out.
  s.count_step({on_table(2), on_table(3)}, 110);
  s.count_step({in_box(2), on_table(3)}, 111);
  // Only 1 s of the 2 s dwell has passed, but the piece was last seen in the box, so its entry is
  // counted when it disappears.
  const auto settled = s.count_step({on_table(3)}, 112);
  ASSERT_EQ(moves(settled), "in2 ");
  EXPECT_EQ(settled[0].bbox, in_box(2).box);
  EXPECT_EQ(settled[0].origin_zone, PackZone::Table);
  s.count_step({in_box(3)}, 113);
  EXPECT_EQ(moves(s.count_step({in_box(3)}, 115)), "in3 ");
  s.count_step({on_table(3)}, 116);
  // The same rule the other way round: track 3 had been out of the box for 1 s when it vanished.
  EXPECT_EQ(moves(s.count_step({}, 117)), "out3 ");
  // Vanished records in ascending id order, after the events of the frame's tracks.
  s.count_step({on_table(9), on_table(5), on_table(6)}, 120);
  s.count_step({in_box(9), piece_at(5, 0.1f, 0.2f), piece_at(6, 0.4f, 0.45f)}, 121);
  EXPECT_EQ(moves(s.count_step({}, 122)), "in5 in6 in9 ");
  // Tracks 1, 2, 3, 5, 6 and 9 went in, 1 and 3 came out, which leaves a net of 4.
  EXPECT_EQ(s.count_in(), 6u);
  EXPECT_EQ(s.count_out(), 2u);
  EXPECT_TRUE(s.reasons().empty());
  const auto c = s.conclusion();
  EXPECT_TRUE(c.counted);
  EXPECT_EQ(c.net, 4);
}

TEST(PackCountSession, LongEmptyRuns) {
  PackCountSession s(kBox, kTable, kConsumables, 1.0);
  s.count_step({on_table(1), on_table(2)}, 100);
  // The empty run starts at 101 and reaches 10 s at 111, where the reason is recorded. The frames
  // up to 115 belong to the same run and add nothing.
  for (double t = 101; t <= 115; ++t) s.count_step({}, t);
  EXPECT_EQ(codes(s), (std::vector<std::string>{"occluded_span"}));
  EXPECT_EQ(s.reasons()[0].at_s, 111);
  EXPECT_EQ(s.reasons()[0].detail, "tracks vanished mid-action around the box for a long span");

  PackCountSession back(kBox, kTable, kConsumables, 1.0);
  back.count_step({on_table(1), on_table(2)}, 100);
  for (double t = 101; t <= 109; ++t) back.count_step({}, t);
  // One frame with tracks ends the run, so the next one starts at 111. It is 9 s old at 120 and
  // reaches 10 s at 121.
  back.count_step({on_table(3), on_table(4)}, 110);  // 9 s after the run began
  for (double t = 111; t <= 120; ++t) back.count_step({}, t);
  EXPECT_TRUE(back.reasons().empty());
  back.count_step({}, 121);
  EXPECT_EQ(codes(back), (std::vector<std::string>{"occluded_span"}));

  // One piece resting on the bench before the run: not suspicious.
  PackCountSession calm(kBox, kTable, kConsumables, 1.0);
  // Two pieces on the bench before the run were enough for the reason above; a single one is not,
  // even after 29 s.
  calm.count_step({on_table(1)}, 100);
  for (double t = 101; t <= 130; ++t) calm.count_step({}, t);
  EXPECT_TRUE(calm.reasons().empty());
  // A piece last seen in the box, neither counted nor excluded, is.
  PackCountSession settling(kBox, kTable, kConsumables, 5.0);
  // Coming from the packing materials, this piece is not counted in when it vanishes, so it stays
  // open and makes the empty run suspicious.
  settling.count_step({in_consumables(1)}, 100);
  settling.count_step({in_box(1)}, 101);
  for (double t = 102; t <= 112; ++t) settling.count_step({}, t);
  EXPECT_EQ(codes(settling), (std::vector<std::string>{"occluded_span"}));
}

TEST(PackCountSession, UnusablePictureAndForgetting) {
  PackCountSession s(kBox, kTable, kConsumables, 2.0);
  s.count_step({on_table(1), on_table(2)}, 100);
  s.count_step({in_box(1), on_table(2)}, 101);
  // The bad picture stops the entry timer that began at 101, as the empty enter_since below shows.
  s.set_image_quality(false, 102);
  s.set_image_quality(false, 103);  // no change: nothing recorded
  EXPECT_EQ(codes(s), (std::vector<std::string>{"image_quality"}));
  EXPECT_EQ(s.reasons()[0].detail, "image quality abnormal; counting paused");
  EXPECT_EQ(s.reasons()[0].at_s, 102);
  EXPECT_FALSE(s.records().at(1).enter_since.has_value());
  // While the picture is bad, frames are not evaluated. Otherwise this stretch would count track 1
  // in as vanished, report a long empty run and forget track 2.
  for (double t = 103; t <= 400; t += 10) EXPECT_TRUE(s.count_step({}, t).empty());
  EXPECT_EQ(s.records().size(), 2u);  // nothing forgotten, no empty run, no vanished in
  EXPECT_EQ(s.count_in(), 0u);
  s.set_image_quality(true, 401);
  EXPECT_EQ(s.reasons().size(), 1u);
  // The dwell starts over at 402 and is met at 404. With the old start of 101 the piece would have
  // been counted in this frame.
  s.count_step({in_box(1), on_table(2)}, 402);  // fresh dwell timer
  EXPECT_EQ(s.count_in(), 0u);
  EXPECT_EQ(moves(s.count_step({in_box(1), on_table(2)}, 404)), "in1 ");

  // Not inside and not excluded: forgotten when last seen more than 120 s ago, then new again.
  s.count_step({in_box(1), on_table(2)}, 500);
  // Track 2 was last seen at 500. Exactly 120 s later it is still kept, and one second more drops
  // it.
  s.count_step({in_box(1)}, 500 + 120);
  EXPECT_TRUE(s.records().contains(2));
  s.count_step({in_box(1)}, 500 + 121);
  EXPECT_FALSE(s.records().contains(2));
  EXPECT_TRUE(s.records().contains(1));  // inside: kept
  const auto c = s.conclusion();
  // One piece was counted, but a single recorded reason is enough to make the conclusion
  // uncounted, even after the picture recovered.
  EXPECT_FALSE(c.counted);
  EXPECT_EQ(c.codes, (std::vector<std::string_view>{"image_quality"}));
}

TEST(PackCountSession, ConclusionListsEachCodeOnce) {
  PackCountSession s(kBox, kTable, kConsumables, 1.0);
  // A session without any frames or reasons is a valid count of zero.
  EXPECT_TRUE(s.conclusion().counted);
  EXPECT_EQ(s.conclusion().net, 0);
  s.push_reason("calibration_invalid", 5, "frame drift 50.0 above threshold 40 sustained");
  s.push_reason("image_quality", 6, "x");
  s.push_reason("calibration_invalid", 7, "again");
  EXPECT_EQ(s.reasons()[0].detail, "frame drift 50.0 above threshold 40 sustained");
  EXPECT_EQ(s.reasons()[0].at_s, 5);
  // The codes keep the order of their first appearance, and the second "calibration_invalid" is
  // folded into the first. The reasons themselves stay as they were pushed.
  EXPECT_EQ(s.conclusion().codes, (std::vector<std::string_view>{"calibration_invalid", "image_quality"}));
}

}  // namespace
