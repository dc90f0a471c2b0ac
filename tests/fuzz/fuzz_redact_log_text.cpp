// Pulled log text redaction over arbitrary bytes: valid UTF-8 out, a text it returns passes its own
// check, and the result (text or refusal) and the check's verdict are those of the plain reading of
// the rules.
#include <cstdint>

#include "core/base/text.hpp"
#include "core/logging/redaction.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "tests/support/redaction_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace reference = corvane::testing::reference;
  const auto in = fuzz::as_text(data, size);
  FUZZ_CHECK(corvane::logging::find_residual_sensitive_form(in) == reference::find_residual_sensitive_form(in),
             "check verdict as the plain reading");
  const auto out = corvane::logging::redact_log_text(in);
  const auto expected = reference::redact_log_text(in);
  FUZZ_CHECK(out.has_value() == expected.has_value(), "refuses as the plain reading");
  if (!out) {
    FUZZ_CHECK(out.error().text.starts_with("脱敏后仍检出残留敏感形: "), "refusal names its kind");
    FUZZ_CHECK(out.error().text == expected.error().text, "same kind as the plain reading");
    return 0;
  }
  FUZZ_CHECK(*out == *expected, "same text as the plain reading");
  FUZZ_CHECK(corvane::text::is_valid_utf8(*out), "output is UTF-8");
  FUZZ_CHECK(!corvane::logging::find_residual_sensitive_form(*out), "output passes the check");
  return 0;
}
