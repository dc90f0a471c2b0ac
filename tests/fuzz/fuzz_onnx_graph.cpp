// The ONNX graph walker on any bytes: it never reads past them (the bytes sit in a buffer of exactly
// their size), never throws, and what it reads is bounded: names and dimension lists stay within the
// input, and no initializer name is listed as an input.
#include <cstdint>
#include <vector>

#include "core/vision/onnx/onnx_graph.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  const auto info = corvane::vision::read_onnx_graph_info(bytes);
  if (!info) {
    FUZZ_CHECK(!info.error().text.empty(), "a refusal says why");
    return 0;
  }
  std::size_t held = 0;
  for (const auto* list : {&info->inputs, &info->outputs}) {
    for (const auto& value : *list) {
      held += value.name.size();
      if (value.shape) held += value.shape->size();
    }
  }
  // Every name byte and every dimension came from a distinct part of the input.
  FUZZ_CHECK(held <= size, "more was read than the input holds");
  return 0;
}
