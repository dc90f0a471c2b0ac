#pragma once
// What an ONNX model declares about its graph's inputs and outputs (names, element types, shapes),
// read straight from the model bytes by a small bounded walker over the protobuf fields it needs:
// ModelProto.graph; GraphProto input, output, initializer; ValueInfoProto name and tensor type.
// Every other field is skipped by its length. Pure code, no I/O.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/result.hpp"

namespace corvane::vision {

// ONNX TensorProto.DataType values the engine knows; any other value is kept as it is.
inline constexpr std::int32_t kOnnxFloat = 1;
inline constexpr std::int32_t kOnnxInt32 = 6;
inline constexpr std::int32_t kOnnxInt64 = 7;

struct OnnxValueInfo {
  std::string name;
  std::int32_t elem_type = 0;  // 0: not declared
  // One entry per dimension: its size, or none for a symbolic or missing size. No shape: none.
  std::optional<std::vector<std::optional<std::int64_t>>> shape;
};

struct OnnxGraphInfo {
  std::vector<OnnxValueInfo> inputs;   // graph inputs that are not initializers, in declared order
  std::vector<OnnxValueInfo> outputs;  // in declared order
};

// Fails with a text naming what is malformed (truncated field, bad wire type, nesting too deep,
// no graph); never reads past `bytes`.
Result<OnnxGraphInfo> read_onnx_graph_info(std::span<const std::uint8_t> bytes);

}  // namespace corvane::vision
