/*
 * Cuts tool output into lines, words and numbers without copying: the returned views point into
 * the caller's text, which must outlive them. Word splitting and trimming share one byte-level
 * matcher for white space, used forward from an index or backward from an end. Numbers are built
 * digit by digit, and the scan for digit groups hands each run to that same strict reader.
 */
#include "core/env/env_text.hpp"

namespace corvane::env {
namespace {

// Byte length of a white-space character starting at `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The caller keeps `i` below the size, since the first byte is read at once; `left` guards the
  // reads of the second and third bytes.
  const std::size_t left = s.size() - i;
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (left >= 2 && c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (left < 3) return 0;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
    return 3;  // U+2000..200A, U+2028, U+2029, U+202F
  }
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Byte length of a white-space character ending just before `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  // A match must reach exactly to `end`. For a text ending in E3 80 80, lengths 1 and 2 start on
  // 0x80 and fail, and length 3 matches.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(s.substr(0, end), end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a following "\n" the "\r" stays: "a\r\nb\r" gives "a" and "b\r".
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string_view> text_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = 0;
  while (i < text.size()) {
    if (const auto n = space_at(text, i)) {
      if (i > start) words.push_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      // Stepping by one byte may land inside a longer character, but no UTF-8 continuation byte
      // can begin a match, so characters are not split.
      ++i;
    }
  }
  if (start < text.size()) words.push_back(text.substr(start));
  return words;
}

std::string_view trim_space(std::string_view text) {
  while (!text.empty()) {
    const auto n = space_at(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const auto n = space_before(text, text.size());
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, digit 5 still fits and digit 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::uint64_t> version_number_groups(std::string_view text) {
  std::vector<std::uint64_t> groups;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    // An overflowing run still takes its place, so later groups keep their index; "6.1.1-3" gives
    // 6, 1, 1, 3.
    groups.push_back(parse_u64(text.substr(i, j - i)).value_or(0));
    i = j;
  }
  return groups;
}

}  // namespace corvane::env
