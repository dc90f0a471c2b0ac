// The outgoing-text form over arbitrary bytes: valid UTF-8 out, the same number of lines, and the
// text the plain reading of the rules gives (the single-line rules included).
#include <algorithm>
#include <cstdint>

#include "core/base/text.hpp"
#include "core/logging/redaction.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "tests/support/redaction_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace reference = corvane::testing::reference;
  const auto in = fuzz::as_text(data, size);
  const std::string out = corvane::logging::redact_outgoing_text(in);
  FUZZ_CHECK(corvane::text::is_valid_utf8(out), "output is UTF-8");
  FUZZ_CHECK(std::count(in.begin(), in.end(), '\n') == std::count(out.begin(), out.end(), '\n'), "lines stay apart");
  FUZZ_CHECK(out == reference::redact_outgoing_text(in), "same as the plain reading");
  FUZZ_CHECK(corvane::logging::redact_jwt_like_for_tests(in) == reference::redact_jwt_like_for_tests(in),
             "jwt rule as the plain reading");
  FUZZ_CHECK(corvane::logging::redact_url_passwords_for_tests(in) == reference::redact_url_passwords_for_tests(in),
             "URL password rule as the plain reading");
  FUZZ_CHECK(corvane::logging::redact_card_numbers_for_tests(in) == reference::redact_card_numbers_for_tests(in),
             "card rule as the plain reading");
  return 0;
}
