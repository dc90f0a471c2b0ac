// Pulled log text redaction over arbitrary bytes: valid UTF-8 out, and a text it returns passes its
// own check.
#include <cstdint>

#include "core/logging/redaction.hpp"
#include "core/logging/utf8.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto out = corvane::logging::redact_log_text(fuzz::as_text(data, size));
  if (!out) {
    FUZZ_CHECK(out.error().text.starts_with("脱敏后仍检出残留敏感形: "), "refusal names its kind");
    return 0;
  }
  FUZZ_CHECK(corvane::logging::utf8::is_valid(*out), "output is UTF-8");
  FUZZ_CHECK(!corvane::logging::find_residual_sensitive_form(*out), "output passes the check");
  return 0;
}
