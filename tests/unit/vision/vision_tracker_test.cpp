/*
 * Tests tracking from the whole tracker down to its parts: scripted frames go through
 * BoxTracker::update, then the Kalman filter, the pair cost, the assignment solver and the
 * association step are checked on their own. A tracker test feeds detections with a timestamp and
 * compares both what update returns and what tracks() still holds, since tentative and lost tracks
 * show up only in the latter. The filter is compared with precomputed reference states, and the
 * solver with an exhaustive search. Frames depend on the ones before them, so the steps of one
 * tracker must run in order, and each script or direction gets a fresh tracker whose ids start at
 * 1.
 */
#include "core/vision/detectors/vision_tracker.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace corvane::vision;

namespace {

// Ordered comparisons with NaN are false and NaN does not equal itself, so a NaN result has to be
// checked with std::isnan or std::isfinite rather than EXPECT_EQ.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Corners are x1, y1, x2, y2 as fractions of the frame. This box has area 0.2 * 0.4 = 0.08; the
// two below are the same box moved right. By 0.1 they share 0.04 of a union of 0.12; by 0.15 they
// share 0.02 of 0.14. The match limit lies between these two overlaps.
constexpr Box kA = {0.2f, 0.2f, 0.4f, 0.6f};
constexpr Box kAThird = {0.3f, 0.2f, 0.5f, 0.6f};      // IoU 1/3 with kA
constexpr Box kASeventh = {0.35f, 0.2f, 0.55f, 0.6f};  // IoU 1/7 with kA

GroupedDetection person(const Box& box, float confidence) { return {"person", "person", box, confidence}; }
// The group stays fixed while the label varies, because matching goes by group: a truck seen as a
// car in the next frame is still the same track.
GroupedDetection vehicle(const char* label, const Box& box, float confidence) {
  return {"vehicle", label, box, confidence};
}

// Expected entry of update's return value. There is no state field, since a reported track has to
// be Tracked.
struct Reported {
  std::uint64_t id;
  std::string label;
  std::uint32_t hits;
};

// Expected entry of tracks() after a frame, which also covers tentative and lost tracks that
// update does not return.
struct Held {
  std::uint64_t id;
  TrackState state;
  std::uint32_t hits;
  std::uint32_t misses;
};

// One frame: the input, then what update must return, then what the tracker must hold afterwards.
// Both expected lists are compared by index, so their order matters; the scripts list ids in
// ascending order.
struct TrackerStep {
  std::vector<GroupedDetection> detections;
  std::vector<Reported> reported;
  std::vector<Held> held;
};

// A sequence of frames for one new tracker. The name appears in failure messages.
struct Script {
  std::string name;
  std::vector<TrackerStep> steps;
};

// Two frames of the same person box: track 1 confirmed with two hits.
std::vector<TrackerStep> confirmed_person() {
  // The first frame reports nothing because the track is still tentative; the second match
  // confirms it. Scripts that start with these frames can rely on id 1 and two hits.
  return {{{person(kA, 0.7f)}, {}, {{1, TrackState::Tentative, 1, 0}}},
          {{person(kA, 0.7f)}, {{1, "person", 2}}, {{1, TrackState::Tracked, 2, 0}}}};
}

// `count` empty frames while track `id` (with `hits`) stays lost, from its first miss on.
std::vector<TrackerStep> missed_frames(std::uint32_t count, std::uint64_t id, std::uint32_t hits) {
  std::vector<TrackerStep> steps;
  // Hits stay frozen while misses count up from 1, so a count of 30 ends with a track that has 30
  // misses and is still held.
  for (std::uint32_t miss = 1; miss <= count; ++miss) steps.push_back({{}, {}, {{id, TrackState::Lost, hits, miss}}});
  return steps;
}

// Frames keep the order of the parts. The helpers number ids and hits as absolute values, so a
// part fits only where the preceding frames leave the tracker in the state it expects.
std::vector<TrackerStep> join(std::initializer_list<std::vector<TrackerStep>> parts) {
  std::vector<TrackerStep> steps;
  for (const auto& part : parts) steps.insert(steps.end(), part.begin(), part.end());
  return steps;
}

// Turns the state into text so that a failed comparison prints a name instead of a raw enum value.
const char* state_name(TrackState state) {
  switch (state) {
    case TrackState::Tentative: return "Tentative";
    case TrackState::Tracked: return "Tracked";
    case TrackState::Lost: return "Lost";
  }
  return "?";
}

// Checks the filter state as well as the box, because a clamped box could look normal while the
// mean or covariance already holds NaN or infinity.
bool all_finite(const KalmanTrack& track) {
  for (float v : track.filter.mean)
    if (!std::isfinite(v)) return false;
  for (float v : track.filter.covariance)
    if (!std::isfinite(v)) return false;
  for (float v : track.box)
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

TEST(BoxTracker, FollowsScriptedFrames) {
  // These two overlap by 0.05 of a 0.35 union, an IoU of 1/7, so neither can take the other's
  // track. The later detection at x 0.13 to 0.33 has IoU 0.17 / 0.23 = 0.74 with left and 0.08 /
  // 0.32 = 0.25 with right; the one at 0.22 to 0.42 mirrors that.
  const Box left = {0.1f, 0.1f, 0.3f, 0.3f}, right = {0.25f, 0.1f, 0.45f, 0.3f};
  // The confidences probe the boundaries between the two stages: 0.6 and above can start a track,
  // 0.55 can revive or continue one but not start it, 0.3 can only continue one that is not lost,
  // and 0.05 is ignored.
  const std::vector<Script> scripts = {
      {"a high detection is born tentative and confirmed at its second frame", confirmed_person()},
      {"0.55 starts nothing but continues a track in the first stage",
       join({{{{person(kA, 0.55f)}, {}, {}}},
             {{{person(kA, 0.7f)}, {}, {{1, TrackState::Tentative, 1, 0}}},
              {{person(kA, 0.55f)}, {{1, "person", 2}}, {{1, TrackState::Tracked, 2, 0}}},
              {{person(kA, 0.55f)}, {{1, "person", 3}}, {{1, TrackState::Tracked, 3, 0}}}}})},
      {"0.3 keeps tentative and tracked tracks alive but never starts or revives one",
       {{{person(kA, 0.3f)}, {}, {}},
        {{person(kA, 0.7f)}, {}, {{1, TrackState::Tentative, 1, 0}}},
        {{person(kA, 0.3f)}, {{1, "person", 2}}, {{1, TrackState::Tracked, 2, 0}}},
        {{person(kA, 0.3f)}, {{1, "person", 3}}, {{1, TrackState::Tracked, 3, 0}}},
        {{}, {}, {{1, TrackState::Lost, 3, 1}}},
        {{person(kA, 0.3f)}, {}, {{1, TrackState::Lost, 3, 2}}},
        {{person(kA, 0.7f)}, {{1, "person", 4}}, {{1, TrackState::Tracked, 4, 0}}}}},
      {"below the low threshold a detection is ignored",
       join({confirmed_person(), {{{person(kA, 0.05f)}, {}, {{1, TrackState::Lost, 2, 1}}}}})},
      {"a new track missing its second frame dies at once and its id is not reused",
       {{{person(kA, 0.7f)}, {}, {{1, TrackState::Tentative, 1, 0}}},
        {{}, {}, {}},
        {{person(kA, 0.7f)}, {}, {{2, TrackState::Tentative, 1, 0}}},
        {{person(kA, 0.7f)}, {{2, "person", 2}}, {{2, TrackState::Tracked, 2, 0}}}}},
      {"a lost track comes back under its old id after 30 misses",
       join({confirmed_person(),
             missed_frames(30, 1, 2),
             {{{person(kA, 0.7f)}, {{1, "person", 3}}, {{1, TrackState::Tracked, 3, 0}}}}})},
      {"a lost track comes back on a detection with IoU 1/3",
       join({confirmed_person(),
             missed_frames(1, 1, 2),
             {{{person(kAThird, 0.6f)}, {{1, "person", 3}}, {{1, TrackState::Tracked, 3, 0}}}}})},
      {"IoU 1/7 does not revive a lost track: the detection starts its own",
       join({confirmed_person(),
             missed_frames(1, 1, 2),
             {{{person(kASeventh, 0.7f)}, {}, {{1, TrackState::Lost, 2, 2}, {2, TrackState::Tentative, 1, 0}}}}})},
      {"the 31st miss removes a lost track; the object comes back under a new id",
       join({confirmed_person(),
             missed_frames(30, 1, 2),
             {{{}, {}, {}},
              {{person(kA, 0.7f)}, {}, {{2, TrackState::Tentative, 1, 0}}},
              {{person(kA, 0.7f)}, {{2, "person", 2}}, {{2, TrackState::Tracked, 2, 0}}}}})},
      {"labels of one group continue a track and the last label is kept",
       {{{vehicle("truck", kA, 0.7f)}, {}, {{1, TrackState::Tentative, 1, 0}}},
        {{vehicle("car", kA, 0.7f)}, {{1, "car", 2}}, {{1, TrackState::Tracked, 2, 0}}},
        {{vehicle("bus", kA, 0.3f)}, {{1, "bus", 3}}, {{1, TrackState::Tracked, 3, 0}}}}},
      {"another group never matches and starts its own track at 0.6",
       {{{vehicle("truck", kA, 0.7f)}, {}, {{1, TrackState::Tentative, 1, 0}}},
        {{vehicle("car", kA, 0.7f)}, {{1, "car", 2}}, {{1, TrackState::Tracked, 2, 0}}},
        {{person(kA, 0.55f)}, {}, {{1, TrackState::Lost, 2, 1}}},
        {{person(kA, 0.6f)}, {}, {{1, TrackState::Lost, 2, 2}, {2, TrackState::Tentative, 1, 0}}},
        {{person(kA, 0.6f), vehicle("truck", kA, 0.6f)},
         {{1, "truck", 3}, {2, "person", 2}},
         {{1, TrackState::Tracked, 3, 0}, {2, TrackState::Tracked, 2, 0}}}}},
      {"two tracks, one detection nearer the first: the second misses",
       {{{person(left, 0.9f), person(right, 0.9f)},
         {},
         {{1, TrackState::Tentative, 1, 0}, {2, TrackState::Tentative, 1, 0}}},
        {{person(right, 0.9f), person(left, 0.9f)},
         {{1, "person", 2}, {2, "person", 2}},
         {{1, TrackState::Tracked, 2, 0}, {2, TrackState::Tracked, 2, 0}}},
        {{person({0.13f, 0.1f, 0.33f, 0.3f}, 0.9f)},
         {{1, "person", 3}},
         {{1, TrackState::Tracked, 3, 0}, {2, TrackState::Lost, 2, 1}}}}},
      {"two tracks, one detection nearer the second: the first misses",
       {{{person(left, 0.9f), person(right, 0.9f)},
         {},
         {{1, TrackState::Tentative, 1, 0}, {2, TrackState::Tentative, 1, 0}}},
        {{person(left, 0.9f), person(right, 0.9f)},
         {{1, "person", 2}, {2, "person", 2}},
         {{1, TrackState::Tracked, 2, 0}, {2, TrackState::Tracked, 2, 0}}},
        {{person({0.22f, 0.1f, 0.42f, 0.3f}, 0.3f)},
         {{2, "person", 3}},
         {{1, TrackState::Lost, 2, 1}, {2, TrackState::Tracked, 3, 0}}}}},
      {"a NaN confidence is neither high nor low", join({{{{person(kA, kNaN)}, {}, {}}},
                                                         confirmed_person(),
                                                         {{{person(kA, kNaN)}, {}, {{1, TrackState::Lost, 2, 1}}}}})},
  };

  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    BoxTracker tracker_for_tests;
    for (std::size_t n = 0; n < script.steps.size(); ++n) {
      SCOPED_TRACE("frame " + std::to_string(n));
      const TrackerStep& step = script.steps[n];
      // Steps of 1/8 second are exact in a double even at this size, so the timestamps below can
      // be compared with EXPECT_EQ. A float would round them to multiples of 128 seconds.
      const double now = 1700000000.0 + 0.125 * static_cast<double>(n);
      const std::vector<Track> reported = tracker_for_tests.update(step.detections, now);
      // The sizes must agree before the loop indexes both lists; ASSERT ends the test here instead
      // of reading past the end of the shorter one.
      ASSERT_EQ(reported.size(), step.reported.size());
      for (std::size_t i = 0; i < reported.size(); ++i) {
        EXPECT_EQ(reported[i].track_id, step.reported[i].id);
        EXPECT_EQ(reported[i].label, step.reported[i].label);
        EXPECT_EQ(reported[i].hits, step.reported[i].hits);
        EXPECT_EQ(reported[i].state, TrackState::Tracked);
        EXPECT_EQ(reported[i].last_seen, now);  // only tracks matched in this frame are reported
        // Strictly earlier, because a track is first reported at its second match and so was born
        // in a previous frame.
        EXPECT_LT(reported[i].first_seen, now);
      }
      const auto& held = tracker_for_tests.tracks();
      ASSERT_EQ(held.size(), step.held.size());
      for (std::size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(held[i].track_id, step.held[i].id);
        // Compares the text of the names; EXPECT_EQ on const char* would compare pointers.
        EXPECT_STREQ(state_name(held[i].state), state_name(step.held[i].state)) << "track " << held[i].track_id;
        EXPECT_EQ(held[i].hits, step.held[i].hits) << "track " << held[i].track_id;
        EXPECT_EQ(held[i].misses, step.held[i].misses) << "track " << held[i].track_id;
      }
    }
  }
}

TEST(BoxTracker, KeepsGroupScoreAndTimesOfTheLastMatch) {
  BoxTracker tracker_for_tests;
  // The IoU with the next detection is 1/3, enough to match, and the label changes within the
  // group. One update therefore shows which fields are replaced and which are kept from birth.
  tracker_for_tests.update({vehicle("truck", kA, 0.8f)}, 10.0);
  ASSERT_EQ(tracker_for_tests.tracks().size(), 1u);
  EXPECT_EQ(tracker_for_tests.tracks()[0].box, kA);  // at birth the detection's box, unchanged
  const auto reported = tracker_for_tests.update({vehicle("car", kAThird, 0.65f)}, 10.5);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].group, "vehicle");
  EXPECT_EQ(reported[0].label, "car");
  EXPECT_EQ(reported[0].score, 0.65f);
  EXPECT_EQ(reported[0].first_seen, 10.0);
  EXPECT_EQ(reported[0].last_seen, 10.5);
  EXPECT_EQ(reported[0].box, tracker_for_tests.tracks()[0].box);
  EXPECT_GT(reported[0].box[0], kA[0]);  // corrected towards the new detection
  EXPECT_LT(reported[0].box[0], kAThird[0]);
  // An empty frame is a miss: the track is kept, but its last_seen must stay at the time of the
  // last match.
  tracker_for_tests.update({}, 11.0);
  EXPECT_EQ(tracker_for_tests.tracks()[0].last_seen, 10.5);
}

