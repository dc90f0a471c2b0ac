#include "core/vision/onnx/onnx_engine.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <regex>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#ifdef CORVANE_SANITIZE_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#include "core/vision/onnx/onnx_graph.hpp"

namespace corvane::vision {

std::string_view onnx_element_type_name(OnnxElementType type) {
  switch (type) {
    case OnnxElementType::Float32: return "float32";
    case OnnxElementType::Int32: return "int32";
    case OnnxElementType::Int64: return "int64";
  }
  return "unknown";
}

OnnxTensor OnnxTensor::floats(std::vector<std::int64_t> shape, std::vector<float> values) {
  return OnnxTensor{std::move(shape), std::move(values)};
}
OnnxTensor OnnxTensor::int32s(std::vector<std::int64_t> shape, std::vector<std::int32_t> values) {
  return OnnxTensor{std::move(shape), std::move(values)};
}
OnnxTensor OnnxTensor::int64s(std::vector<std::int64_t> shape, std::vector<std::int64_t> values) {
  return OnnxTensor{std::move(shape), std::move(values)};
}

OnnxElementType OnnxTensor::type() const {
  switch (data.index()) {
    case 0: return OnnxElementType::Float32;
    case 1: return OnnxElementType::Int32;
    case 2: return OnnxElementType::Int64;
    default: return std::get<OnnxUnreadable>(data).declared;
  }
}

std::string shape_text(std::span<const std::int64_t> shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

namespace {

// The element count of a shape, or none for a negative size or an overflow.
std::optional<std::size_t> element_count(std::span<const std::int64_t> shape) {
  std::size_t count = 1;
  for (const std::int64_t d : shape) {
    if (d < 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(d);
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return std::nullopt;
    count *= static_cast<std::size_t>(size);
  }
  return count;
}

template <class T>
Result<OnnxView<T>> view_as(const OnnxTensor& tensor, OnnxElementType wanted) {
  if (const auto* bad = std::get_if<OnnxUnreadable>(&tensor.data)) return fail(bad->why);
  const auto* values = std::get_if<std::vector<T>>(&tensor.data);
  if (values == nullptr) {
    return failf("tensor element type is {}, not {}", onnx_element_type_name(tensor.type()),
                 onnx_element_type_name(wanted));
  }
  const auto count = element_count(tensor.shape);
  if (!count || *count != values->size()) {
    return failf("tensor of shape {} holds {} elements", shape_text(tensor.shape), values->size());
  }
  return OnnxView<T>{tensor.shape, *values};
}

}  // namespace

Result<OnnxView<float>> view_floats(const OnnxTensor& tensor) {
  return view_as<float>(tensor, OnnxElementType::Float32);
}
Result<OnnxView<std::int32_t>> view_int32s(const OnnxTensor& tensor) {
  return view_as<std::int32_t>(tensor, OnnxElementType::Int32);
}
Result<OnnxView<std::int64_t>> view_int64s(const OnnxTensor& tensor) {
  return view_as<std::int64_t>(tensor, OnnxElementType::Int64);
}

namespace {

// OpenCV's messages embed "OpenCV(4.6.0) /build/.../file.cpp:123: error: (-215:Assertion failed)"
// wherever a caught error is re-thrown with its full text; only the message itself is kept.
std::string engine_text(const std::string& message) {
  static const std::regex location(R"(OpenCV\([^)]*\) [^\s]*:\d+: error: \([^)]*\) ?)");
  static const std::regex function(R"( in function '[^']*')");
  static const std::regex quoting(R"(\s*\n[>\s]*)");  // the importer's "> " framing of node errors
  std::string text = std::regex_replace(message, location, "");
  text = std::regex_replace(text, function, "");
  text = std::regex_replace(text, quoting, " ");
  const auto first = text.find_first_not_of("> \t\n");
  const auto last = text.find_last_not_of("> \t\n");
  if (first == std::string::npos) return "OpenCV error";
  return text.substr(first, last - first + 1);
}

// Every engine call goes through here: no exception leaves the wrapper.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const cv::Exception& e) {
    return fail(engine_text(e.err));
  } catch (const std::exception& e) {
    return fail(engine_text(e.what()));
  }
}

void silence_opencv_logging() {
  // process-wide: OpenCV's thread settings are the library's, once per process
  static std::once_flag once;
  std::call_once(once, [] { cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT); });
}

// The engine's type for an ONNX element type; none for the types it does not give (uint8,
// float64, bool, ...).
std::optional<OnnxElementType> element_type_of(std::int32_t onnx_type) {
  switch (onnx_type) {
    case kOnnxFloat: return OnnxElementType::Float32;
    case kOnnxInt32: return OnnxElementType::Int32;
    case kOnnxInt64: return OnnxElementType::Int64;
    default: return std::nullopt;
  }
}

// ONNX TensorProto.DataType names.
std::string onnx_type_text(std::int32_t onnx_type) {
  static constexpr std::string_view kNames[] = {"undefined", "float32", "uint8",     "int8",       "uint16",  "int16",
                                                "int32",     "int64",   "string",    "bool",       "float16", "float64",
                                                "uint32",    "uint64",  "complex64", "complex128", "bfloat16"};
  if (onnx_type >= 0 && static_cast<std::size_t>(onnx_type) < std::size(kNames)) return std::string(kNames[onnx_type]);
  return fmt::format("type {}", onnx_type);
}

struct InputDeclaration {
  std::string name;  // the model's input
  OnnxElementType type = OnnxElementType::Float32;
  std::vector<std::int64_t> shape;
};

struct OutputDeclaration {
  std::string name;
  std::int32_t elem_type = 0;
  std::optional<std::size_t> rank;
};

// Every input goes over as 32-bit floats (OpenCV computes in float; frame sizes are exact there).
cv::Mat input_blob(const OnnxTensor& tensor, std::vector<float>& scratch) {
  std::vector<int> sizes(tensor.shape.begin(), tensor.shape.end());
  if (const auto* f = std::get_if<std::vector<float>>(&tensor.data)) {
    return cv::Mat(static_cast<int>(sizes.size()), sizes.data(), CV_32F, const_cast<float*>(f->data()));
  }
  scratch.clear();
  std::visit(
      [&](const auto& values) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(values)>, OnnxUnreadable>) {
          for (const auto v : values) scratch.push_back(static_cast<float>(v));
        }
      },
      tensor.data);
  return cv::Mat(static_cast<int>(sizes.size()), sizes.data(), CV_32F, scratch.data());
}

