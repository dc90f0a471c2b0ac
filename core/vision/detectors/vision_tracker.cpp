#include "core/vision/detectors/vision_tracker.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace corvane::vision {

namespace {

constexpr float kMinSide = 0.0001f;
constexpr float kSingularPivot = 1e-9f;
// What the solver puts in place of a missing, NaN or infinite cost.
constexpr double kUnusableCost = 1e6;

using Matrix8 = std::array<float, 64>;

float square(float value) { return value * value; }

// (cx, cy, a, h) of a box, with the floor on width and height that keeps degenerate boxes finite.
std::array<float, 4> measurement_of(const Box& box) {
  const float w = std::max(box[2] - box[0], kMinSide);
  const float h = std::max(box[3] - box[1], kMinSide);
  return {(box[0] + box[2]) * 0.5f, (box[1] + box[3]) * 0.5f, w / h, h};
}

Matrix8 multiply(const Matrix8& a, const Matrix8& b) {
  Matrix8 c{};
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 8; ++j) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < 8; ++k) sum += a[i * 8 + k] * b[k * 8 + j];
      c[i * 8 + j] = sum;
    }
  }
  return c;
}

// Position += velocity: the identity with ones at (i, i + 4).
Matrix8 transition(bool transposed) {
  Matrix8 f{};
  for (std::size_t i = 0; i < 8; ++i) f[i * 8 + i] = 1.0f;
  for (std::size_t i = 0; i < 4; ++i) {
    if (transposed) {
      f[(i + 4) * 8 + i] = 1.0f;
    } else {
      f[i * 8 + i + 4] = 1.0f;
    }
  }
  return f;
}

// Gauss-Jordan with partial pivoting (the first row on ties); false when a pivot's magnitude is
// below the singular threshold (or not a number), leaving `inverse` unspecified.
bool invert4(std::array<std::array<float, 4>, 4> m, std::array<std::array<float, 4>, 4>& inverse) {
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < 4; ++j) inverse[i][j] = i == j ? 1.0f : 0.0f;
  }
  for (std::size_t c = 0; c < 4; ++c) {
    std::size_t pivot_row = c;
    float best = std::fabs(m[c][c]);
    for (std::size_t r = c + 1; r < 4; ++r) {
      if (std::fabs(m[r][c]) > best) {
        best = std::fabs(m[r][c]);
        pivot_row = r;
      }
    }
    if (!(best >= kSingularPivot)) return false;
    std::swap(m[c], m[pivot_row]);
    std::swap(inverse[c], inverse[pivot_row]);
    const float pivot = m[c][c];
    for (std::size_t j = 0; j < 4; ++j) {
      m[c][j] /= pivot;
      inverse[c][j] /= pivot;
    }
    for (std::size_t r = 0; r < 4; ++r) {
      if (r == c) continue;
      const float factor = m[r][c];
      if (factor == 0.0f) continue;
      for (std::size_t j = 0; j < 4; ++j) {
        m[r][j] -= factor * m[c][j];
        inverse[r][j] -= factor * inverse[c][j];
      }
    }
  }
  return true;
}

