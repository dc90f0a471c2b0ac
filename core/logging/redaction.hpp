#pragma once
// Masking of text that leaves the station: URL and path queries, file paths (which carry user
// names), bearer tokens, values of secret-looking keys and six-digit codes. Pure and synchronous.
#include <string>
#include <string_view>

namespace corvane::logging {

// The part after the last "/" or "\" (the whole text without either; empty when it ends with one).
std::string_view last_path_component(std::string_view path);

// Six passes in order: URL queries, path queries, file paths, bearer tokens, secret key values,
// six-digit runs. Input that is not valid UTF-8 is made valid first (U+FFFD); a text no rule
// touches comes back byte for byte.
std::string redact_diag_text(std::string_view text);

}  // namespace corvane::logging