// Objects leaving the frame: the filter's centre runs past the edge, every box stays inside.
TEST(BoxTracker, BoxesStayInsideTheFrameWhileTheFilterRunsOutside) {
  // Runs the same motion towards the right edge and the left edge, since the clamp has a separate
  // bound for each.
  for (const float dx : {0.1f, -0.1f}) {
    SCOPED_TRACE(dx);
    BoxTracker tracker_for_tests;
    const float start = dx > 0 ? 0.5f : 0.3f;
    for (int k = 0; k < 5; ++k) {
      // With dx 0.1 the box goes from 0.5..0.7 to 0.9..1.1; with -0.1 it goes from 0.3..0.5 to
      // -0.1..0.1. Neighbouring detections share 0.1 of a 0.3 union, so the second one still
      // matches before the filter has learned a velocity.
      const float x1 = start + dx * static_cast<float>(k);
      // The last detections reach past the edge of the frame.
      tracker_for_tests.update({person({x1, 0.4f, x1 + 0.2f, 0.6f}, 0.9f)}, k);
      // Still one track with one more hit means the detection continued it; a failed match would
      // have started a second track or lost the first.
      ASSERT_EQ(tracker_for_tests.tracks().size(), 1u);
      EXPECT_EQ(tracker_for_tests.tracks()[0].hits, static_cast<std::uint32_t>(k + 1));
    }
    bool centre_outside = false;
    // Fifteen empty frames stay well below the 30 misses a lost track survives, so the track is
    // still there while prediction alone moves it on.
    for (int k = 5; k < 20; ++k) {
      tracker_for_tests.update({}, k);
      ASSERT_EQ(tracker_for_tests.tracks().size(), 1u);
      const KalmanTrack& track = tracker_for_tests.tracks()[0];
      for (float v : track.box) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
      }
      // mean[0] is the centre's x. It may leave 0..1 because the clamp applies to the box and not
      // to the filter, which keeps its motion undistorted.
      centre_outside = centre_outside || track.filter.mean[0] > 1.0f || track.filter.mean[0] < 0.0f;
    }
    // Without this the range checks above could pass simply because the prediction never reached
    // the edge.
    EXPECT_TRUE(centre_outside);
    const Box& last = tracker_for_tests.tracks()[0].box;
    // On the right x1 is 1 and x2 cannot exceed 1, so the width is zero; on the left x2 is 0 and
    // x1 cannot be below 0.
    EXPECT_EQ(dx > 0 ? last[0] : last[2], dx > 0 ? 1.0f : 0.0f);  // wholly past the edge: a flat box on it
  }
  // A corrected box is clamped too.
  BoxTracker tracker_for_tests;
  tracker_for_tests.update({person({0.85f, -0.1f, 1.25f, 0.3f}, 0.9f)}, 0.0);
  const auto reported = tracker_for_tests.update({person({0.88f, -0.12f, 1.1f, 0.28f}, 0.9f)}, 1.0);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].box[2], 1.0f);
  EXPECT_EQ(reported[0].box[1], 0.0f);
  // The mean starts with centre x, centre y, width over height, and height, so half the width is
  // mean[2] * mean[3] / 2. For the second detection that is 0.55 * 0.4 / 2 = 0.11 around 0.99, a
  // right edge at 1.10. The filter keeps such unclamped edges although the reported box stops at 1
  // and 0.
  const auto& mean = tracker_for_tests.tracks()[0].filter.mean;
  EXPECT_GT(mean[0] + mean[2] * mean[3] / 2, 1.0f);
  EXPECT_LT(mean[1] - mean[3] / 2, 0.0f);
}