// Hungarian method with potentials and shortest augmenting paths, for rows <= columns and finite
// costs (row-major, rows x cols). Returns the column of every row.
std::vector<std::int32_t> solve_wide(const std::vector<double>& cost, std::size_t rows, std::size_t cols) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<double> u(rows + 1, 0.0), v(cols + 1, 0.0), minv(cols + 1);
  std::vector<std::size_t> p(cols + 1, 0), way(cols + 1, 0);
  std::vector<char> used(cols + 1);
  for (std::size_t i = 1; i <= rows; ++i) {
    p[0] = i;
    std::size_t j0 = 0;
    std::fill(minv.begin(), minv.end(), kInf);
    std::fill(used.begin(), used.end(), 0);
    do {
      used[j0] = 1;
      const std::size_t i0 = p[j0];
      double delta = kInf;
      // Finite costs and a free column (rows <= cols) always set j1 in the scan below.
      std::size_t j1 = 0;
      for (std::size_t j = 1; j <= cols; ++j) {
        if (used[j]) continue;
        const double cur = cost[(i0 - 1) * cols + (j - 1)] - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      for (std::size_t j = 0; j <= cols; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    do {
      const std::size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  std::vector<std::int32_t> answer(rows, -1);
  for (std::size_t j = 1; j <= cols; ++j) {
    if (p[j] != 0) answer[p[j] - 1] = static_cast<std::int32_t>(j - 1);
  }
  return answer;
}

void apply_match(KalmanTrack& track, const GroupedDetection& detection, double now) {
  kalman_correct(track.filter, detection.box);
  track.box = box_from_state(track.filter);
  track.score = detection.confidence;
  track.group = detection.group;
  track.label = detection.label;
  track.last_seen = now;
  track.hits += 1;
  track.misses = 0;
  if (track.state == TrackState::Lost || (track.state == TrackState::Tentative && track.hits >= BoxTracker::kMinHits)) {
    track.state = TrackState::Tracked;
  }
}

}  // namespace

KalmanState kalman_initiate(const Box& box) {
  const float w = std::max(box[2] - box[0], kMinSide);
  const float h = std::max(box[3] - box[1], kMinSide);
  KalmanState state;
  state.mean = {(box[0] + box[2]) * 0.5f, (box[1] + box[3]) * 0.5f, w / h, h, 0.0f, 0.0f, 0.0f, 0.0f};
  const std::array<float, 8> variance = {square(0.1f * h),    square(0.1f * h),    0.0001f, square(0.1f * h),
                                         square(0.0625f * h), square(0.0625f * h), 1e-10f,  square(0.0625f * h)};
  for (std::size_t i = 0; i < 8; ++i) state.covariance[i * 8 + i] = variance[i];
  return state;
}

void kalman_predict(KalmanState& state) {
  const float hp = std::max(state.mean[3], kMinSide);
  const std::array<float, 8> noise = {square(0.05f * hp),    square(0.05f * hp),    0.0001f, square(0.05f * hp),
                                      square(0.00625f * hp), square(0.00625f * hp), 1e-10f,  square(0.00625f * hp)};
  for (std::size_t i = 0; i < 4; ++i) state.mean[i] += state.mean[i + 4];
  state.covariance = multiply(multiply(transition(false), state.covariance), transition(true));
  for (std::size_t i = 0; i < 8; ++i) state.covariance[i * 8 + i] += noise[i];
}

bool kalman_correct(KalmanState& state, const Box& measurement) {
  const std::array<float, 4> z = measurement_of(measurement);
  const float hu = std::max(state.mean[3], kMinSide);
  const std::array<float, 4> noise = {square(0.05f * hu), square(0.05f * hu), 0.01f, square(0.05f * hu)};
  std::array<std::array<float, 4>, 4> s{};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < 4; ++j) s[i][j] = state.covariance[i * 8 + j];
    s[i][i] += noise[i];
  }
  std::array<std::array<float, 4>, 4> s_inverse{};
  if (!invert4(s, s_inverse)) return false;

  // K = P·Hᵀ·S⁻¹, where P·Hᵀ is the first four columns of P.
  std::array<std::array<float, 4>, 8> gain{};
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < 4; ++k) sum += state.covariance[i * 8 + k] * s_inverse[k][j];
      gain[i][j] = sum;
    }
  }
  std::array<float, 4> innovation{};
  for (std::size_t k = 0; k < 4; ++k) innovation[k] = z[k] - state.mean[k];
  for (std::size_t i = 0; i < 8; ++i) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < 4; ++k) sum += gain[i][k] * innovation[k];
    state.mean[i] += sum;
  }
  // P -= K·H·P, where H·P is the first four rows of P.
  Matrix8 reduction{};
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 8; ++j) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < 4; ++k) sum += gain[i][k] * state.covariance[k * 8 + j];
      reduction[i * 8 + j] = sum;
    }
  }
  for (std::size_t i = 0; i < 64; ++i) state.covariance[i] -= reduction[i];
  return true;
}

Box box_from_state(const KalmanState& state) {
  const float cx = state.mean[0], cy = state.mean[1], h = state.mean[3];
  const float w = state.mean[2] * h;
  Box box = {cx - w / 2.0f, cy - h / 2.0f, cx + w / 2.0f, cy + h / 2.0f};
  // fmin/fmax also turn a NaN coordinate into a bound, so a reported box is always in the frame.
  for (float& value : box) value = std::fmin(std::fmax(value, 0.0f), 1.0f);
  return box;
}

float box_pair_cost(const Box& t, std::string_view track_group, const Box& d, std::string_view detection_group) {
  if (track_group != detection_group) return 10.0f;
  const float inter = std::max(0.0f, std::min(t[2], d[2]) - std::max(t[0], d[0])) *
                      std::max(0.0f, std::min(t[3], d[3]) - std::max(t[1], d[1]));
  const float uni = std::max(0.0f, t[2] - t[0]) * std::max(0.0f, t[3] - t[1]) +
                    std::max(0.0f, d[2] - d[0]) * std::max(0.0f, d[3] - d[1]) - inter;
  if (uni <= 0.0f) return 1.0f;
  return 1.0f - inter / uni;
}