OnnxTensor output_tensor(const cv::Mat& mat, const OutputDeclaration& declared) {
  cv::Mat values = mat;
  if (values.depth() != CV_32F) values.convertTo(values, CV_32F);
  if (!values.isContinuous()) values = values.clone();
  std::vector<std::int64_t> shape;
  for (int i = 0; i < values.dims; ++i) shape.push_back(values.size[i]);
  const std::size_t count = values.total();
  // OpenCV has no one-dimensional blobs: a declared rank-1 output comes back as [n,1] or [1,n].
  if (declared.rank == 1 && shape.size() == 2 && (shape[0] == 1 || shape[1] == 1)) {
    shape = {static_cast<std::int64_t>(count)};
  }
  const float* data = values.ptr<float>();
  std::vector<float> floats(data, data + count);
  // An output without a declared type is what OpenCV computed: floats.
  const std::optional<OnnxElementType> known =
      declared.elem_type == 0 ? OnnxElementType::Float32 : element_type_of(declared.elem_type);
  if (!known) {
    return OnnxTensor{std::move(shape),
                      OnnxUnreadable{OnnxElementType::Float32,
                                     fmt::format("output '{}' is declared {}, which the engine does not give",
                                                 declared.name, onnx_type_text(declared.elem_type))}};
  }
  const OnnxElementType type = *known;
  if (type == OnnxElementType::Float32) return OnnxTensor::floats(std::move(shape), std::move(floats));

  // OpenCV computes every output as float: an integer output is taken back when its values are
  // whole and in range, else it cannot be read at all.
  const double low = type == OnnxElementType::Int32 ? -2147483648.0 : -9223372036854775808.0;
  const double high = type == OnnxElementType::Int32 ? 2147483648.0 : 9223372036854775808.0;
  for (const float v : floats) {
    const double d = v;
    if (!std::isfinite(d) || std::trunc(d) != d || d < low || d >= high) {
      return OnnxTensor{std::move(shape),
                        OnnxUnreadable{type, fmt::format("output '{}' is declared {} but holds {}", declared.name,
                                                         onnx_element_type_name(type), v)}};
    }
  }
  if (type == OnnxElementType::Int32) {
    std::vector<std::int32_t> ints(floats.begin(), floats.end());
    return OnnxTensor::int32s(std::move(shape), std::move(ints));
  }
  std::vector<std::int64_t> ints(floats.begin(), floats.end());
  return OnnxTensor::int64s(std::move(shape), std::move(ints));
}

