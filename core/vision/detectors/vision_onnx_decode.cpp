/*
 * Turns the raw output tensors of several kinds of detection model into one list of labelled
 * boxes, with corners as fractions from 0 to 1. The type of the head variant picks the decoder.
 * The dense decoders score every cell or row, collect candidates that reach the threshold, then
 * sort them and suppress overlaps per class; the others take the model's rows as final and keep
 * their order. Shapes are checked before rows are read, because the row spans do no bounds check
 * of their own. Class indices are positions in one table of 80 names.
 */
#include "core/vision/detectors/vision_onnx_decode.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::vision {

// The position in the table is the class index the decoders use, so the order must not change. The
// table is built on the first call, which the language makes safe across threads, and the
// reference stays valid afterwards.
const std::array<std::string_view, kCocoClasses>& coco_class_names() {
  static const std::array<std::string_view, kCocoClasses> names = {
      "person",         "bicycle",    "car",           "motorcycle",    "airplane",     "bus",           "train",
      "truck",          "boat",       "traffic light", "fire hydrant",  "stop sign",    "parking meter", "bench",
      "bird",           "cat",        "dog",           "horse",         "sheep",        "cow",           "elephant",
      "bear",           "zebra",      "giraffe",       "backpack",      "umbrella",     "handbag",       "tie",
      "suitcase",       "frisbee",    "skis",          "snowboard",     "sports ball",  "kite",          "baseball bat",
      "baseball glove", "skateboard", "surfboard",     "tennis racket", "bottle",       "wine glass",    "cup",
      "fork",           "knife",      "spoon",         "bowl",          "banana",       "apple",         "sandwich",
      "orange",         "broccoli",   "carrot",        "hot dog",       "pizza",        "donut",         "cake",
      "chair",          "couch",      "potted plant",  "bed",           "dining table", "toilet",        "tv",
      "laptop",         "mouse",      "remote",        "keyboard",      "cell phone",   "microwave",     "oven",
      "toaster",        "sink",       "refrigerator",  "book",          "clock",        "vase",          "scissors",
      "teddy bear",     "hair drier", "toothbrush"};
  return names;
}

// Maps the sparse ids 1..90 onto the 80 table positions. Ten ids have no class and give no value;
// each unused id below the given one moves the index down by one. Id 13 starts at 12, passes only
// 12 in the list and ends at 11, "stop sign"; id 90 starts at 89, passes all ten and ends at 79,
// the last name.
std::optional<std::size_t> coco_category_index(std::int64_t category_id) {
  static constexpr std::array<int, 10> unused = {12, 26, 29, 30, 45, 66, 68, 69, 71, 83};
  if (category_id < 1 || category_id > 90) return std::nullopt;
  std::size_t index = static_cast<std::size_t>(category_id) - 1;
  for (const int u : unused) {
    if (category_id == u) return std::nullopt;
    if (category_id > u) --index;
  }
  return index;
}

namespace {

// A NaN fails both comparisons and comes out unchanged.
float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }
// Corners are clamped one by one, so a box wholly outside collapses onto the border: x from 1.1 to
// 1.3 becomes 1 to 1, with no width.
Box clamped(float x1, float y1, float x2, float y2) { return {clamp01(x1), clamp01(y1), clamp01(x2), clamp01(y2)}; }

// Reads past the model's outputs or past an output's extent end the call with this text.
std::unexpected<Error> mismatch(std::string_view what) { return failf("模型输出不符：{}", what); }

// The pointer refers into the caller's span and is valid only as long as those tensors are.
Result<const OnnxTensor*> output_at(std::span<const OnnxTensor> outputs, std::size_t index) {
  if (index >= outputs.size()) return mismatch(fmt::format("输出 {} 不存在（共 {} 个）", index, outputs.size()));
  return &outputs[index];
}

std::unexpected<Error> bad_shape(std::string_view name, std::span<const std::int64_t> shape) {
  return mismatch(fmt::format("{} {}", name, shape_text(shape)));
}

