/*
 * Scans and rewrites UTF-8 text without changing its input. decode_utf8 is the step under
 * validation, repair, trimming, word splitting and lower-casing: it reports at least one byte even
 * for a bad sequence, so loops that add its length always move on. Functions that return views
 * point into the caller's text, which must outlive them. The ASCII and protocol helpers compare
 * bytes directly and need no decoding. The one piece of shared state is a locale handle, made on
 * first use and then kept.
 */
#include "core/base/text.hpp"

#include <cstdint>
#include <cstring>

#include <locale.h>
#include <wctype.h>

namespace corvane::text {
namespace {

// Null where even the built-in locale is missing; then only A-Z are mapped.
locale_t lower_case_locale() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // handle is never freed, so later calls only read it.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// ASCII is answered before the locale is touched, which keeps the common case cheap and makes A-Z
// work without any locale. With no locale, code points from 0x80 up come back unchanged.
char32_t lower_of(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp - 'A' + 'a';
  if (cp < 0x80) return cp;
  const locale_t locale = lower_case_locale();
  if (locale == static_cast<locale_t>(nullptr)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
}
bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// The end of the run of ASCII bytes from `pos`, eight bytes at a time where it can.
std::size_t ascii_run_end(std::string_view text, std::size_t pos) {
  // The top bit of each of the eight bytes. If none is set in a word, all eight bytes are ASCII;
  // byte order does not matter because only "any bit set" is asked.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  // Callers pass a `pos` no greater than the size, otherwise this unsigned subtraction would wrap.
  while (text.size() - pos >= 8) {
    std::uint64_t word;
    // Copied rather than read through a cast pointer, since the position need not be aligned for a
    // 64-bit load.
    std::memcpy(&word, text.data() + pos, 8);
    // The word holds a non-ASCII byte somewhere; the byte loop below finds exactly where.
    if ((word & kHighBits) != 0) break;
    pos += 8;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}
}  // namespace

// Requires `pos` to be inside the text, as the first byte is read unchecked. Example: C3 A9 starts
// with cp = 3 and needs one more byte, then (3 << 6) | 0x29 gives U+00E9 with length 2.
Utf8Step decode_utf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  // The range allowed for the second byte. Some lead bytes narrow it below; later bytes always use
  // 80..BF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  // C0 and C1 are left out because they could only spell ASCII in two bytes, an overlong form.
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0F;
    // After E0 a second byte below A0 would be an overlong form of something under U+0800; after
    // ED one above 9F would be a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07;
    // F0 followed by less than 90 would be overlong (under U+10000), and F4 followed by more than
    // 8F would pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    const std::size_t i = pos + len;
    // The failing byte is not counted, so it starts the next step. E2 82 41 gives an invalid step
    // of length 2, and the 'A' is then decoded on its own.
    if (i >= text.size() || !in(byte(i), k == 0 ? lo : 0x80, k == 0 ? hi : 0xBF)) return {0, len, false};
    cp = (cp << 6) | (byte(i) & 0x3F);
    ++len;
  }
  return {cp, len, true};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Skips ASCII in bulk, so decode_utf8 runs only where a non-ASCII byte stands.
    i = ascii_run_end(text, i);
    if (i == text.size()) break;
    const Utf8Step s = decode_utf8(text, i);
    if (!s.valid) return false;
    i += s.len;
  }
  return true;
}

// Valid bytes are copied as whole runs, not one by one. For "a", FF, "b" the bad byte at 1 flushes
// "a", adds U+FFFD and moves the run to 2; the final append brings "b".
std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;  // start of the current run of valid bytes
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Step s = decode_utf8(text, i);
    if (!s.valid) {
      out.append(text.substr(run, i - run));
      out.append("\xEF\xBF\xBD");
      run = i + s.len;
    }
    i += s.len;
  }
  out.append(text.substr(run));
  return out;
}