class OpenCvEngine final : public OnnxEngine {
 public:
  OpenCvEngine(cv::dnn::Net net, std::vector<InputDeclaration> inputs, std::vector<OutputDeclaration> outputs)
      : net_(net), inputs_(std::move(inputs)), outputs_(std::move(outputs)) {
    for (const auto& o : outputs_) output_names_.push_back(o.name);
  }

  Result<std::vector<OnnxTensor>> run(std::span<const OnnxTensor> inputs) override {
    if (inputs.size() != inputs_.size()) {
      return failf("the model takes {} inputs, got {}", inputs_.size(), inputs.size());
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i].type() != inputs_[i].type || inputs[i].shape != inputs_[i].shape) {
        return failf("input '{}' is declared {} {}, got {} {}", inputs_[i].name,
                     onnx_element_type_name(inputs_[i].type), shape_text(inputs_[i].shape),
                     onnx_element_type_name(inputs[i].type()), shape_text(inputs[i].shape));
      }
      const auto count = element_count(inputs[i].shape);
      const std::size_t held = std::visit(
          [](const auto& v) -> std::size_t {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, OnnxUnreadable>) {
              return 0;
            } else {
              return v.size();
            }
          },
          inputs[i].data);
      if (!count || *count != held) return failf("input '{}' holds {} elements", inputs_[i].name, held);
    }
    return guarded([&]() -> Result<std::vector<OnnxTensor>> {
      std::vector<std::vector<float>> scratch(inputs.size());
      for (std::size_t i = 0; i < inputs.size(); ++i) net_.setInput(input_blob(inputs[i], scratch[i]), inputs_[i].name);
      std::vector<cv::Mat> mats;
      net_.forward(mats, output_names_);
      if (mats.size() != outputs_.size())
        return failf("the model gave {} outputs, not {}", mats.size(), outputs_.size());
      std::vector<OnnxTensor> out;
      out.reserve(mats.size());
      for (std::size_t i = 0; i < mats.size(); ++i) out.push_back(output_tensor(mats[i], outputs_[i]));
      return out;
    });
  }

 private:
  cv::dnn::Net net_;
  std::vector<InputDeclaration> inputs_;
  std::vector<OutputDeclaration> outputs_;
  std::vector<cv::String> output_names_;
};

}  // namespace

struct ParsedOnnxModel::Impl {
  cv::dnn::Net net;
  OnnxGraphInfo graph;
  std::vector<std::optional<InputDeclaration>> inputs;  // by position
  bool optimised = false;
};

ParsedOnnxModel::ParsedOnnxModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ParsedOnnxModel::~ParsedOnnxModel() = default;
ParsedOnnxModel::ParsedOnnxModel(ParsedOnnxModel&&) noexcept = default;
ParsedOnnxModel& ParsedOnnxModel::operator=(ParsedOnnxModel&&) noexcept = default;