// Elements of one row [0, i, ...] of a view of rank 2 or more: the product of the dimensions
// after the first two.
std::size_t row_width(const auto& view) {
  // With rank 2 the loop does not run and the width is 1, which lets per-query values come as [1,
  // N] as well as [1, N, 1].
  std::size_t width = 1;
  for (std::size_t i = 2; i < view.rank(); ++i) width *= static_cast<std::size_t>(view.shape[i]);
  return width;
}

// Addresses the first batch entry only. The span is cut without a bounds check, so callers first
// make sure that dimension 0 is at least 1 and that dimension 1 covers i.
template <class T>
std::span<const T> row(const OnnxView<T>& view, std::size_t i) {
  const std::size_t width = row_width(view);
  return view.values.subspan(i * width, width);
}

// Sorting has to come first: suppress keeps whichever box it meets first. The caller's vector is
// reordered in place.
Result<Detections> dense_finish(std::vector<Candidate>& candidates) {
  sort_candidates(candidates);
  return candidates_to_detections(suppress(candidates));
}

}  // namespace

// Expected bin index under a softmax, times the stride. Two equal bins {0, 0} with stride 8 weigh
// 1 each, giving 1 / 2 * 8 = 4 pixels. The result ranges from 0 to (bins - 1) * stride, so reg_max
// 7 reaches 56 pixels at stride 8.
float distribution_distance(std::span<const float> bins, float stride) {
  if (bins.empty()) return 0.0f;
  float m = bins[0];
  for (const float x : bins) {
    if (x > m) m = x;
  }
  float weighted = 0.0f;
  float total = 0.0f;
  for (std::size_t b = 0; b < bins.size(); ++b) {
    // Subtracting the maximum leaves the weights' ratios as they are and makes the largest
    // exponent 0, so exp cannot overflow on large inputs.
    const float w = std::exp(bins[b] - m);
    weighted += static_cast<float>(b) * w;
    total += w;
  }
  // With finite bins the largest one contributes 1, so total is positive. The negated comparison
  // also catches a NaN total, which would otherwise spread into the box.
  if (!(total > 0.0f)) return 0.0f;
  return weighted / total * stride;
}

// The search starts from score 0, so only positive values can win, and of equal values the lower
// index stays. An empty row, or one with nothing above zero, gives {0, 0}, which a positive
// threshold then drops. A NaN never wins, so the scores stay sortable.
std::pair<std::size_t, float> best_class(std::span<const float> values) {
  std::size_t best = 0;
  float score = 0.0f;
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (values[k] > score) {
      score = values[k];
      best = k;
    }
  }
  return {best, score};
}

// Highest score first. The stable sort leaves equal scores in the model's order, so the same
// outputs give the same survivors in suppress.
void sort_candidates(std::vector<Candidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
}

// Boxes are corners x1, y1, x2, y2. For {0, 0, 0.5, 0.5} and {0.25, 0, 0.75, 0.5} the intersection
// is 0.125, the union 0.25 + 0.25 - 0.125 = 0.375 and the result 0.333. Negative sides count as
// zero, so inverted boxes have no area.
std::optional<float> box_iou(const Box& a, const Box& b) {
  const float area_a = std::max(0.0f, a[2] - a[0]) * std::max(0.0f, a[3] - a[1]);
  const float area_b = std::max(0.0f, b[2] - b[0]) * std::max(0.0f, b[3] - b[1]);
  const float iw = std::max(0.0f, std::min(a[2], b[2]) - std::max(a[0], b[0]));
  const float ih = std::max(0.0f, std::min(a[3], b[3]) - std::max(a[1], b[1]));
  const float inter = iw * ih;
  const float uni = area_a + area_b - inter;
  // Two boxes without area have no ratio. Callers decide what that means: suppress treats them as
  // not overlapping, the cost row as the full cost 1.
  if (!(uni > 0.0f)) return std::nullopt;
  return inter / uni;
}

