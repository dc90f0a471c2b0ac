#pragma once
// The line-crossing counter: the backend's persons and vehicles are tracked by a BoxTracker and
// every counting line remembers on which side of it each track was last seen; a track seen on the
// other side counts once, in the direction of its move. Counts grow for the life of the instance
// and are reported with every frame; the outputs are never active.
//
// Owned by one camera's worker (see vision_detectors.hpp); `process` blocks for one inference.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/vision/detectors/vision_detectors.hpp"
#include "core/vision/detectors/vision_tracker.hpp"

namespace corvane::vision {

// The first backend of: `picodet_or_ppyoloe`(id), `yolox_variant`(id), `yolox_variant`("yolox_s")
// and `yolox_variant`("yolox_nano"), the last two skipped when they are `id`; null when none loads.
std::shared_ptr<DetectionBackend> load_detection_model(const DetectorLoaders& loaders, std::string_view id);

// `model_id` of `params` when it is a non-empty text other than `model_id`: it becomes `model_id`
// and `backend` is released, then replaced by `load_detection_model`. Else both stay.
void read_model_choice(const nlohmann::json& params, const DetectorLoaders& loaders, std::string& model_id,
                       std::shared_ptr<DetectionBackend>& backend);

struct LineSideCounter {
  std::string id;
  std::map<std::uint64_t, int> last_side;  // track id -> last non-zero side, -1 or +1
  float ax = 0.0f, ay = 0.0f, bx = 0.0f, by = 0.0f;
  std::uint64_t to_positive = 0;
  std::uint64_t to_negative = 0;
};

struct CountingLine {
  std::string id;
  LineSideCounter person;
  LineSideCounter vehicle;
};

// One frame of one counter: each track's box centre is put on a side of the whole line through a
// and b (+1 right of a->b in image coordinates, -1 left, 0 within 1e-6); a change of non-zero side
// counts one crossing. Side 0 leaves the stored side alone.
void update_line_side(LineSideCounter& counter, const std::vector<Track>& tracks);

// Valid `lines` elements ({id: non-empty text, a and b: arrays whose first two are numbers}) in
// order; anything else is skipped.
std::vector<CountingLine> read_counting_lines(const nlohmann::json& params);

class FlowCountingDetector final : public Detector {
 public:
  explicit FlowCountingDetector(DetectorLoaders loaders);

  const DetectorManifest& manifest() const override;
  void configure(const nlohmann::json& params) override;
  // "count_person", then "count_vehicle", with the same detail.
  std::vector<DetectorOutput> process(const DetectorFrame* frame, WallTime now) override;

  const std::vector<CountingLine>& lines() const { return lines_; }
  const std::string& model_id() const { return model_id_; }
  const std::shared_ptr<DetectionBackend>& backend() const { return backend_; }
  float min_confidence() const { return min_confidence_; }

 private:
  DetectorLoaders loaders_;
  BoxTracker tracker_;
  std::vector<CountingLine> lines_;
  std::string model_id_ = "yolox_s";
  std::shared_ptr<DetectionBackend> backend_;
  float min_confidence_ = 0.5f;
};

}  // namespace corvane::vision