TEST(BoxTracker, DegenerateBoxesKeepEveryValueFinite) {
  BoxTracker tracker_for_tests;
  // A point, a box without height, one without width, and one with reversed corners. Zero height
  // matters most, as the filter state holds width divided by height.
  const std::vector<Box> boxes = {
      {0.5f, 0.5f, 0.5f, 0.5f}, {0.2f, 0.5f, 0.6f, 0.5f}, {0.3f, 0.1f, 0.3f, 0.9f}, {0.7f, 0.7f, 0.6f, 0.6f}};
  for (int k = 0; k < 6; ++k) {
    std::vector<GroupedDetection> detections;
    for (const Box& box : boxes) detections.push_back(person(box, 0.9f));
    // Added last, so in the first frame it gets id 5 after the four degenerate boxes.
    detections.push_back(person(kA, 0.9f));
    tracker_for_tests.update(detections, k);
    for (const KalmanTrack& track : tracker_for_tests.tracks()) {
      EXPECT_TRUE(all_finite(track)) << "track " << track.track_id << " frame " << k;
    }
  }
  // A box without area overlaps nothing, so its track never gets a second frame; the real box does.
  ASSERT_EQ(tracker_for_tests.tracks().front().track_id, 5u);
  // Six frames, six matches: the degenerate neighbours do not disturb the track of the real box.
  EXPECT_EQ(tracker_for_tests.tracks().front().state, TrackState::Tracked);
  EXPECT_EQ(tracker_for_tests.tracks().front().hits, 6u);
  // The real track plus the four tentative ones born in the last frame; those of the frame before
  // died on their first miss.
  EXPECT_EQ(tracker_for_tests.tracks().size(), 5u);
  // Five ids in the first frame and 5 * 4 in the later ones make 25.
  EXPECT_EQ(tracker_for_tests.tracks().back().track_id, 25u);  // four new ids in each of the five later frames
  // Lost tracks of tiny boxes age without losing finiteness either.
  for (int k = 0; k < 10; ++k) tracker_for_tests.update({}, 10 + k);
  for (const KalmanTrack& track : tracker_for_tests.tracks()) EXPECT_TRUE(all_finite(track));
}

