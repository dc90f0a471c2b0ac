#pragma once
// Masking of text that leaves the station: URL and path queries, file paths (which carry user
// names), bearer tokens, values of keys that name a secret (tokens, keys, passwords, the pairing
// code, authorisation) and six-digit codes. Error codes (error_code=, fail_code=, reason_code=)
// stay readable. Pure and synchronous.
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"

namespace corvane::logging {

// The part after the last "/" or "\" (the whole text without either; empty when it ends with one).
std::string_view last_path_component(std::string_view path);

// Six passes in order: URL queries, path queries, file paths, bearer tokens, secret key values,
// six-digit runs. Input that is not valid UTF-8 is made valid first (U+FFFD); a text no rule
// touches comes back byte for byte.
std::string redact_diag_text_for_tests(std::string_view text);

// The marker of the log-line rules.
inline constexpr std::string_view kLogRedactionMarker = "[redacted]";

// One line: every "eyJ…" token of three base64url parts of eight or more characters becomes the marker.
std::string redact_jwt_like_for_tests(std::string_view line);
// One line: the password of every URL user-info ("scheme://user:password@host") becomes the marker.
std::string redact_url_passwords_for_tests(std::string_view line);
// One line: every run of 13 to 19 digits (single spaces or "-" between them) that passes the Luhn
// check becomes the marker.
std::string redact_card_numbers_for_tests(std::string_view line);

// Pulled log text: each line through redact_diag_text, the key-value rule, redact_jwt_like,
// redact_url_passwords and redact_card_numbers; lines joined with LF (CR LF in, LF out, no final
// line feed). A check pass then refuses the whole text when a sensitive form is left:
// "脱敏后仍检出残留敏感形: " and the kind ("jwt", "conn_string_password", "card_number", "bearer" or
// a key word).
Result<std::string> redact_log_text(std::string_view text);

// The check pass alone, on text already redacted: the kind of the first sensitive form left.
std::optional<std::string> find_residual_sensitive_form(std::string_view redacted);

// The one form of every diagnostic text that leaves the station (events, bundle lines, segments
// before their own rules): on each line, redact_diag_text, then redact_jwt_like,
// redact_url_passwords and redact_card_numbers. Line ends are kept.
std::string redact_outgoing_text(std::string_view text);

// The first line of a pulled log segment: "# quillory-hub-log-segment v1 range=<start>..<end>
// actual=<first>..<last> truncated=<bool> partial=<bool> redaction=v1", instants in UTC with whole
// seconds (the fraction dropped) and "Z"; actual=none unless both instants are given.
std::string log_segment_header(WallTime window_start, WallTime window_end, std::optional<WallTime> first_at,
                               std::optional<WallTime> last_at, bool truncated, bool partial);

}  // namespace corvane::logging
