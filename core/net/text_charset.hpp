#pragma once
// Reply bodies in the charset their Content-Type names: finding that charset and converting the
// bytes to UTF-8 with glibc's iconv.
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace corvane::net {

// The charset parameter of a Content-Type value, unquoted; none when absent or not a plain name
// (iconv would read suffixes such as "//IGNORE" as instructions).
std::optional<std::string> content_type_charset(std::string_view content_type);

// "utf-8" or "utf8" in any letter case.
bool is_utf8_charset(std::string_view charset);

enum class BadBytes {
  replace,  // each invalid sequence becomes U+FFFD
  fail,     // an invalid or cut-off sequence gives none
};

// `bytes` in `charset` as UTF-8 text; none when iconv does not know the charset, or (BadBytes::fail)
// when the bytes are not valid in it.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const std::string& charset, BadBytes bad);

// A reply body as UTF-8 text, read in the charset that its Content-Type value names (unchanged when
// it names none or UTF-8). Error: "the body is not valid text in the charset {}" (also for a
// charset iconv does not know).
Result<std::string> body_text_utf8(std::string_view body, std::string_view content_type);

}  // namespace corvane::net
