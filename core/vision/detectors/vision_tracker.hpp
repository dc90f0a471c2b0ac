#pragma once
// The multi-object box tracker of the tracking detectors: detections are split by confidence, the
// high ones are matched to every track first and the low ones to the tentative and tracked tracks
// left over; each match is a minimum-cost assignment on box overlap between boxes of the same
// group, and every track carries a constant-velocity Kalman filter over (centre, aspect, height).
// All coordinates are normalised to the frame. The filter works in 32-bit float on fixed arrays.
//
// A tracker is a plain value owned by one detector instance and used from one task: no lock, no
// clock, no I/O, no failure path. A detector reset replaces it with a new one (ids restart at 1).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::vision {

// x1, y1, x2, y2: top-left and bottom-right corners.
using Box = std::array<float, 4>;

struct GroupedDetection {
  std::string group;  // association key: only boxes with byte-equal groups can be matched
  std::string label;  // carried into the track, never compared
  Box box{};
  float confidence = 0.0f;
};

enum class TrackState {
  Tentative,  // born, not confirmed yet
  Tracked,    // confirmed and matched in the last update
  Lost,       // confirmed, not matched in the last update
};

struct Track {
  std::string group;  // of the last matched detection
  std::string label;  // of the last matched detection
  std::uint64_t track_id = 0;
  Box box{};  // from the filter state, clamped to [0, 1]; at birth the detection's box
  double first_seen = 0.0;
  double last_seen = 0.0;
  float score = 0.0f;  // confidence of the last matched detection
  std::uint32_t hits = 0;
  TrackState state = TrackState::Tentative;
};

// Filter state (cx, cy, a, h, vx, vy, va, vh), a = width / height, velocities per update; the
// covariance is row-major. Never clamped: only the box derived from it is.
struct KalmanState {
  std::array<float, 8> mean{};
  std::array<float, 64> covariance{};
};

struct KalmanTrack : Track {
  KalmanState filter;
  std::uint32_t misses = 0;  // consecutive updates without a match
};

// The filter steps, exposed for their numeric tests.
KalmanState kalman_initiate(const Box& box);
void kalman_predict(KalmanState& state);
// False, leaving the state as it was, when the innovation matrix has a pivot below 1e-9.
bool kalman_correct(KalmanState& state, const Box& measurement);
Box box_from_state(const KalmanState& state);

// 10 when the groups differ; otherwise 1 - IoU, and 1 when the union area is not positive.
float box_pair_cost(const Box& track_box, std::string_view track_group, const Box& detection_box,
                    std::string_view detection_group);

// Minimum total cost assignment: one entry per row, the assigned column or -1. The first row sets
// the column count (shorter rows are padded with 1e6, longer ones cut); NaN and infinite entries
// count as 1e6 so that every row with a column left still gets one.
std::vector<std::int32_t> solve_assignment(const std::vector<std::vector<float>>& cost);

struct GroupedBox {
  Box box{};
  std::string_view group;
};

// One association stage: (track index, detection index) pairs in ascending track order, each with
// a cost of at most 1 - match_iou (a NaN cost is dropped).
std::vector<std::pair<std::size_t, std::size_t>> associate(std::span<const GroupedBox> tracks,
                                                           std::span<const GroupedBox> detections, float match_iou);

class BoxTracker {
 public:
  static constexpr float kHighThreshold = 0.5f;
  static constexpr float kLowThreshold = 0.1f;
  static constexpr float kBirthThreshold = 0.6f;
  static constexpr float kMatchIou = 0.2f;
  static constexpr std::uint32_t kMaxMisses = 30;
  static constexpr std::uint32_t kMinHits = 2;

  // One frame: returns the confirmed tracks matched in it, in birth order.
  std::vector<Track> update(const std::vector<GroupedDetection>& detections, double now);

  // Every held track (tentative, tracked and lost), in birth order.
  const std::vector<KalmanTrack>& tracks() const { return tracks_; }

 private:
  std::vector<KalmanTrack> tracks_;
  std::uint64_t next_track_id_ = 1;
};

}  // namespace corvane::vision
