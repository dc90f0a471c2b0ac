// Diagnostic text redaction over arbitrary bytes: never crashes, always gives valid UTF-8, and gives
// what the plain reading of the rules gives.
#include <cstdint>

#include "core/base/text.hpp"
#include "core/logging/redaction.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "tests/support/redaction_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::as_text(data, size);
  const std::string out = corvane::logging::redact_diag_text_for_tests(in);
  FUZZ_CHECK(corvane::text::is_valid_utf8(out), "output is UTF-8");
  FUZZ_CHECK(out == corvane::testing::reference::redact_diag_text_for_tests(in), "same as the plain reading");
  return 0;
}
