#include "core/vision/detectors/vision_detectors_ops.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/vision/detectors/vision_onnx_backend.hpp"

namespace corvane::vision {

namespace {

using nlohmann::json;

constexpr std::uint64_t kRowBands = 6;
constexpr std::uint64_t kColBands = 8;

// ⌊v⌋ toward zero as an unsigned 64-bit count; negative and NaN give 0, too large saturates.
std::uint64_t floor_count(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// [start, end) of one axis of the region, inside [0, size); size is at least 1.
std::pair<std::uint64_t, std::uint64_t> axis_range(double start, double length, std::uint64_t size) {
  // A start on the far border would lie outside the frame: it reads the last column or row.
  const std::uint64_t s = std::min(floor_count(start * static_cast<double>(size)), size - 1);
  std::uint64_t e = std::min(size, floor_count((start + length) * static_cast<double>(size)));
  e = std::max(e, s + 1);
  return {s, e};
}

// Band k of `parts` over [start, end): raised to at least one item, lowered to at most `end`.
std::pair<std::uint64_t, std::uint64_t> sub_band(std::uint64_t start, std::uint64_t end, std::uint64_t parts,
                                                 std::uint64_t k) {
  const std::uint64_t count = end - start;
  const std::uint64_t b0 = start + k * count / parts;
  std::uint64_t b1 = start + (k + 1) * count / parts;
  b1 = std::min(std::max(b1, b0 + 1), end);
  return {b0, b1};
}

// Sum of `n` grey values, in 32-bit pieces that cannot overflow (the compiler vectorises those).
std::uint64_t grey_sum(const std::uint8_t* g, std::uint64_t n) {
  constexpr std::uint64_t kPiece = std::uint64_t{1} << 24;  // 2^24 * 255 < 2^32
  std::uint64_t sum = 0;
  for (std::uint64_t start = 0; start < n; start += kPiece) {
    const std::uint64_t end = std::min(n, start + kPiece);
    std::uint32_t s = 0;
    for (std::uint64_t c = start; c < end; ++c) s += g[c];
    sum += s;
  }
  return sum;
}

DetectorOutput door_output(std::string_view door_ref) {
  DetectorOutput out;
  out.event_code = "dock_door_open";
  out.subject = door_ref;
  return out;
}

DetectorOutput door_not_evaluated(std::string_view door_ref, std::string_view reason) {
  DetectorOutput out = door_output(door_ref);
  out.detail = json{{"door_state", "unknown"}, {"reason", reason}};
  return out;
}

}  // namespace

std::optional<DoorBlocks> door_block_brightness(const DetectorFrame& frame, const RegionXywh& region) {
  const std::uint64_t w = frame.width;
  const std::uint64_t h = frame.height;
  // Both are 32-bit, so w * h fits in 64 bits; dividing the size avoids the product with 3.
  if (w == 0 || h == 0 || frame.rgb.size() / 3 < w * h) return std::nullopt;

  const auto [x0, x1] = axis_range(region.x, region.w, w);
  const auto [y0, y1] = axis_range(region.y, region.h, h);
  const std::uint8_t* rgb = frame.rgb.data();

  // A row of the region's grey values at a time; rows and columns repeat in regions under 6 x 8.
  std::vector<std::uint8_t> row(x1 - x0);
  DoorBlocks blocks{};
  for (std::uint64_t j = 0; j < kRowBands; ++j) {
    const auto [r0, r1] = sub_band(y0, y1, kRowBands, j);
    std::array<std::uint64_t, kColBands> sums{};
    for (std::uint64_t r = r0; r < r1; ++r) {
      rgb_row_to_luma(rgb + 3 * (w * r + x0), row.size(), row.data());
      for (std::uint64_t k = 0; k < kColBands; ++k) {
        const auto [c0, c1] = sub_band(x0, x1, kColBands, k);
        sums[k] += grey_sum(row.data() + (c0 - x0), c1 - c0);
      }
    }
    for (std::uint64_t k = 0; k < kColBands; ++k) {
      const auto [c0, c1] = sub_band(x0, x1, kColBands, k);
      // A block without pixels stays 0.
      if (r0 < r1 && c0 < c1)
        blocks[kColBands * j + k] = static_cast<double>(sums[k]) / static_cast<double>((r1 - r0) * (c1 - c0));
    }
  }
  return blocks;
}

const DetectorManifest& DockDoorDetector::manifest() const { return dock_door_open_manifest(); }

void DockDoorDetector::configure(const json& params) {
  const json& p = params;
  door_ref_.clear();
  roi_.reset();
  baseline_.reset();
  open_score_ = kDefaultOpenScore;
  close_score_ = kDefaultCloseScore;

  if (p.is_object()) {
    if (const auto it = p.find("door_ref"); it != p.end() && it->is_string()) door_ref_ = it->get<std::string>();
    if (const auto it = p.find("roi"); it != p.end()) roi_ = xywh_to_box(*it);
    if (const auto it = p.find("baseline_blocks"); it != p.end() && it->is_array()) {
      std::vector<double> numbers;
      for (const auto& element : *it) {
        if (element.is_number()) numbers.push_back(element.get<double>());
      }
      if (numbers.size() == kDoorBlocks) {
        DoorBlocks blocks{};
        std::copy(numbers.begin(), numbers.end(), blocks.begin());
        baseline_ = blocks;
      }
    }
    if (const auto v = finite_number(p, "open_score")) open_score_ = std::clamp(*v, 0.05, 0.6);
    if (const auto v = finite_number(p, "close_score")) close_score_ = std::clamp(*v, 0.02, 0.5);
  }
  if (!(open_score_ > close_score_)) close_score_ = 0.5 * open_score_;
}

std::vector<DetectorOutput> DockDoorDetector::process(const DetectorFrame* frame, WallTime) {
  if (frame == nullptr) return {door_not_evaluated(door_ref_, "no_frame")};
  if (!roi_) return {door_not_evaluated(door_ref_, "roi_missing")};
  if (!baseline_) return {door_not_evaluated(door_ref_, "baseline_missing")};
  const auto blocks = door_block_brightness(*frame, *roi_);
  if (!blocks) return {door_not_evaluated(door_ref_, "no_frame")};

  // One division at the end: block means of whole grey values give a correctly rounded score.
  double total = 0.0;
  for (std::size_t i = 0; i < kDoorBlocks; ++i) total += std::abs((*blocks)[i] - (*baseline_)[i]);
  const double score = total / (255.0 * static_cast<double>(kDoorBlocks));

  if (score >= open_score_) {
    open_ = true;
  } else if (score <= close_score_) {
    open_ = false;
  }  // between the two, or not a number: the state holds

  DetectorOutput out = door_output(door_ref_);
  out.confidence = static_cast<float>(score);
  out.active = open_;
  out.detail =
      json{{"door_state", open_ ? "open" : "closed"}, {"score", std::isfinite(score) ? json(score) : json(nullptr)}};
  return {out};
}

IntrusionDetector::IntrusionDetector(std::shared_ptr<DetectionBackend> backend) : backend_(std::move(backend)) {}

const DetectorManifest& IntrusionDetector::manifest() const { return intrusion_manifest(); }

void IntrusionDetector::configure(const json& params) {
  roi_.reset();
  min_confidence_ = kDefaultMinConfidence;
  if (!params.is_object()) return;
  if (const auto it = params.find("roi"); it != params.end()) roi_ = xywh_to_box(*it);
  if (const auto v = finite_number(params, "min_confidence"))
    min_confidence_ = static_cast<float>(std::clamp(*v, 0.1, 0.95));
}

std::vector<DetectorOutput> IntrusionDetector::process(const DetectorFrame* frame, WallTime) {
  constexpr std::string_view kCode = "intrusion";
  if (frame == nullptr) return {not_evaluated_output(kCode, "no_frame")};
  if (!backend_) return {not_evaluated_output(kCode, "backend_unavailable")};

  DetectorOutput out;
  out.event_code = kCode;
  auto found = backend_->detect(*frame);
  if (!found) {
    out.detail = json{{"reason", "backend_error"}, {"error", found.error().text}};
    return {out};
  }

  json objects = json::array();
  float top = 0.0f;
  for (const BackendDetection& d : *found) {
    if (std::ranges::find(kIntrusionLabels, d.label) == kIntrusionLabels.end()) continue;
    if (!(d.confidence >= min_confidence_)) continue;
    if (roi_) {
      const float cx = (d.box[0] + d.box[2]) * 0.5f;
      const float cy = (d.box[1] + d.box[3]) * 0.5f;
      const double x = cx;
      const double y = cy;
      if (!(roi_->x <= x && x <= roi_->x + roi_->w && roi_->y <= y && y <= roi_->y + roi_->h)) continue;
    }
    top = std::max(top, d.confidence);
    objects.push_back(
        json{{"bbox", json::array({json_f32(d.box[0]), json_f32(d.box[1]), json_f32(d.box[2]), json_f32(d.box[3])})},
             {"class", d.label},
             {"confidence", json_f32(d.confidence)}});
  }
  out.active = !objects.empty();
  if (out.active) out.confidence = top;
  out.detail = json{{"backend", backend_->name()}, {"objects", std::move(objects)}};
  return {out};
}

}  // namespace corvane::vision