// Greedy suppression; the input must be sorted by falling score. A box is compared only with boxes
// already kept in its own class, so one that overlaps nothing but a dropped box survives, and
// different classes never remove each other.
std::vector<Candidate> suppress(const std::vector<Candidate>& sorted, float iou_limit) {
  std::array<std::vector<Box>, kCocoClasses> kept_boxes;
  std::vector<Candidate> kept;
  for (const Candidate& c : sorted) {
    // The index selects an element of a fixed array, so it has to be checked before use.
    if (c.class_index >= kCocoClasses) continue;
    auto& same = kept_boxes[c.class_index];
    const bool overlapped = std::any_of(same.begin(), same.end(), [&](const Box& k) {
      const auto iou = box_iou(k, c.box);
      // Strictly greater: an overlap exactly at the limit is kept.
      return iou && *iou > iou_limit;
    });
    if (overlapped) continue;
    same.push_back(c.box);
    kept.push_back(c);
  }
  return kept;
}

Detections candidates_to_detections(const std::vector<Candidate>& kept) {
  Detections out;
  out.reserve(kept.size());
  for (const Candidate& c : kept) {
    if (c.class_index >= kCocoClasses) continue;
    out.push_back(BackendDetection{std::string(coco_class_names()[c.class_index]), c.box, c.score});
  }
  return out;
}

// One cost per entry of others, in the same order. Equal labels cost 1 - IoU, which lies between 0
// and 1, so the 10 for different labels is dearer than any pair that shares a label. An IoU of
// 0.333 costs 0.667.
std::vector<float> track_match_cost_row_for_tests(const BackendDetection& one,
                                                  std::span<const BackendDetection> others) {
  std::vector<float> costs;
  costs.reserve(others.size());
  for (const BackendDetection& other : others) {
    if (one.label != other.label) {
      costs.push_back(10.0f);
      continue;
    }
    const auto iou = box_iou(one.box, other.box);
    costs.push_back(iou ? 1.0f - *iou : 1.0f);
  }
  return costs;
}

// Each level has a class tensor at its own index and a distance tensor levels places later. At
// input 416 and stride 8 there are 52 x 52 = 2704 cells, so with reg_max 7 the shapes must be [1,
// 2704, 80] and [1, 2704, 32].
Result<Detections> decode_picodet(std::span<const OnnxTensor> outputs, const DecodeInputs& in,
                                  const PicoDetHead& head) {
  if (outputs.size() < 8) return failf("PicoDet 输出不足 8 张量：实得 {}", outputs.size());
  const std::size_t levels = head.strides.size();
  // Class tensors first, then the distance tensors, both in stride order.
  if (outputs.size() < 2 * levels) {
    return mismatch(fmt::format("{} 层需 {} 张量，实得 {}", levels, 2 * levels, outputs.size()));
  }
  // reg_max is the highest bin index, so there is one bin more: 7 gives 8 bins per side and 32
  // values for the four sides.
  const std::size_t bins = head.reg_max + std::size_t{1};
  const std::size_t dist_width = 4 * bins;
  std::vector<Candidate> all;
  for (std::size_t level = 0; level < levels; ++level) {
    const std::uint32_t stride = head.strides[level];
    // Checked before the stride is used as a divisor.
    if (stride == 0) return mismatch(fmt::format("第 {} 层步长为 0", level));
    auto cls = view_floats(outputs[level]);
    if (!cls) return failf("PicoDet cls 输出 {} 读取失败：{}", level, cls.error().text);
    auto dist = view_floats(outputs[levels + level]);
    if (!dist) return failf("PicoDet bbox 输出 {} 读取失败：{}", level, dist.error().text);
    const auto s = static_cast<float>(stride);
    // Rounded up, because a partly covered cell at the edge still counts: 416 / 64 = 6.5 gives 7
    // columns.
    const auto cols = static_cast<std::size_t>(std::ceil(in.input_width / s));
    const auto rows = static_cast<std::size_t>(std::ceil(in.input_height / s));
    const std::size_t cells = cols * rows;
    // The outputs carry no coordinates; a cell's place follows from its row number alone, so the
    // count must match exactly. A negative dimension turns into a huge value in the cast and fails
    // here as well.
    const bool cls_ok = cls->rank() == 3 && static_cast<std::size_t>(cls->dim(1)) == cells &&
                        static_cast<std::size_t>(cls->dim(2)) == kCocoClasses;
    const bool dist_ok = dist->rank() == 3 && static_cast<std::size_t>(dist->dim(1)) == cells &&
                         static_cast<std::size_t>(dist->dim(2)) == dist_width;
    if (!cls_ok || !dist_ok) {
      return failf("PicoDet 第 {} 层输出形状不符：cls {}（期望 [1,{},80]）、dist {}（期望 [1,{},{}]）", level,
                   shape_text(cls->shape), cells, shape_text(dist->shape), cells, dist_width);
    }
    // The checks above leave the batch dimension open; with an empty batch there would be no rows
    // to read.
    if (cls->dim(0) < 1) return bad_shape("cls", cls->shape);
    if (dist->dim(0) < 1) return bad_shape("dist", dist->shape);
    std::vector<Candidate> found;
    for (std::size_t j = 0; j < cells; ++j) {
      const auto [klass, score] = best_class(row(*cls, j));
      // Tested before the box is decoded, which saves four softmax sums for each rejected cell.
      if (score < in.score_threshold) continue;
      // Cells run row by row. With 52 columns and stride 8, cell 53 is column 1, row 1, and its
      // centre lies at (12, 12) input pixels.
      const float cx = (static_cast<float>(j % cols) + 0.5f) * s;
      const float cy = (static_cast<float>(j / cols) + 0.5f) * s;
      const auto values = row(*dist, j);
      std::array<float, 4> d{};
      // The four groups are the distances from the centre to the left, top, right and bottom
      // edges. From centre (12, 12), distances 4, 4, 20, 20 give the box 8, 8, 32, 32 before
      // division by the input size.
      for (std::size_t t = 0; t < 4; ++t) d[t] = distribution_distance(values.subspan(t * bins, bins), s);
      found.push_back(Candidate{klass, score,
                                clamped((cx - d[0]) / in.input_width, (cy - d[1]) / in.input_height,
                                        (cx + d[2]) / in.input_width, (cy + d[3]) / in.input_height)});
    }
    sort_candidates(found);
    // Bounds the pairwise comparisons in suppress, at 4000 candidates for four levels. The sort
    // just before makes the cut fall on the lowest scores.
    if (found.size() > 1000) found.resize(1000);
    all.insert(all.end(), found.begin(), found.end());
  }
  return dense_finish(all);
}

