/*
 * Turns model bytes into a runnable engine by taking a loader and its draft through fixed steps.
 * The two local classes forward those steps to ParsedOnnxModel. The first step that fails ends the
 * load, and its error text comes back behind a prefix naming the step.
 */
#include "core/vision/detectors/onnx_loader.hpp"

namespace corvane::vision {
namespace {

class OpenCvDraft final : public OnnxModelDraft {
 public:
  explicit OpenCvDraft(ParsedOnnxModel model) : model_(std::move(model)) {}
  Status declare_input(std::size_t position, OnnxElementType type, std::vector<std::int64_t> shape,
                       std::string_view name) override {
    return model_.declare_input(position, type, std::move(shape), name);
  }
  Status optimise() override { return model_.optimise(); }
  Result<std::unique_ptr<OnnxEngine>> make_runnable() override { return model_.make_runnable(); }

 private:
  ParsedOnnxModel model_;
};

class OpenCvLoader final : public OnnxLoader {
 public:
  Result<std::unique_ptr<OnnxModelDraft>> parse(std::span<const std::uint8_t> bytes) override {
    auto model = ParsedOnnxModel::parse(bytes);
    if (!model) return std::unexpected(model.error());
    // The draft takes over the parsed model. An error above passes on without a prefix, as
    // `load_onnx_engine` adds it.
    return std::unique_ptr<OnnxModelDraft>(std::make_unique<OpenCvDraft>(std::move(*model)));
  }
};

}  // namespace

OnnxLoader& opencv_onnx_loader() {
  // process-wide: holds no state: OpenCV's readers, the library's one per process
  static OpenCvLoader loader;
  return loader;
}

Result<std::unique_ptr<OnnxEngine>> load_onnx_engine(std::span<const std::uint8_t> bytes, std::uint64_t width,
                                                     std::uint64_t height, ExtraInput extra, OnnxLoader& loader) {
  auto model = loader.parse(bytes);
  if (!model) return failf("模型解析失败：{}", model.error().text);
  // The reference points into the draft that `model` owns, so `model` must stay alive until the
  // engine is made.
  OnnxModelDraft& draft = **model;
  const auto H = static_cast<std::int64_t>(height);
  const auto W = static_cast<std::int64_t>(width);
  // Height comes before width here, the reverse of the parameter order: width 640 and height 480
  // declare {1, 3, 480, 640}.
  if (auto declared = draft.declare_input(0, OnnxElementType::Float32, {1, 3, H, W}, {}); !declared) {
    return failf("模型输入声明失败：{}", declared.error().text);
  }
  // Any other value of `extra` declares no second input.
  if (extra == ExtraInput::ScaleFactor) {
    if (auto declared = draft.declare_input(1, OnnxElementType::Float32, {1, 2}, "scale_factor"); !declared) {
      return failf("scale_factor 输入声明失败：{}", declared.error().text);
    }
  } else if (extra == ExtraInput::OrigTargetSizes) {
    if (auto declared = draft.declare_input(1, OnnxElementType::Int64, {1, 2}, "orig_target_sizes"); !declared) {
      return failf("orig_target_sizes 输入声明失败：{}", declared.error().text);
    }
  }
  if (auto optimised = draft.optimise(); !optimised) return failf("模型优化失败：{}", optimised.error().text);
  auto engine = draft.make_runnable();
  if (!engine) return failf("模型装载失败：{}", engine.error().text);
  return std::move(*engine);
}

}  // namespace corvane::vision
