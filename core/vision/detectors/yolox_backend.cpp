#include "core/vision/detectors/yolox_backend.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>

#include "core/logging/logging.hpp"

namespace corvane::vision {
namespace {

const logging::Logger kLog{"corvane_core::vision::yolox"};

constexpr std::string_view kPoisoned = "YOLOX 共享后端锁中毒";
constexpr std::array<std::uint32_t, 3> kStrides{8, 16, 32};

constexpr std::string_view kIntrusionFamily = "yolox_nano";
constexpr std::string_view kIntrusionModelId = "yolox_nano_ocvdnn";
constexpr std::uint32_t kIntrusionInputSize = 416;
static_assert(kIntrusionModelId.size() == kIntrusionFamily.size() + kEngineSuffix.size() &&
              kIntrusionModelId.starts_with(kIntrusionFamily) && kIntrusionModelId.ends_with(kEngineSuffix));

OnnxBackendConfig letterbox_config(std::uint32_t input_size) {
  OnnxBackendConfig c;
  c.letterbox = true;
  c.letterbox_top_left = true;
  c.pad_value = 114.0f;
  c.input_width = input_size;
  c.input_height = input_size;
  // byte / 255 exactly, as (byte x 1 - 0) / 255.
  c.pixel_scale = 1.0f;
  c.mean = {0.0f, 0.0f, 0.0f};
  c.std = {255.0f, 255.0f, 255.0f};
  c.swap_rb = false;
  return c;
}

// One attempt at the intrusion network when one is due, under the slot's lock. A failure leaves the
// slot empty until its file changes; nothing may leave this function.
void try_intrusion_network(ModelStore& store, IntrusionNetworkSlot& slot) {
  const MonoTime now = store.clock().mono_now();
  const auto stamp = slot.retry.due(pinned_model_file(store.table(), kIntrusionFamily), now);
  if (!stamp) return;
  try {
    if (const auto file = pinned_model_path(store.table(), kIntrusionFamily, store.reader())) {
      auto model = load_onnx_model(*file, kIntrusionInputSize, kIntrusionModelId, store.loader());
      if (model) {
        if (slot.retry.failed_before()) kLog.info("vision: YOLOX 模型文件已变更，闯入检测重新可用");
        slot.network = std::move(*model);
        return;
      }
      kLog.warn("vision: YOLOX 模型加载失败（闯入检测不可用）：{}", model.error().text);
    }
  } catch (const std::exception& e) {
    kLog.warn("vision: YOLOX 模型加载失败（闯入检测不可用）：{}", e.what());
  } catch (...) {
    kLog.warn("vision: YOLOX 模型加载失败（闯入检测不可用）：加载异常中止");
  }
  slot.retry.failed(*stamp, now);
}

// The scale of the letterbox: min(S / W, S / H), S / W when S / H is not a number.
double letterbox_scale(std::uint32_t input_size, std::uint32_t width, std::uint32_t height) {
  const double sw = static_cast<double>(input_size) / width;
  const double sh = static_cast<double>(input_size) / height;
  return std::isnan(sh) ? sw : std::min(sw, sh);
}

}  // namespace

Result<OnnxTensor> yolox_letterbox(const DetectorFrame& frame, std::uint32_t input_size) {
  return build_input_tensor(letterbox_config(input_size), frame);
}

YoloxExtent yolox_frame_extent(std::uint32_t input_size, std::uint32_t width, std::uint32_t height) {
  const double u = letterbox_scale(input_size, width, height);
  return {static_cast<float>(u * width), static_cast<float>(u * height)};
}

std::optional<YoloxGridCell> yolox_grid_cell_for_tests(std::uint32_t input_size, std::size_t row) {
  for (const std::uint32_t stride : kStrides) {
    const std::size_t side = input_size / stride;
    const std::size_t cells = side * side;
    if (row < cells) {
      return YoloxGridCell{stride, static_cast<std::uint32_t>(row % side), static_cast<std::uint32_t>(row / side)};
    }
    row -= cells;
  }
  return std::nullopt;
}

std::vector<YoloxCandidate> yolox_grid_candidates(std::span<const float> rows, std::uint32_t input_size) {
  const std::size_t n = rows.size() / kYoloxRowWidth;
  std::vector<YoloxCandidate> out;
  out.reserve(n);
  std::size_t next = 0;
  for (const std::uint32_t stride : kStrides) {
    const std::uint32_t side = input_size / stride;
    const auto s = static_cast<float>(stride);
    for (std::uint32_t gy = 0; gy < side; ++gy) {
      for (std::uint32_t gx = 0; gx < side; ++gx) {
        if (next == n) return out;
        const float* r = rows.data() + next * kYoloxRowWidth;
        ++next;
        out.push_back(YoloxCandidate{(r[0] + static_cast<float>(gx)) * s, (r[1] + static_cast<float>(gy)) * s,
                                     std::exp(r[2]) * s, std::exp(r[3]) * s, r[4],
                                     std::span<const float>(r + 5, kCocoClasses)});
      }
    }
  }
  return out;
}

std::vector<BackendDetection> yolox_decode_candidates(std::span<const YoloxCandidate> candidates, YoloxExtent extent,
                                                      float threshold) {
  std::vector<Candidate> kept;
  for (const YoloxCandidate& c : candidates) {
    // Written so that a NaN objectness is dropped too.
    if (!(c.objectness > 0.0f)) continue;
    std::size_t best = 0;
    float score = 0.0f;
    const std::size_t classes = std::min(c.class_scores.size(), kCocoClasses);
    for (std::size_t k = 0; k < classes; ++k) {
      const float v = c.class_scores[k] * c.objectness;
      if (v > score) {
        score = v;
        best = k;
      }
    }
    if (!(score >= threshold)) continue;
    const float half_w = c.w * 0.5f;
    const float half_h = c.h * 0.5f;
    const Box box{(c.cx - half_w) / extent.x, (c.cy - half_h) / extent.y, (c.cx + half_w) / extent.x,
                  (c.cy + half_h) / extent.y};
    if (!std::ranges::all_of(box, [](float v) { return std::isfinite(v); })) continue;
    kept.push_back(Candidate{best,
                             score,
                             {std::clamp(box[0], 0.0f, 1.0f), std::clamp(box[1], 0.0f, 1.0f),
                              std::clamp(box[2], 0.0f, 1.0f), std::clamp(box[3], 0.0f, 1.0f)}});
  }
  sort_candidates(kept);
  return candidates_to_detections(suppress(kept, kYoloxIouLimit));
}

Result<std::vector<BackendDetection>> yolox_infer(YoloxModel& model, const DetectorFrame& frame) {
  auto input = yolox_letterbox(frame, model.input_size);
  if (!input) return std::unexpected(input.error());
  std::vector<OnnxTensor> inputs;
  inputs.push_back(std::move(*input));
  auto outputs = model.engine->run(inputs);
  if (!outputs) return failf("推理失败：{}", outputs.error().text);
  if (outputs->empty()) return fail("输出读取失败：模型没有输出");
  const OnnxTensor& output = outputs->front();
  if (output.shape.size() != 3 || output.shape[2] != static_cast<std::int64_t>(kYoloxRowWidth)) {
    return failf("模型输出形状不符：{}（期望 [1,N,85]）", shape_text(output.shape));
  }
  auto view = view_floats(output);
  if (!view) return failf("输出读取失败：{}", view.error().text);
  // The rows of the first batch.
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(0, view->dim(1)));
  const std::size_t values = std::min(view->values.size(), n * kYoloxRowWidth);
  const auto candidates = yolox_grid_candidates(view->values.first(values), model.input_size);
  return yolox_decode_candidates(candidates, yolox_frame_extent(model.input_size, frame.width, frame.height),
                                 kYoloxScoreThreshold);
}

