#pragma once
// The ONNX inference engine behind our own small types: tensors are a shape plus 32-bit float,
// 32-bit or 64-bit integer data. Loading goes parse -> declare inputs -> optimise -> make runnable,
// each step failing with a text; a runnable model (`OnnxEngine`) takes its inputs in order and gives
// its outputs in the model's declared order. The engine is OpenCV's DNN module, included by
// onnx_engine.cpp alone.
//
// An `OnnxEngine` is not safe for two runs at once: its owner serialises them (SharedOnnxDetector's
// lock). A `ParsedOnnxModel` is used by one thread while it is being made runnable.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/result.hpp"

namespace corvane::vision {

enum class OnnxElementType { Float32, Int32, Int64 };

std::string_view onnx_element_type_name(OnnxElementType type);

// An output the engine computed but cannot give as its declared type: values that do not fit its
// integer type, or a type other than the three (uint8, float64, ...; `declared` is then Float32).
struct OnnxUnreadable {
  OnnxElementType declared = OnnxElementType::Float32;
  std::string why;
};

struct OnnxTensor {
  std::vector<std::int64_t> shape;
  std::variant<std::vector<float>, std::vector<std::int32_t>, std::vector<std::int64_t>, OnnxUnreadable> data;

  static OnnxTensor floats(std::vector<std::int64_t> shape, std::vector<float> values);
  static OnnxTensor int32s(std::vector<std::int64_t> shape, std::vector<std::int32_t> values);
  static OnnxTensor int64s(std::vector<std::int64_t> shape, std::vector<std::int64_t> values);

  OnnxElementType type() const;
};

// "[1,2704,80]".
std::string shape_text(std::span<const std::int64_t> shape);

// An n-dimensional view of a tensor's elements, valid while the tensor lives. `values` holds exactly
// the product of `shape` elements, row-major.
template <class T>
struct OnnxView {
  std::span<const std::int64_t> shape;
  std::span<const T> values;

  std::size_t rank() const { return shape.size(); }
  std::int64_t dim(std::size_t i) const { return i < shape.size() ? shape[i] : 0; }
};

// Each fails with a text when the tensor's element type differs, when its values did not fit its
// declared type, or when its element count is not the product of its shape.
Result<OnnxView<float>> view_floats(const OnnxTensor& tensor);
Result<OnnxView<std::int32_t>> view_int32s(const OnnxTensor& tensor);
Result<OnnxView<std::int64_t>> view_int64s(const OnnxTensor& tensor);

// A runnable model. Real: made by ParsedOnnxModel::make_runnable; tests use FakeOnnxEngine.
class OnnxEngine {
 public:
  virtual ~OnnxEngine() = default;
  // `inputs` in the order of the declared inputs; the outputs in the model's declared order.
  virtual Result<std::vector<OnnxTensor>> run(std::span<const OnnxTensor> inputs) = 0;
};

// A model parsed from its bytes, on its way to runnable.
class ParsedOnnxModel {
 public:
  ~ParsedOnnxModel();
  ParsedOnnxModel(ParsedOnnxModel&&) noexcept;
  ParsedOnnxModel& operator=(ParsedOnnxModel&&) noexcept;

  static Result<ParsedOnnxModel> parse(std::span<const std::uint8_t> bytes);

  // Input `position` 0 is the model's first input; a later position names its input (e.g.
  // "scale_factor"). Fails when the model has no such input, or declares it with another element
  // type or another fixed size.
  Status declare_input(std::size_t position, OnnxElementType type, std::vector<std::int64_t> shape,
                       std::string_view name = {});
  // Prepares the model for the declared inputs on the CPU.
  Status optimise();
  // Runs the model once on zeros of the declared shapes, so that a model that cannot run fails here.
  Result<std::unique_ptr<OnnxEngine>> make_runnable();

 private:
  struct Impl;
  explicit ParsedOnnxModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- image scaling: OpenCV's resize, in this wrapper so that no other file sees OpenCV ----

// Scales packed R, G, B rows of `width` x `height` straight into `out` (out_w * out_h * 3 bytes),
// each output pixel the mean of the source area it covers (OpenCV's INTER_AREA, vectorised; its
// worker threads may share a large picture). False when a size is zero or a buffer is short.
bool scale_rgb_by_area(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                       std::span<std::uint8_t> out, std::uint32_t out_w, std::uint32_t out_h);

// Runs `body` over [0, count) in ranges [begin, end) on OpenCV's worker threads (the ones inference
// uses) and the calling thread, returning when all are done. For independent rows of a picture:
// `body` must not throw, and its ranges may run in any order.
void parallel_rows(std::size_t count, const std::function<void(std::size_t begin, std::size_t end)>& body);

}  // namespace corvane::vision
