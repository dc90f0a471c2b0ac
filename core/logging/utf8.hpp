#pragma once
// UTF-8 helpers of the log area: log files must stay valid UTF-8 because their readers read them
// strictly, and several rules work on characters rather than bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::logging::utf8 {

// One decoded step: a code point and its byte length, or an invalid sequence whose length is
// the maximal valid prefix (at least one byte), as the Unicode replacement rules count it.
struct Step {
  char32_t cp = 0;
  std::size_t len = 1;
  bool valid = false;
};
Step decode(std::string_view text, std::size_t pos);

bool is_valid(std::string_view text);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string to_valid(std::string_view text);
// True at 0, at the end, and wherever the byte is not a continuation byte.
bool is_boundary(std::string_view text, std::size_t pos);
// The first `count` characters (or all when fewer).
std::string_view first_chars(std::string_view text, std::size_t count);
// Appends the code point's UTF-8 bytes; surrogates and values past U+10FFFF become U+FFFD.
void append(std::string& out, char32_t cp);
// Unicode White_Space property.
bool is_white_space(char32_t cp);
// Without the white space (by that property) at both ends; an invalid byte is not white space.
std::string_view trim_white(std::string_view text);
// Each character mapped to its lower case (simple mapping of glibc's built-in C.UTF-8 locale, so neither
// the installed locales nor the process's own locale matter); invalid bytes are kept as they are.
std::string to_lower(std::string_view text);
// to_lower's result appended to `out` (a buffer reused across calls).
void append_lower(std::string& out, std::string_view text);

}  // namespace corvane::logging::utf8