namespace {

// Expected filter state after one operation. The covariance is an 8 by 8 matrix stored row by row,
// so entry i is row i / 8, column i % 8.
struct Stage {
  const char* name;
  std::array<float, 8> mean;
  std::array<float, 64> covariance;
};

// Computed by kalman_reference.py with NumPy in float32 (initiate from box A, predict, correct with
// box B, predict).
const Stage kReference[] = {
#include "kalman_reference.inc"
};

// Uses EXPECT rather than ASSERT, so one run lists all entries that differ, with their row and
// column.
void expect_state(const KalmanState& state, const Stage& stage) {
  SCOPED_TRACE(stage.name);
  const auto close = [](float actual, float expected) {
    // The relative part allows a few float rounding steps, as 1e-6 is about eight times the float
    // epsilon. The tiny absolute part matters only for an expected value of zero, where the
    // relative part vanishes. A NaN makes the comparison false and so fails.
    return std::fabs(actual - expected) <= 1e-6f * std::fabs(expected) + 1e-20f;
  };
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_TRUE(close(state.mean[i], stage.mean[i]))
        << "mean[" << i << "] " << state.mean[i] << " vs " << stage.mean[i];
  }
  for (std::size_t i = 0; i < 64; ++i) {
    EXPECT_TRUE(close(state.covariance[i], stage.covariance[i]))
        << "covariance[" << i / 8 << "][" << i % 8 << "] " << state.covariance[i] << " vs " << stage.covariance[i];
  }
}

}  // namespace

