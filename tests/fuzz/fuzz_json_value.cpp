// JSON documents: a text that parses writes back to a text that parses to the same value; a text
// that fails gets an error with a position inside it.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  auto value = corvane::codec::parse_json(text);
  if (!value) {
    fuzz::check_json_position(text, value.error().text);
    return 0;
  }
  const std::string again = value->dump();
  auto reread = corvane::codec::parse_json(again);
  FUZZ_CHECK(reread.has_value(), "written value reads again");
  FUZZ_CHECK(*reread == *value, "round trip keeps the value");
  return 0;
}
