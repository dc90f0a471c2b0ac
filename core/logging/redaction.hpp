#pragma once
// Masking of text that leaves the station: URL and path queries, file paths (which carry user
// names), bearer tokens, values of secret-looking keys and six-digit codes. Pure and synchronous.
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.hpp"

namespace corvane::logging {

// The part after the last "/" or "\" (the whole text without either; empty when it ends with one).
std::string_view last_path_component(std::string_view path);

// Six passes in order: URL queries, path queries, file paths, bearer tokens, secret key values,
// six-digit runs. Input that is not valid UTF-8 is made valid first (U+FFFD); a text no rule
// touches comes back byte for byte.
std::string redact_diag_text(std::string_view text);

// The first line of a pulled log segment: "# quillory-hub-log-segment v1 range=<start>..<end>
// actual=<first>..<last> truncated=<bool> partial=<bool> redaction=v1", instants in UTC with whole
// seconds (the fraction dropped) and "Z"; actual=none unless both instants are given.
std::string log_segment_header(WallTime window_start, WallTime window_end, std::optional<WallTime> first_at,
                               std::optional<WallTime> last_at, bool truncated, bool partial);

}  // namespace corvane::logging