TEST(KalmanFilter, MatchesTheFloat32Reference) {
  // The stages are used by index below, one after each operation, so the reference must contain
  // exactly these four in this order.
  ASSERT_EQ(std::size(kReference), 4u);
  // The filter functions change this one state in place. A deviation in an early stage therefore
  // carries over into the later ones, so the first failing stage is the one to look at.
  KalmanState state = kalman_initiate({0.2f, 0.3f, 0.35f, 0.7f});
  expect_state(state, kReference[0]);
  kalman_predict(state);
  expect_state(state, kReference[1]);
  EXPECT_TRUE(kalman_correct(state, {0.24f, 0.28f, 0.4f, 0.74f}));
  expect_state(state, kReference[2]);
  kalman_predict(state);
  expect_state(state, kReference[3]);
}

TEST(KalmanFilter, SingularInnovationLeavesThePrediction) {
  // A box without area: height floored at 0.0001, so S's position entries are near 1e-10.
  KalmanState state = kalman_initiate({0.5f, 0.5f, 0.5f, 0.5f});
  kalman_predict(state);
  // A copy taken before the correction, to show that a refused correction leaves no partly updated
  // values behind.
  const KalmanState predicted = state;
  EXPECT_FALSE(kalman_correct(state, {0.6f, 0.6f, 0.6f, 0.6f}));
  EXPECT_EQ(state.mean, predicted.mean);
  EXPECT_EQ(state.covariance, predicted.covariance);

  // In the tracker the match still counts: box from the predicted state, hits and label updated.
  BoxTracker tracker_for_tests;
  // Only 0.0002 wide and high, but with an area, so unlike a point it overlaps itself and can be
  // matched. That brings the refused correction about inside the tracker.
  tracker_for_tests.update({person({0.5f, 0.5f, 0.5002f, 0.5002f}, 0.9f)}, 0.0);
  // Copied, because the next update changes the track's own filter.
  const KalmanState born = tracker_for_tests.tracks()[0].filter;
  const auto reported = tracker_for_tests.update({person({0.5f, 0.5f, 0.5002f, 0.5002f}, 0.9f)}, 1.0);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].hits, 2u);
  // Repeats by hand what the tracker should have done to the filter: one prediction and no
  // correction. A correction that went through would have changed the covariance.
  KalmanState expected = born;
  kalman_predict(expected);
  EXPECT_EQ(tracker_for_tests.tracks()[0].filter.covariance, expected.covariance);
  EXPECT_EQ(reported[0].box, box_from_state(expected));
}

