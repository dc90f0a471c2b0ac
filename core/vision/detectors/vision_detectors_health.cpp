#include "core/vision/detectors/vision_detectors_health.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

namespace corvane::vision {

namespace {

using nlohmann::json;

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
constexpr std::uint64_t kGoldenRatio = 0x9e3779b97f4a7c15ull;

constexpr std::uint64_t kMinThresholdS = 30;
constexpr std::uint64_t kMaxThresholdS = 300;
constexpr auto kRecoveryWindow = std::chrono::seconds{600};
constexpr auto kUnstableHold = std::chrono::seconds{1800};
constexpr std::size_t kUnstableRecoveries = 3;  // more than 2 recoveries inside the window

constexpr std::size_t kCellRows = 12;
constexpr std::size_t kCellCols = 16;

// Time from `since` to `now`; a clock that stepped back counts as no time at all.
std::chrono::nanoseconds elapsed(WallTime since, WallTime now) {
  return now > since ? now - since : std::chrono::nanoseconds{0};
}

json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// Band i of `parts` over `size` items: [size*i/parts, max(size*(i+1)/parts, start+1)) capped at size.
std::pair<std::size_t, std::size_t> band(std::size_t size, std::size_t parts, std::size_t i) {
  const std::size_t start = size * i / parts;
  const std::size_t end = std::min(std::max(size * (i + 1) / parts, start + 1), size);
  return {start, end};
}

// Sum and sum of squares of `n` grey values, in 32-bit pieces that cannot overflow (the compiler
// vectorises those).
std::uint64_t segment_sum(const std::uint8_t* g, std::size_t n, std::uint64_t& squares) {
  constexpr std::size_t kPiece = 65536;  // 65536 * 255^2 < 2^32
  std::uint64_t sum = 0;
  squares = 0;
  for (std::size_t start = 0; start < n; start += kPiece) {
    const std::size_t end = std::min(n, start + kPiece);
    std::uint32_t s = 0;
    std::uint32_t sq = 0;
    for (std::size_t c = start; c < end; ++c) {
      const std::uint32_t v = g[c];
      s += v;
      sq += v * v;
    }
    sum += s;
    squares += sq;
  }
  return sum;
}

// Sum of |g[c] - g[c + 1]| over a row of `n` grey values, in 32-bit pieces like segment_sum.
std::uint64_t neighbour_differences(const std::uint8_t* g, std::size_t n) {
  constexpr std::size_t kPiece = std::size_t{1} << 24;  // 2^24 * 255 < 2^32
  std::uint64_t total = 0;
  for (std::size_t start = 0; start + 1 < n; start += kPiece) {
    const std::size_t end = std::min(n - 1, start + kPiece);
    std::uint32_t d = 0;
    for (std::size_t c = start; c < end; ++c) d += static_cast<std::uint32_t>(std::abs(g[c] - g[c + 1]));
    total += d;
  }
  return total;
}

}  // namespace

std::uint64_t frame_fingerprint(std::span<const std::uint8_t> rgb) {
  const std::size_t n = rgb.size();
  const std::size_t step = n < 1024 ? 1 : n / 1024;
  std::uint64_t h = kFnvOffset;
  for (std::size_t i = 0; i < n; i += step) h = (h ^ ((rgb[i] >> 4) + kGoldenRatio)) * kFnvPrime;
  return h;
}

// ---- camera_offline ----

const DetectorManifest& CameraOfflineDetector::manifest() const { return camera_offline_manifest(); }

void CameraOfflineDetector::configure(const json& params) {
  threshold_s_ = kDefaultThresholdS;
  if (!params.is_object()) return;
  const auto it = params.find("threshold_s");
  if (it == params.end()) return;
  // Only a number written as a non-negative integer counts; 45.0 and "45" do not.
  std::uint64_t value = 0;
  if (it->is_number_unsigned()) {
    value = it->get<std::uint64_t>();
  } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    value = static_cast<std::uint64_t>(it->get<std::int64_t>());
  } else {
    return;
  }
  threshold_s_ = std::clamp(value, kMinThresholdS, kMaxThresholdS);
}