// Each row holds four corner values in input pixels followed by 80 class scores, hence the width
// 84. Boxes come decoded, so no grid is rebuilt here.
Result<Detections> decode_ppyoloe_plus(std::span<const OnnxTensor> outputs, const DecodeInputs& in,
                                       const PpYoloePlusHead& head) {
  auto tensor = output_at(outputs, head.output);
  if (!tensor) return std::unexpected(tensor.error());
  auto out = view_floats(**tensor);
  if (!out) return failf("输出读取失败：{}", out.error().text);
  if (out->rank() != 3 || out->dim(2) != 84) {
    return failf("PP-YOLOE+ 输出形状不符：{}（期望 [1,N,84]）", shape_text(out->shape));
  }
  if (out->dim(0) < 1) return bad_shape("output", out->shape);
  std::vector<Candidate> candidates;
  for (std::size_t n = 0; n < static_cast<std::size_t>(out->dim(1)); ++n) {
    const auto values = row(*out, n);
    const auto [klass, score] = best_class(values.subspan(4, kCocoClasses));
    if (score < in.score_threshold) continue;
    // Dividing by the input size makes the corners independent of resolution: x = 320 on an input
    // 640 wide is 0.5.
    candidates.push_back(Candidate{klass, score,
                                   clamped(values[0] / in.input_width, values[1] / in.input_height,
                                           values[2] / in.input_width, values[3] / in.input_height)});
  }
  return dense_finish(candidates);
}