// The cost is 1 - IoU within a group, from 0 for equal boxes to 1 for no overlap. Different groups
// cost 10, above anything a pair within a group can cost, so such a pair stays beyond the match
// limit.
TEST(BoxPairCost, OverlapOfBoxesOfOneGroup) {
  struct Case {
    Box track;
    const char* track_group;
    Box detection;
    const char* detection_group;
    float cost;
  };
  // Boxes without a usable union must give cost 1 and not the NaN of 0 / 0, even when both are
  // identical. For the shifted box the cost is 1 - 0.04 / 0.12 = 2/3.
  const std::vector<Case> cases = {
      {kA, "person", kA, "person", 0.0f},
      {kA, "person", kA, "vehicle", 10.0f},
      {kA, "Person", kA, "person", 10.0f},  // byte comparison
      {kA, "", kA, "", 0.0f},
      {kA, "person", kAThird, "person", 1.0f - 0.04f / 0.12f},
      {kA, "person", {0.5f, 0.5f, 0.6f, 0.6f}, "person", 1.0f},              // apart
      {kA, "person", {0.3f, 0.3f, 0.3f, 0.3f}, "person", 1.0f},              // no area inside the other box
      {{0.5f, 0.5f, 0.5f, 0.5f}, "a", {0.5f, 0.5f, 0.5f, 0.5f}, "a", 1.0f},  // union 0
      {{0.4f, 0.6f, 0.2f, 0.2f}, "a", {0.4f, 0.6f, 0.2f, 0.2f}, "a", 1.0f},  // reversed corners
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(box_pair_cost(c.track, c.track_group, c.detection, c.detection_group), c.cost, 1e-6)
        << c.track_group << "/" << c.detection_group << " " << c.detection[0];
  }
  // Two unbounded boxes: the union is inf - inf.
  const Box endless = {-kInf, 0.2f, kInf, 0.6f};
  // The NaN is passed on as it is; the solver replaces non-finite costs and associate drops the
  // pair.
  EXPECT_TRUE(std::isnan(box_pair_cost(endless, "a", endless, "a")));
}