std::vector<DetectorOutput> CameraOfflineDetector::process(const DetectorFrame* frame, WallTime now) {
  if (!first_seen_at_) first_seen_at_ = now;

  if (frame != nullptr) {
    const std::uint64_t f = frame_fingerprint(frame->rgb);
    if (!has_fingerprint_ || f != last_fingerprint_) {
      last_change_at_ = now;
      has_fingerprint_ = true;
      last_fingerprint_ = f;
      if (outage_since_) {
        if (offline_reached_) {
          ++cycle_count_;
          recoveries_.push_back(now);
          last_recovery_at_ = now;
          while (!recoveries_.empty() && elapsed(recoveries_.front(), now) > kRecoveryWindow) {
            recoveries_.pop_front();
          }
          if (recoveries_.size() >= kUnstableRecoveries && !unstable_since_) unstable_since_ = now;
        } else {
          ++jitter_count_;
        }
        outage_since_.reset();
        offline_reached_ = false;
      }
    } else if (!outage_since_) {
      outage_since_ = last_change_at_;
      reason_ = "freeze";
    }
  } else if (!outage_since_) {
    outage_since_ = last_change_at_ ? *last_change_at_ : first_seen_at_ ? *first_seen_at_ : now;
    reason_ = "stream_down";
  }

  if (unstable_since_ && last_recovery_at_ && elapsed(*last_recovery_at_, now) >= kUnstableHold) {
    unstable_since_.reset();
    recoveries_.clear();
  }

  bool offline = false;
  json outage = nullptr;
  if (outage_since_) {
    const auto length_s = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(elapsed(*outage_since_, now)).count());
    if (length_s >= threshold_s_) {
      offline_reached_ = true;
      offline = true;
    }
    outage = length_s;
  }

  const json detail{{"reason", offline ? json(reason_) : json(nullptr)},
                    {"outage_s", std::move(outage)},
                    {"jitter_count", jitter_count_},
                    {"cycle_count", cycle_count_}};
  std::vector<DetectorOutput> outputs(2);
  outputs[0].event_code = "camera_offline";
  outputs[0].detail = detail;
  outputs[0].active = offline && !unstable_since_;
  outputs[1].event_code = "link_unstable";
  outputs[1].detail = detail;
  outputs[1].active = unstable_since_.has_value();
  return outputs;
}

// ---- camera_occlusion ----

