// The outgoing-text form over arbitrary bytes: valid UTF-8 out and the same number of lines.
#include <algorithm>
#include <cstdint>

#include "core/logging/redaction.hpp"
#include "core/logging/utf8.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::as_text(data, size);
  const std::string out = corvane::logging::redact_outgoing_text(in);
  FUZZ_CHECK(corvane::logging::utf8::is_valid(out), "output is UTF-8");
  FUZZ_CHECK(std::count(in.begin(), in.end(), '\n') == std::count(out.begin(), out.end(), '\n'), "lines stay apart");
  return 0;
}
