#include "core/logging/redaction.hpp"

#include <array>
#include <cstddef>

#include <fmt/core.h>

#include "core/base/instant.hpp"
#include "core/base/unicode_class.hpp"
#include "core/logging/utf8.hpp"

namespace corvane::logging {

namespace {

using Text = std::u32string;

Text decode(std::string_view text) {
  Text out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Step step = utf8::decode(text, pos);
    out.push_back(step.valid ? step.cp : U'\uFFFD');
    pos += step.len;
  }
  return out;
}

std::string encode(const Text& text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) utf8::append(out, cp);
  return out;
}

void append(Text& out, std::u32string_view piece) { out.append(piece.data(), piece.size()); }

bool starts_with_at(const Text& text, std::size_t pos, std::u32string_view what) {
  return text.size() - pos >= what.size() && std::u32string_view(text).substr(pos, what.size()) == what;
}

char32_t ascii_lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }
bool is_ascii_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Pass 1: everything after the "?" of an http(s) URL.
Text redact_url_queries(const Text& in) {
  Text out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    if (starts_with_at(in, i, U"http://") || starts_with_at(in, i, U"https://")) {
      std::size_t end = i;
      while (end < in.size() && !utf8::is_white_space(in[end]) && in[end] != U'"' && in[end] != U'\'' &&
             in[end] != U'<' && in[end] != U'>') {
        ++end;
      }
      const std::u32string_view url = std::u32string_view(in).substr(i, end - i);
      const auto query = url.find(U'?');
      if (query == std::u32string_view::npos) {
        append(out, url);
      } else {
        append(out, url.substr(0, query));
        append(out, U"?[redacted]");
      }
      i = end;
      continue;
    }
    out.push_back(in[i++]);
  }
  return out;
}