std::vector<std::int32_t> solve_assignment(const std::vector<std::vector<float>>& cost) {
  const std::size_t rows = cost.size();
  if (rows == 0) return {};
  const std::size_t cols = cost.front().size();
  if (cols == 0) return std::vector<std::int32_t>(rows, -1);

  // A sanitised copy: with an infinite or NaN entry the path search could find no column at all.
  std::vector<double> matrix(rows * cols, kUnusableCost);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::size_t given = std::min(cols, cost[i].size());
    for (std::size_t j = 0; j < given; ++j) {
      const float value = cost[i][j];
      if (std::isfinite(value)) matrix[i * cols + j] = value;
    }
  }
  if (rows <= cols) return solve_wide(matrix, rows, cols);

  std::vector<double> transposed(rows * cols);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) transposed[j * rows + i] = matrix[i * cols + j];
  }
  const std::vector<std::int32_t> by_column = solve_wide(transposed, cols, rows);
  std::vector<std::int32_t> answer(rows, -1);
  for (std::size_t j = 0; j < cols; ++j) {
    if (by_column[j] >= 0) answer[static_cast<std::size_t>(by_column[j])] = static_cast<std::int32_t>(j);
  }
  return answer;
}

std::vector<std::pair<std::size_t, std::size_t>> associate(std::span<const GroupedBox> tracks,
                                                           std::span<const GroupedBox> detections, float match_iou) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  if (tracks.empty() || detections.empty()) return pairs;
  std::vector<std::vector<float>> cost(tracks.size(), std::vector<float>(detections.size()));
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    for (std::size_t j = 0; j < detections.size(); ++j) {
      cost[i][j] = box_pair_cost(tracks[i].box, tracks[i].group, detections[j].box, detections[j].group);
    }
  }
  const std::vector<std::int32_t> assigned = solve_assignment(cost);
  const float limit = 1.0f - match_iou;
  for (std::size_t i = 0; i < assigned.size(); ++i) {
    if (assigned[i] < 0) continue;
    const auto j = static_cast<std::size_t>(assigned[i]);
    if (limit >= cost[i][j]) pairs.emplace_back(i, j);  // false for NaN
  }
  return pairs;
}

std::vector<Track> BoxTracker::update(const std::vector<GroupedDetection>& detections, double now) {
  for (KalmanTrack& track : tracks_) {
    kalman_predict(track.filter);
    track.box = box_from_state(track.filter);
  }

  std::vector<std::size_t> high, low;
  for (std::size_t i = 0; i < detections.size(); ++i) {
    const float confidence = detections[i].confidence;
    if (confidence >= kHighThreshold) {
      high.push_back(i);
    } else if (confidence >= kLowThreshold && confidence < kHighThreshold) {
      low.push_back(i);
    }
  }

  std::vector<char> track_matched(tracks_.size(), 0);
  std::vector<char> high_matched(high.size(), 0);

  std::vector<GroupedBox> track_boxes;
  for (const KalmanTrack& track : tracks_) track_boxes.push_back({track.box, track.group});
  std::vector<GroupedBox> detection_boxes;
  for (std::size_t index : high) detection_boxes.push_back({detections[index].box, detections[index].group});
  for (const auto& [t, d] : associate(track_boxes, detection_boxes, kMatchIou)) {
    apply_match(tracks_[t], detections[high[d]], now);
    track_matched[t] = 1;
    high_matched[d] = 1;
  }

  std::vector<std::size_t> candidates;
  track_boxes.clear();
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    if (track_matched[i] || tracks_[i].state == TrackState::Lost) continue;
    candidates.push_back(i);
    track_boxes.push_back({tracks_[i].box, tracks_[i].group});
  }
  detection_boxes.clear();
  for (std::size_t index : low) detection_boxes.push_back({detections[index].box, detections[index].group});
  for (const auto& [c, d] : associate(track_boxes, detection_boxes, kMatchIou)) {
    apply_match(tracks_[candidates[c]], detections[low[d]], now);
    track_matched[candidates[c]] = 1;
  }

  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    if (track_matched[i]) continue;
    tracks_[i].misses += 1;
    if (tracks_[i].state != TrackState::Tentative) tracks_[i].state = TrackState::Lost;
  }
  std::erase_if(tracks_, [](const KalmanTrack& track) {
    return track.misses > kMaxMisses || (track.state == TrackState::Tentative && track.misses != 0);
  });

  for (std::size_t k = 0; k < high.size(); ++k) {
    const GroupedDetection& detection = detections[high[k]];
    if (high_matched[k] || !(detection.confidence >= kBirthThreshold)) continue;
    KalmanTrack track;
    track.group = detection.group;
    track.label = detection.label;
    track.track_id = next_track_id_++;
    track.box = detection.box;
    track.first_seen = now;
    track.last_seen = now;
    track.score = detection.confidence;
    track.hits = 1;
    track.state = TrackState::Tentative;
    track.filter = kalman_initiate(detection.box);
    track.misses = 0;
    tracks_.push_back(std::move(track));
  }

  std::vector<Track> confirmed;
  for (const KalmanTrack& track : tracks_) {
    if (track.state == TrackState::Tracked) confirmed.push_back(static_cast<const Track&>(track));
  }
  return confirmed;
}

}  // namespace corvane::vision
