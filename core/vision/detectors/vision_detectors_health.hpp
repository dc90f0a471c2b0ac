#pragma once
// The camera health detectors: `camera_offline` (stream down or picture frozen, and a link that
// keeps dropping) and `camera_occlusion` (a covered or blank view). Both work on the frame's bytes
// alone, without a model. Owned by one camera's worker (see vision_detectors.hpp).
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "core/vision/detectors/vision_detectors.hpp"

namespace corvane::vision {

// 64-bit fingerprint of a frame's bytes: about 1024 evenly spaced bytes, only their upper four
// bits, so sensor noise below 16 levels leaves it unchanged.
std::uint64_t frame_fingerprint(std::span<const std::uint8_t> rgb);

class CameraOfflineDetector final : public Detector {
 public:
  static constexpr std::uint64_t kDefaultThresholdS = 60;

  const DetectorManifest& manifest() const override;
  void configure(const nlohmann::json& params) override;
  // Two outputs: "camera_offline", then "link_unstable", sharing one detail.
  std::vector<DetectorOutput> process(const DetectorFrame* frame, WallTime now) override;

  std::uint64_t threshold_s_for_tests() const { return threshold_s_; }

 private:
  bool has_fingerprint_ = false;
  std::uint64_t last_fingerprint_ = 0;
  std::deque<WallTime> recoveries_;  // ends of outages that had counted as offline, oldest first
  std::string reason_ = "stream_down";
  std::uint64_t threshold_s_ = kDefaultThresholdS;
  std::optional<WallTime> first_seen_at_;
  std::optional<WallTime> last_change_at_;
  std::optional<WallTime> outage_since_;
  std::uint32_t jitter_count_ = 0;
  std::uint32_t cycle_count_ = 0;
  std::optional<WallTime> unstable_since_;
  std::optional<WallTime> last_recovery_at_;
  bool offline_reached_ = false;
};

// What the occlusion detector measures of one frame.
struct OcclusionStats {
  double flat_ratio = 1.0;  // share of the 12 x 16 cells whose luma deviation is below 4
  double mean_luma = 0.0;
  double edge_energy = 0.0;  // mean |luma difference| of horizontal neighbours
};

// A frame whose width or height is 0 or whose bytes hold fewer than width * height pixels gives
// flat_ratio 1.0, mean_luma 0 and edge_energy 0.
OcclusionStats occlusion_stats(const DetectorFrame& frame);

class CameraOcclusionDetector final : public Detector {
 public:
  static constexpr double kDefaultRatioThreshold = 0.7;

  const DetectorManifest& manifest() const override;
  void configure(const nlohmann::json& params) override;
  // One "camera_occlusion" output.
  std::vector<DetectorOutput> process(const DetectorFrame* frame, WallTime now) override;

  double ratio_threshold_for_tests() const { return ratio_threshold_; }
  // The smoothed normalised edge energy of unoccluded views; none before the first.
  std::optional<double> edge_baseline_for_tests() const {
    return has_baseline_ ? std::optional<double>(edge_baseline_) : std::nullopt;
  }

 private:
  void update_baseline(double e);

  bool has_baseline_ = false;
  double edge_baseline_ = 0.0;
  bool has_fingerprint_ = false;
  std::uint64_t last_fingerprint_ = 0;
  double ratio_threshold_ = kDefaultRatioThreshold;
};

}  // namespace corvane::vision
