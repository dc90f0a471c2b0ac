#pragma once
// The operations detectors. `dock_door_open` compares the mean brightness of 6 x 8 blocks of the
// door region with a door-closed baseline that arrives with the parameters, with hysteresis
// between an open and a close score. `intrusion` reports at every frame whether a person or a
// vehicle the YOLOX backend finds lies in its region. Owned by one camera's worker (see
// vision_detectors.hpp); `IntrusionDetector::process` blocks for one inference.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/vision/detectors/vision_detectors.hpp"

namespace corvane::vision {

inline constexpr std::size_t kDoorBlocks = 48;  // 6 row bands x 8 column bands
using DoorBlocks = std::array<double, kDoorBlocks>;

// Mean grey value of each block of `region`, row band by row band from the top, column band by
// column band from the left. A region smaller than 6 rows or 8 columns repeats one-pixel bands; a
// region starting on the right or bottom border reads the last column or row. None when the frame
// has no pixels or its bytes are shorter than width * height * 3.
std::optional<DoorBlocks> door_block_brightness(const DetectorFrame& frame, const RegionXywh& region);

class DockDoorDetector final : public Detector {
 public:
  static constexpr double kDefaultOpenScore = 0.18;
  static constexpr double kDefaultCloseScore = 0.1;

  const DetectorManifest& manifest() const override;
  void configure(const nlohmann::json& params) override;
  // One "dock_door_open" output whose subject is the door reference; `now` is not used.
  std::vector<DetectorOutput> process(const DetectorFrame* frame, WallTime now) override;

  const std::optional<RegionXywh>& roi() const { return roi_; }
  const std::string& door_ref() const { return door_ref_; }
  const std::optional<DoorBlocks>& baseline() const { return baseline_; }
  double open_score_for_tests() const { return open_score_; }
  double close_score_for_tests() const { return close_score_; }
  bool open() const { return open_; }

 private:
  std::optional<RegionXywh> roi_;
  std::string door_ref_;
  std::optional<DoorBlocks> baseline_;
  double open_score_ = kDefaultOpenScore;
  double close_score_ = kDefaultCloseScore;
  bool open_ = false;
};

// The labels that count as an intruder, matched exactly.
inline constexpr std::array<std::string_view, 6> kIntrusionLabels{"person",     "bicycle", "car",
                                                                  "motorcycle", "bus",     "truck"};

class IntrusionDetector final : public Detector {
 public:
  static constexpr float kDefaultMinConfidence = 0.5f;

  // `backend` null: the intrusion network is not there, every frame says "backend_unavailable".
  explicit IntrusionDetector(std::shared_ptr<DetectionBackend> backend);

  const DetectorManifest& manifest() const override;
  // Reads `roi` (xywh_to_box; anything else watches the whole frame) and `min_confidence` (a finite
  // number clamped to [0.1, 0.95], else 0.5). Keeps the backend.
  void configure(const nlohmann::json& params) override;
  // One "intrusion" output for the current frame alone; `now` is not used.
  std::vector<DetectorOutput> process(const DetectorFrame* frame, WallTime now) override;

  const std::optional<RegionXywh>& roi() const { return roi_; }
  float min_confidence() const { return min_confidence_; }
  const std::shared_ptr<DetectionBackend>& backend() const { return backend_; }

 private:
  std::optional<RegionXywh> roi_;
  std::shared_ptr<DetectionBackend> backend_;
  float min_confidence_ = kDefaultMinConfidence;
};

}  // namespace corvane::vision
