// bindings.toml: a file read without error writes back to a text that reads to the same roster.
#include <cstdint>

#include "core/ws/bindings.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ws = corvane::ws;
  const auto text = fuzz::as_text(data, size);
  auto file = ws::read_bindings_toml(text);
  if (!file) {
    FUZZ_CHECK(!file.error().text.empty(), "an error says why");
    return 0;
  }
  auto again = ws::write_bindings_toml(*file);
  if (!again) return 0;  // an epoch above the TOML integers
  auto reread = ws::read_bindings_toml(*again);
  if (!reread) std::fprintf(stderr, "written:\n%s\nerror: %s\n", again->c_str(), reread.error().text.c_str());
  FUZZ_CHECK(reread.has_value(), "written roster reads again");
  FUZZ_CHECK(*reread == *file, "round trip keeps the roster");
  auto third = ws::write_bindings_toml(*reread);
  FUZZ_CHECK(third.has_value() && *third == *again, "writing is stable");
  return 0;
}