namespace {

// Reference answer by brute force: the lowest total over all ways to place `left` more rows, from
// `row` on, in distinct unused columns. The work grows factorially, with 720 full assignments for
// 6 by 6, so it suits only small matrices.
double exhaustive_minimum(const std::vector<std::vector<float>>& cost, std::size_t row, std::vector<bool>& used,
                          std::size_t left) {
  // Checked before the row limit, because the last pair may be placed in the last row, which is a
  // finished answer and not a dead end.
  if (left == 0) return 0.0;
  // Infinity marks a branch with pairs left but no rows, so std::min discards it.
  if (row == cost.size()) return std::numeric_limits<double>::infinity();
  double best = std::numeric_limits<double>::infinity();
  // A row may be skipped only while more rows remain than pairs to place. With 3 rows and 2
  // columns, row 0 can be left out, but then 3 - 1 > 2 is false and rows 1 and 2 must both get a
  // column.
  if (cost.size() - row > left) best = exhaustive_minimum(cost, row + 1, used, left);  // row left out
  for (std::size_t j = 0; j < used.size(); ++j) {
    if (used[j]) continue;
    used[j] = true;
    best = std::min(best, cost[row][j] + exhaustive_minimum(cost, row + 1, used, left - 1));
    // Frees the column again, so the next choice and the caller see `used` as it was.
    used[j] = false;
  }
  return best;
}

// Every assigned column is in range and distinct, and min(rows, columns) rows get one.
void expect_valid(const std::vector<std::int32_t>& answer, std::size_t rows, std::size_t cols) {
  ASSERT_EQ(answer.size(), rows);
  std::set<std::int32_t> seen;
  for (std::int32_t j : answer) {
    // -1 marks a row without a column, which must occur when there are more rows than columns.
    if (j == -1) continue;
    EXPECT_GE(j, 0);
    EXPECT_LT(j, static_cast<std::int32_t>(cols));
    EXPECT_TRUE(seen.insert(j).second) << "column " << j << " given twice";
  }
  // Also catches an answer that leaves rows out although columns are still free.
  EXPECT_EQ(seen.size(), std::min(rows, cols));
}

}  // namespace

TEST(SolveAssignment, FindsTheExhaustiveMinimum) {
  // A fixed seed repeats the same matrices on each run, so a failing shape and round can be
  // reproduced.
  std::mt19937 random(20240611);
  std::uniform_real_distribution<float> fraction(0.0f, 1.0f);
  std::uniform_int_distribution<int> small(0, 3);  // many ties
  for (std::size_t rows = 1; rows <= 6; ++rows) {
    for (std::size_t cols = 1; cols <= 6; ++cols) {
      for (int round = 0; round < 12; ++round) {
        std::vector<std::vector<float>> cost(rows, std::vector<float>(cols));
        for (auto& row : cost) {
          // Every third round draws whole numbers from 0 to 3, the others fractions up to 10. Ties
          // exercise the solver where several assignments are equally good.
          for (float& v : row) v = round % 3 == 2 ? static_cast<float>(small(random)) : fraction(random) * 10.0f;
        }
        SCOPED_TRACE(testing::Message() << rows << "x" << cols << " round " << round);
        const auto answer = solve_assignment(cost);
        expect_valid(answer, rows, cols);
        // Totals are compared and not columns, since with ties the solver may rightly pick another
        // assignment of the same cost.
        double total = 0.0;
        for (std::size_t i = 0; i < rows; ++i) {
          if (answer[i] >= 0) total += cost[i][static_cast<std::size_t>(answer[i])];
        }
        std::vector<bool> used(cols, false);
        // The solver has to place min(rows, cols) pairs, so the search is asked for the same
        // number.
        EXPECT_NEAR(total, exhaustive_minimum(cost, 0, used, std::min(rows, cols)), 1e-5);
      }
    }
  }
}

