#pragma once
// The head decoders of the shared ONNX detection backend: each turns the output tensors of one head
// kind into labelled boxes. Dense heads (PicoDet, NanoDet, PP-YOLOE+) give candidates that are
// sorted by score and thinned per class; the other three read the model's own final detections.
// Also the COCO 2017 class names and category ids, and the tracker's match cost row.
//
// Pure code, no I/O, no state: any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/result.hpp"
#include "core/vision/detectors/vision_tracker.hpp"
#include "core/vision/onnx/onnx_engine.hpp"

namespace corvane::vision {

// One detected object: a COCO class name, the box x1, y1, x2, y2 normalised to the network input
// (for stretched input: to the frame) and clamped to [0, 1], the model's confidence.
struct BackendDetection {
  std::string label;
  Box box{};
  float confidence = 0.0f;

  bool operator==(const BackendDetection&) const = default;
};

inline constexpr std::size_t kCocoClasses = 80;

// Index 0 "person" ... 79 "toothbrush".
const std::array<std::string_view, kCocoClasses>& coco_class_names();
// COCO category id (1 to 90) -> class index; none for 0, the unused ids and anything else.
std::optional<std::size_t> coco_category_index(std::int64_t category_id);

// How LabelsBoxesScores boxes are given.
enum class BoxMode { InputPixels, ImagePixels, NormalizedCenter };

struct LabelsBoxesScoresHead {
  BoxMode box_mode = BoxMode::InputPixels;
  std::size_t labels = 0;  // output indices
  std::size_t boxes = 1;
  std::size_t scores = 2;
};
struct NmsBoxesHead {};
struct NanoDetHead {
  std::uint32_t reg_max = 7;
  std::vector<std::uint32_t> strides;
};
struct DetrHead {
  std::size_t labels = 0;  // output indices
  std::size_t dets = 1;
};
struct PicoDetHead {
  std::uint32_t reg_max = 7;
  std::vector<std::uint32_t> strides;
};
struct PpYoloePlusHead {
  std::size_t output = 0;
};

using OnnxHead = std::variant<LabelsBoxesScoresHead, NmsBoxesHead, NanoDetHead, DetrHead, PicoDetHead, PpYoloePlusHead>;

// What every decoder is given beside the outputs.
struct DecodeInputs {
  float input_width = 0.0f;  // W, H: the network input
  float input_height = 0.0f;
  float frame_width = 0.0f;  // w, h: the frame
  float frame_height = 0.0f;
  float score_threshold = 0.0f;  // kept when the score is at least this
};

using Detections = std::vector<BackendDetection>;

Result<Detections> decode_picodet(std::span<const OnnxTensor> outputs, const DecodeInputs& in, const PicoDetHead& head);
Result<Detections> decode_ppyoloe_plus(std::span<const OnnxTensor> outputs, const DecodeInputs& in,
                                       const PpYoloePlusHead& head);
Result<Detections> decode_nanodet(std::span<const OnnxTensor> outputs, const DecodeInputs& in, const NanoDetHead& head);
Result<Detections> decode_detr(std::span<const OnnxTensor> outputs, const DecodeInputs& in, const DetrHead& head);
Result<Detections> decode_nms_boxes(std::span<const OnnxTensor> outputs, const DecodeInputs& in);
Result<Detections> decode_labels_boxes_scores(std::span<const OnnxTensor> outputs, const DecodeInputs& in,
                                              const LabelsBoxesScoresHead& head);
// The decoder of the head's kind.
Result<Detections> decode_head(std::span<const OnnxTensor> outputs, const DecodeInputs& in, const OnnxHead& head);

// ---- steps shared by the dense heads, exposed for their tests ----

struct Candidate {
  std::size_t class_index = 0;  // 0 to 79
  float score = 0.0f;
  Box box{};
};

// The expected distance of one side: softmax-weighted mean of the bin indices times the stride.
float distribution_distance(std::span<const float> bins, float stride);
// The first class with the highest value, starting from class 0 at score 0 (strictly greater wins).
std::pair<std::size_t, float> best_class(std::span<const float> values);
// Stable, highest score first; NaN scores count as equal to everything.
void sort_candidates(std::vector<Candidate>& candidates);
// Keeps a candidate unless a kept one of the same class overlaps it with IoU above `iou_limit`.
std::vector<Candidate> suppress(const std::vector<Candidate>& sorted, float iou_limit = 0.5f);
Detections candidates_to_detections(const std::vector<Candidate>& kept);
// I / (A1 + A2 - I); none when the union is not positive.
std::optional<float> box_iou(const Box& a, const Box& b);

// One cost per box of `others`: 1 - IoU for the same label (1 when the union is not positive),
// 10 for another label.
std::vector<float> track_match_cost_row_for_tests(const BackendDetection& one,
                                                  std::span<const BackendDetection> others);

}  // namespace corvane::vision