SharedYoloxBackend::SharedYoloxBackend(std::shared_ptr<YoloxModel> model) : model_(std::move(model)) {}

Result<std::vector<BackendDetection>> SharedYoloxBackend::detect(const DetectorFrame& frame) {
  std::lock_guard lock(model_->mutex);
  if (model_->poisoned) return fail(std::string(kPoisoned));
  try {
    return yolox_infer(*model_, frame);
  } catch (...) {
    // A run that ended abnormally may have left the engine half-way: never trust it again.
    model_->poisoned = true;
    return fail(std::string(kPoisoned));
  }
}

std::string_view SharedYoloxBackend::name() const { return model_->model_id; }

std::shared_ptr<DetectionBackend> load_yolox_variant(ModelStore& store, std::string_view model_id) {
  auto model = store.yolox_model_for(model_id);
  if (!model) return nullptr;
  return std::make_shared<SharedYoloxBackend>(std::move(model));
}

std::shared_ptr<DetectionBackend> intrusion_yolox_backend(ModelStore& store) {
  IntrusionNetworkSlot& slot = store.intrusion_network();
  std::shared_ptr<YoloxModel> network;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.network) try_intrusion_network(store, slot);
    network = slot.network;
  }
  if (!network) return nullptr;
  return std::make_shared<SharedYoloxBackend>(std::move(network));
}

DetectorLoaders detector_loaders(ModelStore& store) {
  DetectorLoaders loaders;
  loaders.yolox_variant = [&store](std::string_view model_id) { return load_yolox_variant(store, model_id); };
  loaders.picodet_or_ppyoloe = [&store](std::string_view family) { return store.load_picodet_or_ppyoloe(family); };
  loaders.intrusion = [&store] { return intrusion_yolox_backend(store); };
  return loaders;
}

}  // namespace corvane::vision