bool is_char_boundary(std::string_view text, std::size_t pos) {
  if (pos == 0 || pos >= text.size()) return true;
  return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// An invalid sequence counts as one character, the same way to_valid_utf8 would replace it with
// one.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) i += decode_utf8(text, i).len;
  return text.substr(0, i);
}

std::string_view first_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The text is longer than the limit here, so text[end] exists. For 61 C3 A9 and a limit of 2,
  // text[2] is a continuation byte, so the cut moves back to 1 and only "a" remains.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_white(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Step step = decode_utf8(text, begin);
    if (!step.valid || !is_white_space(step.cp)) break;
    begin += step.len;
  }
  // UTF-8 is decoded forwards only, so the end is found by walking on and remembering where the
  // last character that is not white space stopped. For " a b " begin is 1 and end becomes 2, then
  // 4, which gives "a b".
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    const Utf8Step step = decode_utf8(text, at);
    at += step.len;
    if (!step.valid || !is_white_space(step.cp)) end = at;
  }
  return text.substr(begin, end - begin);
}

// The inverse of decode_utf8 for valid code points. U+20AC takes the three-byte branch: E0|2,
// 80|02 and 80|2C give E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string to_lower(std::string_view text) {
  std::string out;
  append_lower(out, text);
  return out;
}

// `text` must not view into `out`, because growing `out` may move its buffer.
void append_lower(std::string& out, std::string_view text) {
  // Only an estimate: a lower-case form may take more or fewer bytes than the original character.
  out.reserve(out.size() + text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t ascii_end = ascii_run_end(text, pos);
    if (ascii_end > pos) {
      const std::size_t at = out.size();
      out.resize(at + (ascii_end - pos));
      // Taken after the resize, which may have moved the buffer.
      char* dst = out.data() + at;
      for (std::size_t k = pos; k < ascii_end; ++k) {
        const char c = text[k];
        *dst++ = static_cast<char>(c + ((c >= 'A' && c <= 'Z') ? 'a' - 'A' : 0));
      }
      pos = ascii_end;
      continue;
    }
    const Utf8Step step = decode_utf8(text, pos);
    if (step.valid) {
      append_utf8(out, lower_of(step.cp));
    } else {
      out.append(text.substr(pos, step.len));
    }
    pos += step.len;
  }
}

bool is_blank(std::string_view text) { return trim_white(text).empty(); }

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Once a first character outside the set is found, a last one exists too, so the second search
// cannot fail.
std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string_view trim_json_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Picks the constexpr overload for a single char, so this is not a recursion.
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Bytes outside A-Z and a-z must match exactly, so accented letters in different case compare
// unequal.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool ascii_istarts_with(std::string_view text, std::string_view affix) {
  return text.size() >= affix.size() && ascii_iequal(text.substr(0, affix.size()), affix);
}

bool ascii_iends_with(std::string_view text, std::string_view affix) {
  // The size check has to come first: without it the subtraction would wrap for an affix longer
  // than the text.
  return text.size() >= affix.size() && ascii_iequal(text.substr(text.size() - affix.size()), affix);
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Only a "\r" that stands before a "\n" is dropped; one at the very end of a text without a
    // final newline stays in the line.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    // After a final "\n" nothing is left and the loop ends. "a\n\nb" gives "a", "" and "b".
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8(text, i);
    if (step.valid && is_white_space(step.cp)) {
      // Two white-space characters in a row leave start equal to i, so no empty piece is added.
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + step.len;
    }
    i += step.len;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so nothing wraps. At 1844674407370955161 a next digit 5 still fits
    // (the maximum ends in 615), while for 6 the bound drops to 1844674407370955160 and the number
    // is refused.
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
    // The run holds digits only, so overflow is the one way parse_u64 can fail here. "v1.20.3-rc4"
    // gives 1, 20, 3, 4.
    groups.push_back(parse_u64(text.substr(i, j - i)).value_or(0));
    i = j;
  }
  return groups;
}

}  // namespace corvane::text
