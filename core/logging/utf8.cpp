#include "core/logging/utf8.hpp"

#include <locale.h>
#include <cstdint>
#include <cstring>
#include <wctype.h>

namespace corvane::logging::utf8 {
namespace {

// Null where even the built-in locale is missing; then only A-Z are mapped.
locale_t lower_case_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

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
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  while (text.size() - pos >= 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    if ((word & kHighBits) != 0) break;
    pos += 8;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}
}  // namespace

Step decode(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    const std::size_t i = pos + len;
    if (i >= text.size() || !in(byte(i), k == 0 ? lo : 0x80, k == 0 ? hi : 0xBF)) return {0, len, false};
    cp = (cp << 6) | (byte(i) & 0x3F);
    ++len;
  }
  return {cp, len, true};
}

bool is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    i = ascii_run_end(text, i);
    if (i == text.size()) break;
    const Step s = decode(text, i);
    if (!s.valid) return false;
    i += s.len;
  }
  return true;
}

std::string to_valid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;  // start of the current run of valid bytes
  std::size_t i = 0;
  while (i < text.size()) {
    const Step s = decode(text, i);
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

bool is_boundary(std::string_view text, std::size_t pos) {
  if (pos == 0 || pos >= text.size()) return true;
  return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) i += decode(text, i).len;
  return text.substr(0, i);
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_white(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Step step = decode(text, begin);
    if (!step.valid || !is_white_space(step.cp)) break;
    begin += step.len;
  }
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    const Step step = decode(text, at);
    at += step.len;
    if (!step.valid || !is_white_space(step.cp)) end = at;
  }
  return text.substr(begin, end - begin);
}

void append(std::string& out, char32_t cp) {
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

void append_lower(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t ascii_end = ascii_run_end(text, pos);
    if (ascii_end > pos) {
      const std::size_t at = out.size();
      out.resize(at + (ascii_end - pos));
      char* dst = out.data() + at;
      for (std::size_t k = pos; k < ascii_end; ++k) {
        const char c = text[k];
        *dst++ = static_cast<char>(c + ((c >= 'A' && c <= 'Z') ? 'a' - 'A' : 0));
      }
      pos = ascii_end;
      continue;
    }
    const Step step = decode(text, pos);
    if (step.valid) {
      append(out, lower_of(step.cp));
    } else {
      out.append(text.substr(pos, step.len));
    }
    pos += step.len;
  }
}

}  // namespace corvane::logging::utf8
