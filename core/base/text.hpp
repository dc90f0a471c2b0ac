#pragma once
// The text rules every area shares: UTF-8 decoding, validation and repair; white space by the
// Unicode White_Space property and by the C locale's ASCII set; ASCII and Unicode case; lines,
// words and strict decimal numbers. Input is UTF-8 unless a function says otherwise; no function
// depends on the process's locale.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::text {

// One decoded step: a code point and its byte length, or an invalid sequence whose length is
// the maximal valid prefix (at least one byte), as the Unicode replacement rules count it.
struct Utf8Step {
  char32_t cp = 0;
  std::size_t len = 1;
  bool valid = false;
};
Utf8Step decode_utf8(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string to_valid_utf8(std::string_view text);
// True at 0, at the end, and wherever the byte is not a continuation byte.
bool is_char_boundary(std::string_view text, std::size_t pos);
// The first `count` characters (or all when fewer).
std::string_view first_chars(std::string_view text, std::size_t count);
// At most `max_bytes` bytes, never ending inside a UTF-8 sequence (a cut for a byte limit).
std::string_view first_bytes(std::string_view text, std::size_t max_bytes);
// Appends the code point's UTF-8 bytes; surrogates and values past U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space property.
bool is_white_space(char32_t cp);
// Without the white space (by that property) at both ends; an invalid byte is not white space.
std::string_view trim_white(std::string_view text);
// Nothing but white space (by that property), or empty.
bool is_blank(std::string_view text);
// Without " \t\n\v\f\r" at both ends (the C locale's isspace set), for protocol texts.
std::string_view trim_ascii_space(std::string_view text);
// Without " \t\n\r" at both ends (JSON's white space: space, tab, line feed, carriage return).
std::string_view trim_json_space(std::string_view text);
// Without the "/" at its end, however many (an address base before a path is added).
std::string_view trim_trailing_slashes(std::string_view text);

// Only A-Z mapped; every other byte kept.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequal(std::string_view a, std::string_view b);
// Whether `text` begins (ends) with `affix`, A-Z and a-z taken as one.
bool ascii_istarts_with(std::string_view text, std::string_view affix);
bool ascii_iends_with(std::string_view text, std::string_view affix);
// Each character mapped to its lower case (simple mapping of glibc's built-in C.UTF-8 locale, so neither
// the installed locales nor the process's own locale matter); invalid bytes are kept as they are.
std::string to_lower(std::string_view text);
// to_lower's result appended to `out` (a buffer reused across calls).
void append_lower(std::string& out, std::string_view text);

// Lines end at "\n"; one "\r" before it is dropped. A final "\n" opens no further line, so ""
// has no line and "a\n" one.
std::vector<std::string_view> lines(std::string_view text);
// Pieces between runs of white space (by the Unicode property), empty pieces left out.
std::vector<std::string_view> words(std::string_view text);

// An unsigned 64-bit decimal number with one optional leading "+"; nothing for an empty text, any
// other character, or a value past 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text);
// The maximal runs of ASCII digits, in order, each as a 64-bit number (0 when the run overflows).
std::vector<std::uint64_t> version_number_groups(std::string_view text);

}  // namespace corvane::text
