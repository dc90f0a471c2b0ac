#pragma once
// The engine's loading steps (parse, declare inputs, optimise, make runnable) behind an interface,
// so that the model store loads through it and tests can script each step. The real loader is
// OpenCV's, through ParsedOnnxModel.
//
// A draft is used by one thread at a time; the OpenCV loader holds no state and may be shared by
// every thread.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/vision/detectors/vision_onnx_backend.hpp"
#include "core/vision/onnx/onnx_engine.hpp"

namespace corvane::vision {

// A parsed model on its way to runnable (ParsedOnnxModel's steps).
class OnnxModelDraft {
 public:
  virtual ~OnnxModelDraft() = default;
  virtual Status declare_input(std::size_t position, OnnxElementType type, std::vector<std::int64_t> shape,
                               std::string_view name) = 0;
  virtual Status optimise() = 0;
  virtual Result<std::unique_ptr<OnnxEngine>> make_runnable() = 0;
};

class OnnxLoader {
 public:
  virtual ~OnnxLoader() = default;
  virtual Result<std::unique_ptr<OnnxModelDraft>> parse(std::span<const std::uint8_t> bytes) = 0;
};

OnnxLoader& opencv_onnx_loader();

// Parses `bytes` and makes them runnable for a float32 input [1, 3, height, width] and the second
// input `extra`, each step failing with its text: "模型解析失败：{}", "模型输入声明失败：{}",
// "scale_factor 输入声明失败：{}" / "orig_target_sizes 输入声明失败：{}", "模型优化失败：{}",
// "模型装载失败：{}".
Result<std::unique_ptr<OnnxEngine>> load_onnx_engine(std::span<const std::uint8_t> bytes, std::uint64_t width,
                                                     std::uint64_t height, ExtraInput extra, OnnxLoader& loader);

}  // namespace corvane::vision