// All strides share one tensor, whose rows hold 80 class scores and then four groups of bins. With
// reg_max 7 the width is 80 + 32 = 112.
Result<Detections> decode_nanodet(std::span<const OnnxTensor> outputs, const DecodeInputs& in,
                                  const NanoDetHead& head) {
  auto tensor = output_at(outputs, 0);
  if (!tensor) return std::unexpected(tensor.error());
  auto out = view_floats(**tensor);
  if (!out) return failf("输出读取失败：{}", out.error().text);
  const std::size_t bins = head.reg_max + std::size_t{1};
  const std::size_t width = kCocoClasses + 4 * bins;
  if (out->rank() != 3 || static_cast<std::size_t>(out->dim(2)) != width) {
    return failf("NanoDet 输出形状不符：{}（期望 [1,A,{}]）", shape_text(out->shape), width);
  }
  // A cell centre in input pixels. The stride is stored with it because, once the levels are
  // joined into one list, the row number alone no longer tells the level.
  struct Anchor {
    float cx, cy, stride;
  };
  std::vector<Anchor> anchors;
  for (const std::uint32_t stride : head.strides) {
    if (stride == 0) return mismatch("步长为 0");
    const auto s = static_cast<float>(stride);
    const auto rows = static_cast<std::size_t>(std::ceil(in.input_height / s));
    const auto cols = static_cast<std::size_t>(std::ceil(in.input_width / s));
    // Anchors are laid out stride by stride, then by row, then by column, and are matched to
    // tensor rows by position, so the nesting order matters. A 320 x 320 input with strides 8, 16
    // and 32 would give 1600 + 400 + 100 = 2100.
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < cols; ++c) {
        anchors.push_back(Anchor{(static_cast<float>(c) + 0.5f) * s, (static_cast<float>(r) + 0.5f) * s, s});
      }
    }
  }
  // A different row count gives an empty result, not an error; reading on would pair rows with the
  // wrong cells.
  if (anchors.size() != static_cast<std::size_t>(out->dim(1))) return Detections{};
  if (out->dim(0) < 1) return bad_shape("output", out->shape);
  std::vector<Candidate> candidates;
  for (std::size_t a = 0; a < anchors.size(); ++a) {
    const auto values = row(*out, a);
    const auto [klass, score] = best_class(values.subspan(0, kCocoClasses));
    if (score < in.score_threshold) continue;
    const Anchor& anchor = anchors[a];
    std::array<float, 4> d{};
    for (std::size_t t = 0; t < 4; ++t) {
      // The side groups start after the class scores, so with 8 bins side 2 begins at 80 + 16 =
      // 96.
      d[t] = distribution_distance(values.subspan(kCocoClasses + t * bins, bins), anchor.stride);
    }
    candidates.push_back(Candidate{klass, score,
                                   clamped((anchor.cx - d[0]) / in.input_width, (anchor.cy - d[1]) / in.input_height,
                                           (anchor.cx + d[2]) / in.input_width, (anchor.cy + d[3]) / in.input_height)});
  }
  return dense_finish(candidates);
}