Result<ParsedOnnxModel> ParsedOnnxModel::parse(std::span<const std::uint8_t> bytes) {
  silence_opencv_logging();
  auto graph = read_onnx_graph_info(bytes);
  if (!graph) return std::unexpected(graph.error());
  if (graph->inputs.empty()) return fail("the model has no inputs");
  if (graph->outputs.empty()) return fail("the model has no outputs");
  auto impl = std::make_unique<Impl>();
  impl->graph = std::move(*graph);
  auto parsed = guarded([&]() -> Status {
    impl->net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (impl->net.empty()) return fail("the model has no layers");
    return ok();
  });
  if (!parsed) return std::unexpected(parsed.error());
  return ParsedOnnxModel(std::move(impl));
}

Status ParsedOnnxModel::declare_input(std::size_t position, OnnxElementType type, std::vector<std::int64_t> shape,
                                      std::string_view name) {
  const auto& graph_inputs = impl_->graph.inputs;
  const OnnxValueInfo* input = nullptr;
  if (name.empty()) {
    if (position >= graph_inputs.size()) {
      return failf("the model has {} inputs, no input {}", graph_inputs.size(), position);
    }
    input = &graph_inputs[position];
  } else {
    const auto it =
        std::find_if(graph_inputs.begin(), graph_inputs.end(), [&](const auto& i) { return i.name == name; });
    if (it == graph_inputs.end()) return failf("the model has no input named '{}'", name);
    input = &*it;
  }
  if (position > 64) return failf("input position {} is out of range", position);
  if (!element_count(shape) || shape.empty()) return failf("input shape {} is not valid", shape_text(shape));
  for (std::size_t i = 0; i < impl_->inputs.size(); ++i) {
    if (i != position && impl_->inputs[i] && impl_->inputs[i]->name == input->name) {
      return failf("input '{}' is declared twice", input->name);
    }
  }
  if (input->elem_type != 0 && element_type_of(input->elem_type) != type) {
    return failf("input '{}' is {} in the model, not {}", input->name, onnx_type_text(input->elem_type),
                 onnx_element_type_name(type));
  }
  if (input->shape) {
    const auto& dims = *input->shape;
    bool fits = dims.size() == shape.size();
    for (std::size_t i = 0; fits && i < dims.size(); ++i) {
      if (dims[i] && *dims[i] > 0 && *dims[i] != shape[i]) fits = false;
    }
    if (!fits) {
      std::vector<std::int64_t> model_shape;
      for (const auto& d : dims) model_shape.push_back(d.value_or(-1));
      return failf("input '{}' has shape {} in the model, not {}", input->name, shape_text(model_shape),
                   shape_text(shape));
    }
  }
  if (impl_->inputs.size() <= position) impl_->inputs.resize(position + 1);
  impl_->inputs[position] = InputDeclaration{input->name, type, std::move(shape)};
  impl_->optimised = false;
  return ok();
}

Status ParsedOnnxModel::optimise() {
  if (impl_->inputs.empty()) return fail("no input is declared");
  for (std::size_t i = 0; i < impl_->inputs.size(); ++i) {
    if (!impl_->inputs[i]) return failf("input {} is not declared", i);
  }
  if (impl_->inputs.size() != impl_->graph.inputs.size()) {
    return failf("the model has {} inputs, {} are declared", impl_->graph.inputs.size(), impl_->inputs.size());
  }
  auto done = guarded([&]() -> Status {
    impl_->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    impl_->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    for (const auto& input : impl_->inputs) {
      impl_->net.setInputShape(input->name, cv::dnn::MatShape(input->shape.begin(), input->shape.end()));
    }
    return ok();
  });
  if (!done) return done;
  impl_->optimised = true;
  return ok();
}