// Pass 2: from the first "?" after a "/" in a run of non-space characters.
Text redact_path_queries(const Text& in) {
  Text out;
  out.reserve(in.size());
  bool slash = false;
  std::size_t i = 0;
  while (i < in.size()) {
    const char32_t c = in[i];
    if (utf8::is_white_space(c)) {
      slash = false;
    } else if (c == U'/') {
      slash = true;
    } else if (c == U'?' && slash) {
      append(out, U"?[redacted]");
      ++i;
      while (i < in.size() && !utf8::is_white_space(in[i]) && in[i] != U'"' && in[i] != U'\'') ++i;
      slash = false;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::u32string_view last_component(std::u32string_view path) {
  const auto cut = path.find_last_of(U"/\\");
  return cut == std::u32string_view::npos ? path : path.substr(cut + 1);
}

// Pass 3: a file path with two or more separators shrinks to its last component.
Text redact_file_paths(const Text& in) {
  Text out;
  out.reserve(in.size());
  const std::size_t n = in.size();
  auto word_start = [&](std::size_t i) {
    if (i == 0) return true;
    const char32_t p = in[i - 1];
    return p == U'\t' || p == U' ' || p == U'"' || p == U'\'' || p == U'(' || p == U':' || p == U'=';
  };
  auto path_start = [&](std::size_t i) {
    if (!word_start(i)) return false;
    const char32_t c = in[i];
    if (is_ascii_letter(c) && i + 2 < n && in[i + 1] == U':') {
      if (in[i + 2] == U'\\') return true;
      if (in[i + 2] == U'/') return !(i + 3 < n && in[i + 3] == U'/');
      return false;
    }
    return c == U'/' && !(i + 1 < n && in[i + 1] == U'/');
  };
  std::size_t i = 0;
  while (i < n) {
    if (!path_start(i)) {
      out.push_back(in[i++]);
      continue;
    }
    std::size_t end = i;
    std::size_t separators = 0;
    while (end < n) {
      const char32_t c = in[end];
      if (utf8::is_white_space(c) || c == U'"' || c == U'\'' || c == U',' || c == U'<' || c == U'>') break;
      if (c == U'/' || c == U'\\') ++separators;
      ++end;
    }
    if (separators >= 2) {
      append(out, last_component(std::u32string_view(in).substr(i, end - i)));
      i = end;
    } else {
      out.push_back(in[i++]);
    }
  }
  return out;
}

// Pass 4: "bearer " in any ASCII case and the token after it.
Text redact_bearer_tokens(const Text& in) {
  static constexpr std::u32string_view kBearer = U"bearer ";
  Text out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    bool match = in.size() - i >= kBearer.size();
    for (std::size_t k = 0; match && k < kBearer.size(); ++k) match = ascii_lower(in[i + k]) == kBearer[k];
    if (!match) {
      out.push_back(in[i++]);
      continue;
    }
    append(out, U"Bearer ***");
    i += kBearer.size();
    while (i < in.size() && in[i] != U'\t' && in[i] != U' ' && in[i] != U'"' && in[i] != U'\'' && in[i] != U',' &&
           in[i] != U';') {
      ++i;
    }
  }
  return out;
}

constexpr std::array<std::u32string_view, 11> kSecretKeys = {
    U"token", U"pairing", U"code", U"secret", U"password", U"passwd", U"apikey", U"api_key", U"api-key", U"auth", U"key"};

bool is_key_char(char32_t c) { return c == U'-' || c == U'_' || is_letter_or_digit(c); }

bool secret_key(std::u32string_view key) {
  Text lower(key);
  for (auto& c : lower) c = ascii_lower(c);
  const std::u32string_view k(lower);
  for (std::u32string_view name : kSecretKeys) {
    if (k == name) return true;
    if (k.size() > name.size() && k.ends_with(name)) {
      const char32_t before = k[k.size() - name.size() - 1];
      if (before == U'_' || before == U'-') return true;
    }
  }
  return false;
}

// Pass 5: the value after a secret-looking key and "=" or ":".
Text redact_key_values(const Text& in) {
  Text out;
  out.reserve(in.size());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    if (!is_key_char(in[i])) {
      out.push_back(in[i++]);
      continue;
    }
    std::size_t key_end = i;
    while (key_end < n && is_key_char(in[key_end])) ++key_end;
    std::size_t k = key_end;
    while (k < n && in[k] == U' ') ++k;
    if (k < n && (in[k] == U'"' || in[k] == U'\'')) {
      ++k;
      while (k < n && in[k] == U' ') ++k;
    }
    const std::u32string_view key = std::u32string_view(in).substr(i, key_end - i);
    if (k < n && (in[k] == U'=' || in[k] == U':') && secret_key(key)) {
      append(out, std::u32string_view(in).substr(i, k + 1 - i));
      std::size_t v = k + 1;
      while (v < n && in[v] == U' ') out.push_back(in[v++]);
      append(out, U"***");
      if (v < n && (in[v] == U'"' || in[v] == U'\'')) {
        const char32_t quote = in[v];
        const auto close = in.find(quote, v + 1);
        v = close == Text::npos ? n : close + 1;
      } else {
        while (v < n) {
          const char32_t c = in[v];
          if (c == U'\t' || c == U'\n' || c == U' ' || c == U'"' || c == U'&' || c == U'\'' || c == U')' || c == U',' ||
              c == U';' || c == U'}') {
            break;
          }
          ++v;
        }
      }
      i = v;
    } else {
      append(out, key);
      i = key_end;
    }
  }
  return out;
}

// Pass 6: runs of exactly six ASCII digits.
Text redact_six_digits(const Text& in) {
  Text out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    if (!is_ascii_digit(in[i])) {
      out.push_back(in[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < in.size() && is_ascii_digit(in[end])) ++end;
    if (end - i == 6) {
      append(out, U"***");
    } else {
      append(out, std::u32string_view(in).substr(i, end - i));
    }
    i = end;
  }
  return out;
}

}  // namespace

std::string_view last_path_component(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string redact_diag_text(std::string_view text) {
  Text t = decode(text);
  t = redact_url_queries(t);
  t = redact_path_queries(t);
  t = redact_file_paths(t);
  t = redact_bearer_tokens(t);
  t = redact_key_values(t);
  t = redact_six_digits(t);
  return encode(t);
}

namespace {

std::string whole_seconds(WallTime time) {
  return format_rfc3339(std::chrono::floor<std::chrono::seconds>(time), TimeForm::kZ);
}

}  // namespace

std::string log_segment_header(WallTime window_start, WallTime window_end, std::optional<WallTime> first_at,
                               std::optional<WallTime> last_at, bool truncated, bool partial) {
  const std::string actual =
      first_at && last_at ? whole_seconds(*first_at) + ".." + whole_seconds(*last_at) : std::string("none");
  return fmt::format("# quillory-hub-log-segment v1 range={}..{} actual={} truncated={} partial={} redaction=v1",
                     whole_seconds(window_start), whole_seconds(window_end), actual, truncated, partial);
}

}  // namespace corvane::logging