TEST(SolveAssignment, EdgeShapesAndUnusableEntries) {
  EXPECT_EQ(solve_assignment({}), std::vector<std::int32_t>{});
  // Rows without columns still get one entry each.
  EXPECT_EQ(solve_assignment({{}, {}, {}}), (std::vector<std::int32_t>{-1, -1, -1}));
  EXPECT_EQ(solve_assignment({{0.7f}}), std::vector<std::int32_t>{0});
  // Rows > columns: the transposed solve; the other rows get -1.
  EXPECT_EQ(solve_assignment({{0.9f}, {0.1f}, {0.5f}}), (std::vector<std::int32_t>{-1, 0, -1}));
  // The first row sets the width: a shorter row is padded with unusable costs, a longer one cut.
  EXPECT_EQ(solve_assignment({{0.5f, 0.1f}, {0.2f}}), (std::vector<std::int32_t>{1, 0}));
  // With the third entry cut, 2 + 0 beats 1 + 5. Had -100 counted, the second row would have gone
  // to column 2, which lies outside the width of the first row.
  EXPECT_EQ(solve_assignment({{1.0f, 2.0f}, {0.0f, 5.0f, -100.0f}}), (std::vector<std::int32_t>{1, 0}));
  // NaN and infinities count as 1e6: finite entries still decide, and a full answer comes back.
  EXPECT_EQ(solve_assignment({{kInf, 0.5f}, {0.2f, kNaN}}), (std::vector<std::int32_t>{1, 0}));
  // Negative infinity is as unusable as positive: taken literally it would win column 0 for the
  // first row, but as 1e6 the diagonal loses to 0 + 0.
  EXPECT_EQ(solve_assignment({{-kInf, 0.0f}, {0.0f, 1.0f}}), (std::vector<std::int32_t>{1, 0}));
  // Here only the form of the answer is checked. Rows get a column even when the cost is unusable,
  // so a caller must still test the cost of each assigned pair.
  const std::vector<std::vector<std::vector<float>>> unusable = {
      {{kNaN, kInf}, {kInf, kInf}},
      {{kInf, kInf, kInf}, {kInf, kInf, kInf}, {kInf, kInf, kInf}},
      {{kNaN, kNaN}, {kNaN, kNaN}, {kNaN, kNaN}},
      {{kNaN}, {kInf}},
      {{kInf, kNaN, 0.3f, kInf}, {-kInf, kNaN, kInf, kInf}},
  };
  for (const auto& cost : unusable) {
    SCOPED_TRACE(testing::Message() << cost.size() << "x" << cost[0].size());
    expect_valid(solve_assignment(cost), cost.size(), cost[0].size());
  }
}

// The solver assigns as many pairs as it can, however bad they are, so associate has to filter
// them afterwards. Cost 2/3 (IoU 1/3) passes, while 6/7 (IoU 1/7), 10 for another group and NaN do
// not.
TEST(Associate, KeepsAssignedPairsWithinTheCostLimit) {
  const Box b = {0.6f, 0.6f, 0.8f, 0.9f};
  const Box endless = {-kInf, 0.2f, kInf, 0.6f};  // NaN cost against itself
  // Each pair is a track index followed by a detection index, in ascending track order.
  struct Case {
    const char* name;
    std::vector<GroupedBox> tracks;
    std::vector<GroupedBox> detections;
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
  };
  // In the last case the three tracks cost 1, 2/3 and 0 for the single detection, so it goes to
  // track 2, the exact match, and not to the first track within the limit.
  const std::vector<Case> cases = {
      {"no tracks", {}, {{kA, "p"}}, {}},
      {"no detections", {{kA, "p"}}, {}, {}},
      {"ascending track order", {{b, "p"}, {kA, "p"}}, {{kA, "p"}, {b, "p"}}, {{0, 1}, {1, 0}}},
      {"IoU 1/3 kept", {{kA, "p"}}, {{kAThird, "p"}}, {{0, 0}}},
      {"IoU 1/7 assigned but dropped", {{kA, "p"}}, {{kASeventh, "p"}}, {}},
      {"other group dropped", {{kA, "p"}}, {{kA, "q"}}, {}},
      {"NaN cost dropped", {{endless, "p"}}, {{endless, "p"}}, {}},
      {"more tracks than detections", {{b, "p"}, {kAThird, "p"}, {kA, "p"}}, {{kA, "p"}}, {{2, 0}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(associate(c.tracks, c.detections, BoxTracker::kMatchIou), c.pairs) << c.name;
  }
}
