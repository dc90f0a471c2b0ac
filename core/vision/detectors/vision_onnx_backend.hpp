#pragma once
// The shared ONNX detection backend: one pipeline (preprocessing, a second input where the model
// takes one, inference, the head decoder of the configuration) behind every ONNX detection model.
// A `SharedOnnxDetector` is one loaded model with its configuration behind one lock: one inference
// at a time on it, whichever camera asks; different models run in parallel. `detect` blocks the
// calling thread for the whole inference, so callers run it on a compute pool, never on a runtime
// thread. Handles (`DetectionBackend`) may be moved between threads.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/vision/detectors/vision_detectors.hpp"
#include "core/vision/detectors/vision_onnx_decode.hpp"
#include "core/vision/onnx/onnx_engine.hpp"

namespace corvane::vision {

// What model-based detectors hold: a handle on one loaded detection model.
class DetectionBackend {
 public:
  virtual ~DetectionBackend() = default;
  // The frame's detections, or an error text; blocks for the whole inference.
  virtual Result<std::vector<BackendDetection>> detect(const DetectorFrame& frame) = 0;
  // The fixed model id, e.g. "picodet_s_ocvdnn".
  virtual std::string_view name() const = 0;
};

// Names the inference engine in every model id: family name + suffix.
inline constexpr std::string_view kEngineSuffix = "_ocvdnn";

// The second model input.
enum class ExtraInput {
  None,
  ScaleFactor,      // "scale_factor": float32 [1, 2], H / h and W / w
  OrigTargetSizes,  // "orig_target_sizes": int64 [1, 2], w and h
};

struct OnnxBackendConfig {
  bool letterbox = false;           // false: stretch to the input; true: keep the aspect ratio, centred, padded
  bool letterbox_top_left = false;  // with letterbox: the picture in the top-left corner, not centred
  float pad_value = 0.0f;           // sample value (before normalisation) of the letterbox fill
  std::uint64_t input_width = 0;
  std::uint64_t input_height = 0;
  float pixel_scale = 1.0f;  // multiplies every byte sample
  std::array<float, 3> mean{};
  std::array<float, 3> std{1.0f, 1.0f, 1.0f};
  bool swap_rb = false;  // false: planes R, G, B; true: B, G, R
  ExtraInput extra_input = ExtraInput::None;
  OnnxHead head;
  float score_threshold = 0.0f;
  std::string_view model_id;  // static text
};

// The two built-in families.
OnnxBackendConfig picodet_s_config();       // 416 x 416, PicoDet reg_max 7, strides 8, 16, 32, 64
OnnxBackendConfig ppyoloe_plus_s_config();  // 640 x 640, PP-YOLOE+ output 0

// The input tensor [1, 3, H, W] built from the frame. Fails when the frame holds fewer bytes than
// width x height x 3 or has no pixels, or the input size is zero or too large.
// `buffer` is storage to reuse (its contents are overwritten). The rows are shared with the
// engine's worker threads (parallel_rows); the call returns when all are written.
Result<OnnxTensor> build_input_tensor(const OnnxBackendConfig& config, const DetectorFrame& frame,
                                      std::vector<float> buffer = {});
// The second input for `config.extra_input` (not None).
OnnxTensor build_extra_input(const OnnxBackendConfig& config, const DetectorFrame& frame);

// The pipeline on one frame; its caller holds the model's lock.
// With `input_storage`, the input buffer is taken from it and handed back after the run, so that a
// caller running frame after frame does not allocate (and fault in) a fresh input each time.
Result<std::vector<BackendDetection>> run_onnx_detector(const OnnxBackendConfig& config, OnnxEngine& engine,
                                                        const DetectorFrame& frame,
                                                        std::vector<float>* input_storage = nullptr);

class SharedOnnxDetector {
 public:
  SharedOnnxDetector(OnnxBackendConfig config, std::unique_ptr<OnnxEngine> engine);

  // Locks, runs the pipeline, unlocks. An engine failure is "推理失败：{}"; an exception escaping
  // the pipeline poisons this model for good: that call and every later one give
  // "ONNX 共享后端锁中毒".
  Result<std::vector<BackendDetection>> detect(const DetectorFrame& frame);

  const OnnxBackendConfig& config() const { return config_; }
  bool poisoned() const;

 private:
  const OnnxBackendConfig config_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;               // under mutex_
  std::unique_ptr<OnnxEngine> engine_;  // used only under mutex_
  std::vector<float> input_storage_;    // under mutex_
};

// The shared ONNX handle: one shared reference to a loaded model.
class OnnxDetectionBackend final : public DetectionBackend {
 public:
  explicit OnnxDetectionBackend(std::shared_ptr<SharedOnnxDetector> detector);
  Result<std::vector<BackendDetection>> detect(const DetectorFrame& frame) override;
  std::string_view name() const override;

 private:
  std::shared_ptr<SharedOnnxDetector> detector_;
};

// Parses the model bytes and makes them runnable for `config`, each step failing with its text:
// "模型解析失败：{}", "模型输入声明失败：{}", "scale_factor 输入声明失败：{}" /
// "orig_target_sizes 输入声明失败：{}", "模型优化失败：{}", "模型装载失败：{}".
Result<std::shared_ptr<SharedOnnxDetector>> prepare_onnx_detector(std::span<const std::uint8_t> model_bytes,
                                                                  const OnnxBackendConfig& config);

}  // namespace corvane::vision
