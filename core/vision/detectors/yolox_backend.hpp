#pragma once
// The YOLOX detection backend: a `SharedYoloxBackend` is one handle on a loaded YOLOX network that
// every handle of the same model shares. Its `detect` letterboxes the frame into the top-left corner
// of the S x S input, runs the network under the network's lock, decodes the [1, N, 85] grid output
// and thins it per class. Boxes come back normalised to the frame (x by the picture's width in the
// input, y by its height), so that regions and lines drawn on the frame compare with them directly.
//
// Threads: `detect` blocks for one inference and waits for the network's lock, so callers run it on
// a compute pool. Handles may be moved between threads; the loaders below may be called from any
// thread. The pure steps (letterbox, grid, decoding) hold no state.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/vision/detectors/vision_detectors.hpp"
#include "core/vision/detectors/vision_models.hpp"
#include "core/vision/detectors/vision_onnx_backend.hpp"
#include "core/vision/detectors/vision_onnx_decode.hpp"
#include "core/vision/onnx/onnx_engine.hpp"

namespace corvane::vision {

inline constexpr std::size_t kYoloxRowWidth = 5 + kCocoClasses;  // cx, cy, w, h, objectness, 80 classes
inline constexpr float kYoloxScoreThreshold = 0.1f;
inline constexpr float kYoloxIouLimit = 0.45f;

// The input tensor [1, 3, S, S]: the frame scaled by u = min(S / W, S / H) with nearest neighbours
// into the top-left corner, planes R, G, B of byte / 255, the rest 114 / 255. Fails for a frame
// without pixels or with fewer bytes than W x H x 3, and for S 0 or too large.
Result<OnnxTensor> yolox_letterbox(const DetectorFrame& frame, std::uint32_t input_size);

// How much of the input the frame's picture spans, in input pixels: u x W across, u x H down.
struct YoloxExtent {
  float x = 0.0f;
  float y = 0.0f;
};
YoloxExtent yolox_frame_extent(std::uint32_t input_size, std::uint32_t width, std::uint32_t height);

// Where output row `row` sits: strides 8, 16 and 32 in turn, each ⌊S / stride⌋ cells a side, row by
// row of cells. None past the last cell of stride 32.
struct YoloxGridCell {
  std::uint32_t stride = 0;
  std::uint32_t gx = 0;
  std::uint32_t gy = 0;

  bool operator==(const YoloxGridCell&) const = default;
};
std::optional<YoloxGridCell> yolox_grid_cell_for_tests(std::uint32_t input_size, std::size_t row);

// One output row decoded onto its grid cell: centre and size in input pixels, then the scores as the
// network gives them (`class_scores` views the output row, 80 values).
struct YoloxCandidate {
  float cx = 0.0f;
  float cy = 0.0f;
  float w = 0.0f;
  float h = 0.0f;
  float objectness = 0.0f;
  std::span<const float> class_scores;
};

// The candidates of `rows` (row-major, kYoloxRowWidth floats each) in grid order, stopping at the end
// of the rows or of the grid, whichever comes first.
std::vector<YoloxCandidate> yolox_grid_candidates(std::span<const float> rows, std::uint32_t input_size);

// Scores (class score x objectness, the lowest class on ties), the threshold, boxes divided by
// `extent` and clamped to [0, 1], a stable sort by confidence and class-wise suppression above IoU
// 0.45, then COCO labels. A candidate with objectness 0 or below, or a box coordinate that is not
// finite, is dropped. `extent` {S, S} normalises to the input square instead of the frame.
std::vector<BackendDetection> yolox_decode_candidates(std::span<const YoloxCandidate> candidates, YoloxExtent extent,
                                                      float threshold);

// Letterbox, run, decode on one network; the caller holds `model.mutex`. Engine failures are
// "推理失败：{}" and "输出读取失败：{}"; an output not of rank 3 ending in 85 is
// "模型输出形状不符：{shape}（期望 [1,N,85]）".
Result<std::vector<BackendDetection>> yolox_infer(YoloxModel& model, const DetectorFrame& frame);

class SharedYoloxBackend final : public DetectionBackend {
 public:
  explicit SharedYoloxBackend(std::shared_ptr<YoloxModel> model);

  // Waits for the network's lock and runs `yolox_infer`. Anything thrown under the lock poisons the
  // network for good: that call and every later one on any of its handles give
  // "YOLOX 共享后端锁中毒".
  Result<std::vector<BackendDetection>> detect(const DetectorFrame& frame) override;
  // The model id with the engine suffix, e.g. "yolox_nano_ocvdnn".
  std::string_view name() const override;

  const std::shared_ptr<YoloxModel>& model() const { return model_; }

 private:
  std::shared_ptr<YoloxModel> model_;
};

// A new handle on the store's network of "yolox_s", "yolox_m" or "yolox_nano"; null for any other id
// (without asking the store) and whenever the store has no network for it.
std::shared_ptr<DetectionBackend> load_yolox_variant(ModelStore& store, std::string_view model_id);

// A new handle on the intrusion detector's own "yolox_nano" network, loaded at the store's first
// call and kept for the store's life once loaded (the program's store: the process). A missing file
// leaves it absent without a line, a failed load with the warning
// "vision: YOLOX 模型加载失败（闯入检测不可用）：{error}"; either is tried again when the file has
// changed, by the store's back-off (ModelRetry). Null while absent.
std::shared_ptr<DetectionBackend> intrusion_yolox_backend(ModelStore& store);

// The detector factory's loaders over `store`, which must outlive them.
DetectorLoaders detector_loaders(ModelStore& store);

}  // namespace corvane::vision
