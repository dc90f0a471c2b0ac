// Diagnostic text redaction over arbitrary bytes: never crashes, always gives valid UTF-8.
#include <cstdint>

#include "core/logging/redaction.hpp"
#include "core/logging/utf8.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string out = corvane::logging::redact_diag_text(fuzz::as_text(data, size));
  FUZZ_CHECK(corvane::logging::utf8::is_valid(out), "output is UTF-8");
  return 0;
}