Result<std::unique_ptr<OnnxEngine>> ParsedOnnxModel::make_runnable() {
  if (!impl_->optimised) return fail("the model is not optimised for its inputs");
  std::vector<InputDeclaration> inputs;
  for (const auto& i : impl_->inputs) inputs.push_back(*i);
  std::vector<OutputDeclaration> outputs;
  for (const auto& o : impl_->graph.outputs) {
    OutputDeclaration d{o.name, o.elem_type, std::nullopt};
    if (o.shape) d.rank = o.shape->size();
    outputs.push_back(std::move(d));
  }
  auto engine = std::make_unique<OpenCvEngine>(std::move(impl_->net), inputs, std::move(outputs));
  impl_->net = cv::dnn::Net();
  impl_->optimised = false;
  std::vector<OnnxTensor> zeros;
  for (const auto& i : inputs) {
    const std::size_t count = *element_count(i.shape);
    switch (i.type) {
      case OnnxElementType::Float32: zeros.push_back(OnnxTensor::floats(i.shape, std::vector<float>(count))); break;
      case OnnxElementType::Int32:
        zeros.push_back(OnnxTensor::int32s(i.shape, std::vector<std::int32_t>(count)));
        break;
      case OnnxElementType::Int64:
        zeros.push_back(OnnxTensor::int64s(i.shape, std::vector<std::int64_t>(count)));
        break;
    }
  }
  auto ran = engine->run(zeros);
  if (!ran) return std::unexpected(ran.error());
  return std::unique_ptr<OnnxEngine>(std::move(engine));
}

bool scale_rgb_by_area(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                       std::span<std::uint8_t> out, std::uint32_t out_w, std::uint32_t out_h) {
  if (width == 0 || height == 0 || out_w == 0 || out_h == 0) return false;
  if (rgb.size() < std::size_t{width} * height * 3 || out.size() < std::size_t{out_w} * out_h * 3) return false;
  try {
    const cv::Mat source(static_cast<int>(height), static_cast<int>(width), CV_8UC3,
                         const_cast<std::uint8_t*>(rgb.data()));
    cv::Mat target(static_cast<int>(out_h), static_cast<int>(out_w), CV_8UC3, out.data());
    cv::resize(source, target, target.size(), 0, 0, cv::INTER_AREA);
    // resize keeps a target of the right size and type, so the pixels are in `out`.
    return target.data == out.data();
  } catch (const cv::Exception&) {
    return false;
  }
}

namespace {

// OpenCV hands the ranges to TBB's workers and returns once all have run: the hand-off happens
// before each range and each range before the return, through TBB's own synchronisation. TBB is not
// instrumented, so ThreadSanitizer sees neither and takes the rows' reads of what the caller wrote
// (and the caller's later use of the same stack and heap) for races. In its builds both edges are
// told to it; the rows are still checked against each other and against everything else.
void happens_before(const void* edge) {
#ifdef CORVANE_SANITIZE_TSAN
  __tsan_release(const_cast<void*>(edge));
#else
  (void)edge;
#endif
}
void happens_after(const void* edge) {
#ifdef CORVANE_SANITIZE_TSAN
  __tsan_acquire(const_cast<void*>(edge));
#else
  (void)edge;
#endif
}

// A body of its own rather than OpenCV's std::function wrapper: that wrapper is built inside
// cv::parallel_for_ and read by the workers before any code of ours runs there.
class RowRanges final : public cv::ParallelLoopBody {
 public:
  explicit RowRanges(const std::function<void(std::size_t, std::size_t)>& body) : body_(body) {}
  void operator()(const cv::Range& range) const override {
    happens_after(this);
    body_(static_cast<std::size_t>(range.start), static_cast<std::size_t>(range.end));
    happens_before(&done_);
  }
  const void* done() const { return &done_; }

 private:
  const std::function<void(std::size_t, std::size_t)>& body_;
  char done_ = 0;
};

}  // namespace

void parallel_rows(std::size_t count, const std::function<void(std::size_t begin, std::size_t end)>& body) {
  if (count == 0) return;
  const RowRanges ranges(body);
  happens_before(&ranges);
  cv::parallel_for_(cv::Range(0, static_cast<int>(count)), ranges);
  happens_after(ranges.done());
}

}  // namespace corvane::vision
