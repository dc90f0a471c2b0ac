#pragma once
// Text helpers for reading what tools and system files print: lines, words and trimming by the
// Unicode White_Space set, and strict unsigned decimal numbers. Input is UTF-8 (decode raw bytes
// with platform::utf8_lossy first).
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane::env {

// Lines end at "\n"; one "\r" before it is dropped. A final "\n" opens no further line, so ""
// has no line and "a\n" one.
std::vector<std::string_view> text_lines(std::string_view text);

// Pieces between runs of white space, empty pieces left out.
std::vector<std::string_view> text_words(std::string_view text);

// White space removed at both ends.
std::string_view trim_space(std::string_view text);

// An unsigned 64-bit decimal number with one optional leading "+"; nothing for an empty text, any
// other character, or a value past 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// The maximal runs of ASCII digits, in order, each as a 64-bit number (0 when the run overflows).
std::vector<std::uint64_t> version_number_groups(std::string_view text);

}  // namespace corvane::env