// One detection at most per query, in query order, with no sorting or overlap suppression. Box and
// class values for a query sit at the same row of two separate tensors.
Result<Detections> decode_detr(std::span<const OnnxTensor> outputs, const DecodeInputs& in, const DetrHead& head) {
  auto dets_tensor = output_at(outputs, head.dets);
  if (!dets_tensor) return std::unexpected(dets_tensor.error());
  auto dets = view_floats(**dets_tensor);
  if (!dets) return failf("dets 输出读取失败：{}", dets.error().text);
  auto labels_tensor = output_at(outputs, head.labels);
  if (!labels_tensor) return std::unexpected(labels_tensor.error());
  auto labels = view_floats(**labels_tensor);
  if (!labels) return failf("labels 输出读取失败：{}", labels.error().text);
  if (dets->rank() != 3 || dets->dim(2) < 4) return bad_shape("dets", dets->shape);
  const auto queries = static_cast<std::size_t>(dets->dim(1));
  // Missing queries or too few class columns mean an empty list, while a wrong box shape above is
  // an error.
  if (labels->rank() < 3 || queries == 0 || labels->dim(2) < 91) return Detections{};
  if (dets->dim(0) < 1) return bad_shape("dets", dets->shape);
  // Guarantees that every query has a label row of at least 91 values, which the class loop reads
  // without further checks.
  if (labels->dim(0) < 1 || static_cast<std::size_t>(labels->dim(1)) < queries || row_width(*labels) < 91) {
    return bad_shape("labels", labels->shape);
  }
  Detections out;
  for (std::size_t q = 0; q < queries; ++q) {
    const auto values = row(*labels, q);
    // Each class is scored independently, so the values of a row need not sum to 1; a raw 0
    // becomes 0.5.
    const auto sigmoid = [](float x) { return 1.0f / (1.0f + std::exp(-x)); };
    std::size_t best = 0;
    float best_value = sigmoid(values[0]);
    for (std::size_t id = 1; id < 91; ++id) {
      const float v = sigmoid(values[id]);
      if (v > best_value) {
        best_value = v;
        best = id;
      }
    }
    if (best_value < in.score_threshold) continue;
    // Columns are category ids, not table positions. When column 0 or an unused id scores highest,
    // the query is dropped and the second best is not tried.
    const auto index = coco_category_index(static_cast<std::int64_t>(best));
    if (!index) continue;
    const auto box = row(*dets, q);
    const float cx = box[0], cy = box[1], bw = box[2], bh = box[3];
    // Boxes come as centre and size in fractions: (0.5, 0.5, 0.2, 0.4) becomes the corners 0.4,
    // 0.3, 0.6, 0.7.
    out.push_back(BackendDetection{std::string(coco_class_names()[*index]),
                                   clamped(cx - bw / 2, cy - bh / 2, cx + bw / 2, cy + bh / 2), best_value});
  }
  return out;
}

// The rows are taken as final; the second output tells how many of them are valid, and the
// threshold is still applied to each.
Result<Detections> decode_nms_boxes(std::span<const OnnxTensor> outputs, const DecodeInputs& in) {
  auto boxes_tensor = output_at(outputs, 0);
  if (!boxes_tensor) return std::unexpected(boxes_tensor.error());
  auto boxes = view_floats(**boxes_tensor);
  if (!boxes) return failf("boxes 输出读取失败：{}", boxes.error().text);
  auto num_tensor = output_at(outputs, 1);
  if (!num_tensor) return std::unexpected(num_tensor.error());
  auto num = view_int32s(**num_tensor);
  if (!num) return failf("boxes_num 输出读取失败：{}", num.error().text);
  // Rows [r, k] without a batch dimension: class, score, x1, y1, x2, y2.
  if (boxes->rank() != 2 || boxes->dim(1) < 6) return bad_shape("boxes", boxes->shape);
  // An absent or negative count reads as 0, and the min below stops at the rows really there: a
  // count of 300 with 100 rows reads 100.
  const std::int32_t first = num->values.empty() ? 0 : num->values[0];
  const std::size_t n = first < 0 ? 0 : static_cast<std::size_t>(first);
  const std::size_t count = std::min(n, static_cast<std::size_t>(boxes->dim(0)));
  const auto width = static_cast<std::size_t>(boxes->dim(1));
  Detections out;
  for (std::size_t r = 0; r < count; ++r) {
    // Cut by hand, because row() expects a leading batch dimension and would take a rank 2 tensor
    // as one value per row.
    const auto v = boxes->values.subspan(r * width, width);
    const float klass = v[0];
    // A class that is not a number is no class either.
    if (!(klass >= 0.0f) || std::trunc(klass) > 79.0f || v[1] < in.score_threshold) continue;
    // The condition above leaves classes whose whole part is 0 to 79, so the cast stays inside the
    // table: 79.5 becomes 79. Coordinates are divided by the frame size, not the input size.
    out.push_back(BackendDetection{
        std::string(coco_class_names()[static_cast<std::size_t>(klass)]),
        clamped(v[2] / in.frame_width, v[3] / in.frame_height, v[4] / in.frame_width, v[5] / in.frame_height), v[1]});
  }
  return out;
}