OcclusionStats occlusion_stats(const DetectorFrame& frame) {
  OcclusionStats stats;
  const std::size_t w = frame.width;
  const std::size_t h = frame.height;
  const std::size_t pixels = frame.rgb.size() / 3;
  if (w == 0 || h == 0 || pixels / w < h) return stats;

  std::array<std::pair<std::size_t, std::size_t>, kCellRows> row_bands;
  std::array<std::pair<std::size_t, std::size_t>, kCellCols> col_bands;
  for (std::size_t i = 0; i < kCellRows; ++i) row_bands[i] = band(h, kCellRows, i);
  for (std::size_t j = 0; j < kCellCols; ++j) col_bands[j] = band(w, kCellCols, j);

  // One pass, a row of grey values at a time: the frame's own sum and edges once per row, and the
  // cell sums of every cell the row falls in (bands overlap only on frames under 12 x 16).
  std::array<std::array<std::uint64_t, kCellCols>, kCellRows> cell_sum{};
  std::array<std::array<std::uint64_t, kCellCols>, kCellRows> cell_squares{};
  std::vector<std::uint8_t> row(w);
  std::uint64_t sum = 0;
  std::uint64_t diff = 0;
  for (std::size_t r = 0; r < h; ++r) {
    rgb_row_to_luma(frame.rgb.data() + 3 * r * w, w, row.data());
    const std::uint8_t* g = row.data();
    diff += neighbour_differences(g, w);
    std::array<std::uint64_t, kCellCols> seg_sum{};
    std::array<std::uint64_t, kCellCols> seg_squares{};
    for (std::size_t j = 0; j < kCellCols; ++j) {
      seg_sum[j] = segment_sum(g + col_bands[j].first, col_bands[j].second - col_bands[j].first, seg_squares[j]);
    }
    if (w >= kCellCols) {
      // Column bands split the row without overlap here.
      for (const std::uint64_t v : seg_sum) sum += v;
    } else {
      for (std::size_t c = 0; c < w; ++c) sum += g[c];
    }
    for (std::size_t i = 0; i < kCellRows; ++i) {
      if (r < row_bands[i].first || r >= row_bands[i].second) continue;
      for (std::size_t j = 0; j < kCellCols; ++j) {
        cell_sum[i][j] += seg_sum[j];
        cell_squares[i][j] += seg_squares[j];
      }
    }
  }
  // The mean is over every grey value the bytes hold, also past width x height.
  std::size_t counted = w * h;
  if (pixels > counted) {
    const auto tail = rgb_to_luma(std::span(frame.rgb).subspan(3 * counted, 3 * (pixels - counted)), 3);
    for (const std::uint8_t v : tail) sum += v;
    counted = pixels;
  }
  stats.mean_luma = static_cast<double>(sum) / static_cast<double>(counted);
  if (w >= 2) stats.edge_energy = static_cast<double>(diff) / (static_cast<double>(h) * static_cast<double>(w - 1));

  std::size_t flat = 0;
  for (std::size_t i = 0; i < kCellRows; ++i) {
    for (std::size_t j = 0; j < kCellCols; ++j) {
      // Standard deviation below 4 <=> n * sum of squares - sum^2 < 16 n^2, exact in integers.
      const unsigned __int128 n = static_cast<unsigned __int128>(row_bands[i].second - row_bands[i].first) *
                                  (col_bands[j].second - col_bands[j].first);
      const unsigned __int128 s = cell_sum[i][j];
      const unsigned __int128 spread = n * cell_squares[i][j] - s * s;
      if (spread < 16 * n * n) ++flat;
    }
  }
  stats.flat_ratio = static_cast<double>(flat) / static_cast<double>(kCellRows * kCellCols);
  return stats;
}

const DetectorManifest& CameraOcclusionDetector::manifest() const { return camera_occlusion_manifest(); }

void CameraOcclusionDetector::configure(const json& params) {
  ratio_threshold_ = kDefaultRatioThreshold;
  if (!params.is_object()) return;
  const auto it = params.find("ratio_threshold");
  if (it == params.end() || !it->is_number()) return;
  const double value = it->get<double>();
  if (std::isfinite(value)) ratio_threshold_ = std::clamp(value, 0.5, 0.9);
}

void CameraOcclusionDetector::update_baseline(double e) {
  edge_baseline_ = has_baseline_ ? 0.95 * edge_baseline_ + 0.05 * e : e;
  has_baseline_ = true;
}

std::vector<DetectorOutput> CameraOcclusionDetector::process(const DetectorFrame* frame, WallTime) {
  std::vector<DetectorOutput> outputs(1);
  DetectorOutput& out = outputs[0];
  out.event_code = "camera_occlusion";
  if (frame == nullptr) return outputs;

  const std::uint64_t f = frame_fingerprint(frame->rgb);
  if (has_fingerprint_ && f == last_fingerprint_) {
    out.detail = json{{"reason", "frozen_frame"}};
    return outputs;
  }
  has_fingerprint_ = true;
  last_fingerprint_ = f;

  const OcclusionStats stats = occlusion_stats(*frame);
  const double e = stats.edge_energy / std::max(stats.mean_luma, 1.0);
  bool active = false;
  if (ratio_threshold_ > stats.flat_ratio) {
    update_baseline(e);
  } else if (has_baseline_ && edge_baseline_ > 0.05 && e >= 0.35 * edge_baseline_) {
    // Flat cells, but most of the usual texture is still there.
    update_baseline(e);
  } else {
    active = true;
  }
  out.confidence = static_cast<float>(stats.flat_ratio);
  out.detail = json{{"flat_ratio", number_or_null(stats.flat_ratio)},
                    {"mean_luma", number_or_null(stats.mean_luma)},
                    {"edge_energy", number_or_null(stats.edge_energy)}};
  out.active = active;
  return outputs;
}

}  // namespace corvane::vision
