/*
 * Turns a packed 8-bit three-channel frame into a normalised planar float tensor, runs it through
 * an engine and gives the raw outputs to the head decoder of the configuration. Geometry is
 * settled first, as one source index per input column and row, so the pixel loop only looks values
 * up. The input buffer travels in a circle: out of the detector's storage, into the tensor,
 * through the run and back. One mutex per loaded model guards its engine, storage and poison flag,
 * and the handles on that model all go through it.
 */
#include "core/vision/detectors/vision_onnx_backend.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/vision/detectors/onnx_loader.hpp"

namespace corvane::vision {
namespace {

constexpr std::string_view kPicodetSId = "picodet_s_ocvdnn";
constexpr std::string_view kPpyoloePlusSId = "ppyoloe_plus_s_ocvdnn";
// The ids and the suffix are written out separately; this stops the build when one changes without
// the other.
static_assert(kPicodetSId.ends_with(kEngineSuffix) && kPpyoloePlusSId.ends_with(kEngineSuffix));

// Far above any detection network; keeps the input buffer's size sane for a mistyped config.
constexpr std::uint64_t kMaxInputSide = 8192;

// Stretch, scale bytes to 0..1, then subtract the mean and divide by std per plane: byte 255 on
// plane 0 becomes (1 - 0.485) / 0.229 = 2.249. Input size, head and model id stay for the caller
// to fill in; an input size left at zero is refused by build_input_tensor.
OnnxBackendConfig builtin_config() {
  OnnxBackendConfig c;
  c.letterbox = false;
  c.pixel_scale = 1.0f / 255.0f;
  c.mean = {0.485f, 0.456f, 0.406f};
  c.std = {0.229f, 0.224f, 0.225f};
  c.swap_rb = false;
  c.extra_input = ExtraInput::None;
  c.score_threshold = 0.1f;
  return c;
}

// One source index per input index; -1 for the letterbox padding.
struct SampleMaps {
  std::vector<std::int64_t> columns;
  std::vector<std::int64_t> rows;
};

// Nearest-sample mapping by truncation. Columns and rows are independent, so two one-dimensional
// tables describe the whole resampling. Frame and input sides must be non-zero, which the caller
// checks first, because they serve as divisors.
SampleMaps sample_maps(const OnnxBackendConfig& config, std::uint32_t w, std::uint32_t h) {
  const std::uint64_t W = config.input_width;
  const std::uint64_t H = config.input_height;
  SampleMaps maps{std::vector<std::int64_t>(W, -1), std::vector<std::int64_t>(H, -1)};
  const auto last_col = static_cast<std::int64_t>(w) - 1;
  const auto last_row = static_cast<std::int64_t>(h) - 1;
  if (!config.letterbox) {
    for (std::uint64_t i = 0; i < W; ++i) {
      // Input column 415 of 416 on a frame 1920 wide gives 1915.38, so source column 1915. The min
      // below keeps the index inside the frame should rounding reach w.
      const auto src = static_cast<std::int64_t>(static_cast<double>(i) / static_cast<double>(W) * w);
      maps.columns[i] = std::min(src, last_col);
    }
    for (std::uint64_t j = 0; j < H; ++j) {
      const auto src = static_cast<std::int64_t>(static_cast<double>(j) / static_cast<double>(H) * h);
      maps.rows[j] = std::min(src, last_row);
    }
    return maps;
  }
  const double sw = static_cast<double>(W) / w;
  const double sh = static_cast<double>(H) / h;
  // The smaller ratio lets the whole picture fit: 1280 x 720 into 640 x 640 gives min(0.5, 0.889)
  // = 0.5.
  const double s = std::isnan(sh) ? sw : std::min(sw, sh);
  // Scaled side, cut to a whole number and held in 1..limit, so that a very thin picture keeps at
  // least one row or column: 4000 x 2 into 640 x 640 has s = 0.16, and the height 0.32 becomes 1.
  const auto placed = [&](std::uint32_t side, std::uint64_t limit) {
    const double scaled = static_cast<double>(side) * s;
    const auto n = scaled >= static_cast<double>(limit) ? limit : static_cast<std::uint64_t>(scaled);
    return std::clamp<std::uint64_t>(n, 1, limit);
  };
  const std::uint64_t pw = placed(w, W);
  const std::uint64_t ph = placed(h, H);
  // Half the free space goes before the picture; an odd remainder falls to the right or bottom.
  // For 1280 x 720 into 640 x 640, ph is 360 and top is 140, so rows 140 to 499 hold the picture
  // and the others keep -1.
  const std::uint64_t left = config.letterbox_top_left ? 0 : (W - pw) / 2;
  const std::uint64_t top = config.letterbox_top_left ? 0 : (H - ph) / 2;
  for (std::uint64_t k = 0; k < pw; ++k) {
    maps.columns[left + k] = std::min(static_cast<std::int64_t>(static_cast<double>(k) / s), last_col);
  }
  for (std::uint64_t k = 0; k < ph; ++k) {
    maps.rows[top + k] = std::min(static_cast<std::int64_t>(static_cast<double>(k) / s), last_row);
  }
  return maps;
}

}  // namespace

OnnxBackendConfig picodet_s_config() {
  OnnxBackendConfig c = builtin_config();
  c.input_width = 416;
  c.input_height = 416;
  c.head = PicoDetHead{7, {8, 16, 32, 64}};
  c.model_id = kPicodetSId;
  return c;
}

OnnxBackendConfig ppyoloe_plus_s_config() {
  OnnxBackendConfig c = builtin_config();
  c.input_width = 640;
  c.input_height = 640;
  c.head = PpYoloePlusHead{0};
  c.model_id = kPpyoloePlusSId;
  return c;
}

// Both sizes are checked before memory is sized or indexed from them. Surplus bytes in the frame
// are accepted and ignored.
Result<OnnxTensor> build_input_tensor(const OnnxBackendConfig& config, const DetectorFrame& frame,
                                      std::vector<float> buffer) {
  const std::uint64_t W = config.input_width;
  const std::uint64_t H = config.input_height;
  if (W == 0 || H == 0 || W > kMaxInputSide || H > kMaxInputSide) {
    return failf("模型输入尺寸无效：{}x{}", W, H);
  }
  const std::uint32_t w = frame.width;
  const std::uint32_t h = frame.height;
  const std::uint64_t needed = std::uint64_t{w} * h * 3;
  if (w == 0 || h == 0 || frame.rgb.size() < needed) {
    return failf("帧数据不完整：{}x{} 需 {} 字节，实得 {}", w, h, needed, frame.rgb.size());
  }
  const SampleMaps maps = sample_maps(config, w, h);
  // Every element is written below (picture or padding): no zero fill first.
  buffer.resize(3 * W * H);
  // Per plane: its byte of the pixel, every byte value's input value (the same float arithmetic as
  // per sample, done once), and the padding value.
  std::array<std::size_t, 3> offset{config.swap_rb ? 2u : 0u, 1u, config.swap_rb ? 0u : 2u};
  // 768 table entries replace one computation per sample, which would be 1,228,800 for a 640 x 640
  // input. The std entries are divisors and must not be zero.
  std::array<std::array<float, 256>, 3> value{};
  std::array<float, 3> pad{};
  for (std::size_t p = 0; p < 3; ++p) {
    for (std::size_t b = 0; b < 256; ++b) {
      // mean and std are indexed by output plane, not by colour: with swap_rb set, entry 0 applies
      // to the byte at offset 2.
      value[p][b] = (static_cast<float>(b) * config.pixel_scale - config.mean[p]) / config.std[p];
    }
    pad[p] = (config.pad_value * config.pixel_scale - config.mean[p]) / config.std[p];
  }
  // The sampled columns are one run (the letterbox pads either side of it): the run's byte offsets
  // into a source row, so that the inner loop has no branch.
  const auto first_col = static_cast<std::size_t>(
      std::find_if(maps.columns.begin(), maps.columns.end(), [](std::int64_t c) { return c >= 0; }) -
      maps.columns.begin());
  // When stretching, the run spans all W columns and the side fills further down are empty.
  std::size_t end_col = first_col;
  while (end_col < W && maps.columns[end_col] >= 0) ++end_col;
  std::vector<std::size_t> byte_at(end_col - first_col);
  for (std::size_t i = first_col; i < end_col; ++i) {
    byte_at[i - first_col] = static_cast<std::size_t>(maps.columns[i]) * 3;
  }
  const std::uint8_t* rgb = frame.rgb.data();
  const std::size_t plane_size = W * H;
  // Source rows are taken as tightly packed, with no alignment bytes between them.
  const std::size_t row_bytes = std::size_t{w} * 3;
  float* const out = buffer.data();
  // Row by row, the three planes together, so that each source pixel is read once. Rows are
  // independent: they are shared among the engine's threads (the source is read from memory, not cache).
  parallel_rows(H, [&](std::size_t begin, std::size_t end) {
    // Each range writes only its own rows of the three planes and merely reads the tables and the
    // frame, so the threads need no lock.
    for (std::size_t j = begin; j < end; ++j) {
      float* out0 = out + j * W;
      float* out1 = out0 + plane_size;
      float* out2 = out1 + plane_size;
      const std::int64_t src_row = maps.rows[j];
      if (src_row < 0) {
        std::fill(out0, out0 + W, pad[0]);
        std::fill(out1, out1 + W, pad[1]);
        std::fill(out2, out2 + W, pad[2]);
        continue;
      }
      std::fill(out0, out0 + first_col, pad[0]);
      std::fill(out1, out1 + first_col, pad[1]);
      std::fill(out2, out2 + first_col, pad[2]);
      std::fill(out0 + end_col, out0 + W, pad[0]);
      std::fill(out1 + end_col, out1 + W, pad[1]);
      std::fill(out2 + end_col, out2 + W, pad[2]);
      const std::uint8_t* src = rgb + static_cast<std::size_t>(src_row) * row_bytes;
      const std::uint8_t* src0 = src + offset[0];
      const std::uint8_t* src1 = src + offset[1];
      const std::uint8_t* src2 = src + offset[2];
      float* run0 = out0 + first_col;
      float* run1 = out1 + first_col;
      float* run2 = out2 + first_col;
      for (std::size_t k = 0; k < byte_at.size(); ++k) {
        const std::size_t at = byte_at[k];
        run0[k] = value[0][src0[at]];
        run1[k] = value[1][src1[at]];
        run2[k] = value[2][src2[at]];
      }
    }
  });
  return OnnxTensor::floats({1, 3, static_cast<std::int64_t>(H), static_cast<std::int64_t>(W)}, std::move(buffer));
}

// The two forms differ in order: sizes go width first, scale factors height first. A 1280 x 720
// frame on a 640 x 640 input gives {0.889, 0.5}. The frame sides are divisors, so
// build_input_tensor must have accepted the frame before.
OnnxTensor build_extra_input(const OnnxBackendConfig& config, const DetectorFrame& frame) {
  if (config.extra_input == ExtraInput::OrigTargetSizes) {
    return OnnxTensor::int64s({1, 2}, {std::int64_t{frame.width}, std::int64_t{frame.height}});
  }
  return OnnxTensor::floats({1, 2}, {static_cast<float>(static_cast<double>(config.input_height) / frame.height),
                                     static_cast<float>(static_cast<double>(config.input_width) / frame.width)});
}

Result<std::vector<BackendDetection>> run_onnx_detector(const OnnxBackendConfig& config, OnnxEngine& engine,
                                                        const DetectorFrame& frame, std::vector<float>* input_storage) {
  auto input = build_input_tensor(config, frame, input_storage ? std::move(*input_storage) : std::vector<float>{});
  if (!input) return std::unexpected(input.error());
  std::vector<OnnxTensor> inputs;
  inputs.push_back(std::move(*input));
  // The image comes first and the extra input second; the engine receives them by position in this
  // vector.
  if (config.extra_input != ExtraInput::None) inputs.push_back(build_extra_input(config, frame));
  auto outputs = engine.run(inputs);
  if (input_storage) {
    // The buffer is taken back before the outcome is looked at, so a run that returns an error
    // does not cost the allocation.
    if (auto* used = std::get_if<std::vector<float>>(&inputs.front().data)) *input_storage = std::move(*used);
  }
  if (!outputs) return failf("推理失败：{}", outputs.error().text);
  const DecodeInputs in{static_cast<float>(config.input_width), static_cast<float>(config.input_height),
                        static_cast<float>(frame.width), static_cast<float>(frame.height), config.score_threshold};
  return decode_head(*outputs, in, config.head);
}

SharedOnnxDetector::SharedOnnxDetector(OnnxBackendConfig config, std::unique_ptr<OnnxEngine> engine)
    : config_(std::move(config)), engine_(std::move(engine)) {}

// The lock covers preprocessing too, because the input storage is shared. A returned error leaves
// the model usable for the next frame; only an exception, such as a failed allocation, sets the
// flag.
Result<std::vector<BackendDetection>> SharedOnnxDetector::detect(const DetectorFrame& frame) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return fail("ONNX 共享后端锁中毒");
  try {
    return run_onnx_detector(config_, *engine_, frame, &input_storage_);
  } catch (...) {
    // An abnormal end may have left the engine half-way through a run: never trust it again.
    poisoned_ = true;
    return fail("ONNX 共享后端锁中毒");
  }
}

// Takes the same lock as detect, so it waits for an inference in progress.
bool SharedOnnxDetector::poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

OnnxDetectionBackend::OnnxDetectionBackend(std::shared_ptr<SharedOnnxDetector> detector)
    : detector_(std::move(detector)) {}

Result<std::vector<BackendDetection>> OnnxDetectionBackend::detect(const DetectorFrame& frame) {
  return detector_->detect(frame);
}

std::string_view OnnxDetectionBackend::name() const { return detector_->config().model_id; }

// The engine is loaded for the input size and extra input of this configuration. The detector
// keeps its own const copy, so later preprocessing cannot drift from what the engine was prepared
// for.
Result<std::shared_ptr<SharedOnnxDetector>> prepare_onnx_detector(std::span<const std::uint8_t> model_bytes,
                                                                  const OnnxBackendConfig& config) {
  auto engine =
      load_onnx_engine(model_bytes, config.input_width, config.input_height, config.extra_input, opencv_onnx_loader());
  if (!engine) return std::unexpected(engine.error());
  return std::make_shared<SharedOnnxDetector>(config, std::move(*engine));
}

}  // namespace corvane::vision