// Three parallel tensors, found by the indices in the head, describe query q in the same row. Too
// low a rank or zero queries in scores gives an empty list; labels or boxes that cannot cover all
// queries are an error.
Result<Detections> decode_labels_boxes_scores(std::span<const OnnxTensor> outputs, const DecodeInputs& in,
                                              const LabelsBoxesScoresHead& head) {
  auto labels_tensor = output_at(outputs, head.labels);
  if (!labels_tensor) return std::unexpected(labels_tensor.error());
  auto labels = view_int64s(**labels_tensor);
  if (!labels) return failf("labels 输出读取失败：{}", labels.error().text);
  auto boxes_tensor = output_at(outputs, head.boxes);
  if (!boxes_tensor) return std::unexpected(boxes_tensor.error());
  auto boxes = view_floats(**boxes_tensor);
  if (!boxes) return failf("boxes 输出读取失败：{}", boxes.error().text);
  auto scores_tensor = output_at(outputs, head.scores);
  if (!scores_tensor) return std::unexpected(scores_tensor.error());
  auto scores = view_floats(**scores_tensor);
  if (!scores) return failf("scores 输出读取失败：{}", scores.error().text);
  if (scores->rank() < 2) return Detections{};
  const auto queries = static_cast<std::size_t>(scores->dim(1));
  if (queries == 0) return Detections{};
  // A row width of at least 1 is needed because the loop reads the first value of each score row;
  // labels get the same check.
  if (scores->dim(0) < 1 || row_width(*scores) < 1) return bad_shape("scores", scores->shape);
  if (labels->rank() < 2 || labels->dim(0) < 1 || static_cast<std::size_t>(labels->dim(1)) < queries ||
      row_width(*labels) < 1) {
    return bad_shape("labels", labels->shape);
  }
  if (boxes->rank() != 3 || boxes->dim(0) < 1 || static_cast<std::size_t>(boxes->dim(1)) < queries ||
      boxes->dim(2) < 4) {
    return bad_shape("boxes", boxes->shape);
  }
  Detections out;
  for (std::size_t q = 0; q < queries; ++q) {
    const float score = row(*scores, q)[0];
    if (score < in.score_threshold) continue;
    const std::int64_t klass = row(*labels, q)[0];
    // The label indexes the name table directly, so values outside 0..79 are skipped.
    if (klass < 0 || klass > 79) continue;
    const auto b = row(*boxes, q);
    Box box{};
    // All modes end in the same fractions: x = 320 on an input 640 wide and x = 960 on a frame
    // 1920 wide both give 0.5. Centre boxes are already fractions and only need turning into
    // corners.
    switch (head.box_mode) {
      case BoxMode::InputPixels:
        box = clamped(b[0] / in.input_width, b[1] / in.input_height, b[2] / in.input_width, b[3] / in.input_height);
        break;
      case BoxMode::ImagePixels:
        box = clamped(b[0] / in.frame_width, b[1] / in.frame_height, b[2] / in.frame_width, b[3] / in.frame_height);
        break;
      case BoxMode::NormalizedCenter:
        box = clamped(b[0] - b[2] / 2, b[1] - b[3] / 2, b[0] + b[2] / 2, b[1] + b[3] / 2);
        break;
    }
    out.push_back(BackendDetection{std::string(coco_class_names()[static_cast<std::size_t>(klass)]), box, score});
  }
  return out;
}

// The alternative held by the head selects one branch at compile time. A new alternative needs its
// own line here, otherwise its instantiation would reach the end without returning a value.
Result<Detections> decode_head(std::span<const OnnxTensor> outputs, const DecodeInputs& in, const OnnxHead& head) {
  return std::visit(
      [&](const auto& h) -> Result<Detections> {
        using H = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<H, LabelsBoxesScoresHead>) return decode_labels_boxes_scores(outputs, in, h);
        if constexpr (std::is_same_v<H, NmsBoxesHead>) return decode_nms_boxes(outputs, in);
        if constexpr (std::is_same_v<H, NanoDetHead>) return decode_nanodet(outputs, in, h);
        if constexpr (std::is_same_v<H, DetrHead>) return decode_detr(outputs, in, h);
        if constexpr (std::is_same_v<H, PicoDetHead>) return decode_picodet(outputs, in, h);
        if constexpr (std::is_same_v<H, PpYoloePlusHead>) return decode_ppyoloe_plus(outputs, in, h);
      },
      head);
}

}  // namespace corvane::vision
