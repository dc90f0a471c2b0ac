/*
 * Rewrites secrets and personal details out of text by two sets of rules. The first decodes the
 * text to code points, sends it through six passes in a fixed order and encodes it again, each
 * pass reading what the one before it wrote. The second works on the bytes of single lines:
 * secret-looking keys, then three-part tokens, URL passwords and card numbers.
 * redact_outgoing_text joins the first set with those last three forms and keeps the line endings;
 * redact_log_text adds the key rule and ends with a search for remaining forms that turns the
 * result into an error. Nothing is kept between calls, so a result depends on the input and the
 * order of the passes alone.
 */
#pragma once
// The redaction rules in their plain reading: code points decoded into one buffer per pass, every
// rule run to the end and compared. The module's byte walks must give exactly the same texts; the
// differential test and the redaction fuzz targets check them against this.
#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/base/text.hpp"
#include "core/base/unicode_class.hpp"
#include "core/logging/redaction.hpp"

namespace corvane::testing::reference {

// Declared ahead because find_residual_sensitive_form and line_patterns call these three before
// their definitions at the end of the file.
inline std::string redact_jwt_like_for_tests(std::string_view line);
inline std::string redact_url_passwords_for_tests(std::string_view line);
inline std::string redact_card_numbers_for_tests(std::string_view line);

namespace detail {}
using namespace detail;

namespace detail {

using Text = std::u32string;

inline Text decode(std::string_view text) {
  Text out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      out.push_back(byte);
      ++pos;
      continue;
    }
    const text::Utf8Step step = text::decode_utf8(text, pos);
    // A malformed sequence becomes U+FFFD, so encode(decode(x)) gives x back for valid UTF-8 but
    // not for broken bytes.
    out.push_back(step.valid ? step.cp : U'\uFFFD');
    pos += step.len;
  }
  return out;
}

inline std::string encode(const Text& text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else {
      text::append_utf8(out, cp);
    }
  }
  return out;
}

inline void append(Text& out, std::u32string_view piece) { out.append(piece.data(), piece.size()); }

// `pos` must not be past the end: the subtraction is unsigned and would wrap to a huge length.
inline bool starts_with_at(const Text& text, std::size_t pos, std::u32string_view what) {
  return text.size() - pos >= what.size() && std::u32string_view(text).substr(pos, what.size()) == what;
}

// ASCII only on purpose of the match: a character such as the Kelvin sign, whose Unicode lower
// case is "k", stays as it is and cannot complete a key name.
inline char32_t ascii_lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }
inline bool is_ascii_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }
inline bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Pass 1: everything after the "?" of an http(s) URL.
inline Text redact_url_queries(const Text& in) {
  Text out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    if (starts_with_at(in, i, U"http://") || starts_with_at(in, i, U"https://")) {
      std::size_t end = i;
      while (end < in.size() && !text::is_white_space(in[end]) && in[end] != U'"' && in[end] != U'\'' &&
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
inline Text redact_path_queries(const Text& in) {
  Text out;
  out.reserve(in.size());
  // True once a "/" was seen since the last white space; a plain question such as "really?"
  // therefore stays whole.
  bool slash = false;
  std::size_t i = 0;
  while (i < in.size()) {
    const char32_t c = in[i];
    if (text::is_white_space(c)) {
      slash = false;
    } else if (c == U'/') {
      slash = true;
    } else if (c == U'?' && slash) {
      // A query already replaced by pass 1 is matched again and written back the same. This run
      // does not stop at "<" or ">", however, so text glued on behind such a bracket goes here.
      append(out, U"?[redacted]");
      ++i;
      while (i < in.size() && !text::is_white_space(in[i]) && in[i] != U'"' && in[i] != U'\'') ++i;
      slash = false;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// A path that ends in a separator has an empty last component: "/var/log/" leaves nothing behind.
inline std::u32string_view last_component(std::u32string_view path) {
  const auto cut = path.find_last_of(U"/\\");
  return cut == std::u32string_view::npos ? path : path.substr(cut + 1);
}

// Pass 3: a file path with two or more separators shrinks to its last component.
inline Text redact_file_paths(const Text& in) {
  Text out;
  out.reserve(in.size());
  const std::size_t n = in.size();
  // A path can begin only at the start of the text or after one of these characters, so the
  // relative "a/b/c" is not taken for a path.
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
      if (text::is_white_space(c) || c == U'"' || c == U'\'' || c == U',' || c == U'<' || c == U'>') break;
      if (c == U'/' || c == U'\\') ++separators;
      ++end;
    }
    // "/var/log/app.log" has three separators and becomes "app.log"; "/tmp" has one and stays. In
    // the second case only the first character is copied, and the scan goes on right behind it.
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
inline Text redact_bearer_tokens(const Text& in) {
  static constexpr std::u32string_view kBearer = U"bearer ";
  Text out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    // The length test comes first and guards the indexing in the loop below, which stops at the
    // first character that differs.
    bool match = in.size() - i >= kBearer.size();
    for (std::size_t k = 0; match && k < kBearer.size(); ++k) match = ascii_lower(in[i + k]) == kBearer[k];
    if (!match) {
      out.push_back(in[i++]);
      continue;
    }
    // The scheme word is written in one spelling whatever case it had, and the stars appear even
    // when no token follows.
    append(out, U"Bearer ***");
    i += kBearer.size();
    // The delimiter itself is not consumed: "bearer abc, x" becomes "Bearer ***, x".
    while (i < in.size() && in[i] != U'\t' && in[i] != U' ' && in[i] != U'"' && in[i] != U'\'' && in[i] != U',' &&
           in[i] != U';') {
      ++i;
    }
  }
  return out;
}

// The eleven names of the rule, then three that our own texts carry: the device proof is the stored
// token hash sent as a credential, and an unsalted hash of a six-digit pairing code is the code.
constexpr std::array<std::u32string_view, 20> kSecretKeys = {
    U"token",        U"pairing",     U"secret",    U"password",  U"passwd",     U"apikey",       U"api_key",
    U"api-key",      U"auth",        U"key",       U"proof",     U"token_hash", U"code_hash",    U"pairing_code",
    U"pairing-code", U"pairingcode", U"pair_code", U"pair-code", U"paircode",   U"authorization"};
// Lower case is required here as in kSecretKeys, because ends_with_lower folds only the key and
// not the name it is compared with.
constexpr std::array<std::u32string_view, 5> kAuthSchemes = {U"basic", U"bearer", U"digest", U"negotiate", U"ntlm"};

// Letters and digits outside ASCII belong to the key too. One glued to the front of "token" makes
// a longer key, which secret_key then rejects for lack of "_" or "-" before the name.
inline bool is_key_char(char32_t c) {
  if (c < 0x80) return c == U'-' || c == U'_' || is_ascii_digit(c) || is_ascii_letter(c);
  return is_letter_or_digit(c);
}

// `key` ends with `name` in any ASCII case.
inline bool ends_with_lower(std::u32string_view key, std::u32string_view name) {
  if (key.size() < name.size()) return false;
  const std::size_t off = key.size() - name.size();
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (ascii_lower(key[off + i]) != name[i]) return false;
  }
  return true;
}

// The first secret name the key is, or ends with after "_" or "-".
inline std::optional<std::u32string_view> secret_key(std::u32string_view key) {
  // "access_token" matches as "token" because "_" stands before it, while "monkey" ends in "key"
  // after an "n" and is no match. The caller needs the name and not just a yes:
  // "proxy-authorization" must come back as "authorization" to get the scheme handling.
  for (std::u32string_view name : kSecretKeys) {
    if (!ends_with_lower(key, name)) continue;
    if (key.size() == name.size()) return name;
    const char32_t before = key[key.size() - name.size() - 1];
    if (before == U'_' || before == U'-') return name;
  }
  return std::nullopt;
}

// An unquoted Authorization value keeps a known scheme word and its one space when credentials follow.
inline std::size_t auth_credentials_start(const Text& in, std::size_t v) {
  std::size_t end = v;
  while (end < in.size() && is_ascii_letter(in[end])) ++end;
  // Returning `v` means that no scheme is kept. That covers a value with no leading letters, a
  // word with nothing after it and a word followed by two spaces.
  if (end == v || end + 1 >= in.size() || in[end] != U' ' || in[end + 1] == U' ') return v;
  const std::u32string_view word = std::u32string_view(in).substr(v, end - v);
  for (std::u32string_view scheme : kAuthSchemes) {
    // Equal sizes turn the suffix test into a whole-word comparison that ignores ASCII case.
    if (word.size() == scheme.size() && ends_with_lower(word, scheme)) return end + 1;
  }
  return v;
}

// Pass 5: the value after a secret-looking key and "=" or ":".
inline Text redact_key_values(const Text& in) {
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
    // Steps over blanks, at most one closing quote and blanks again, so that a JSON key such as
    // "token" : "x" finds its colon.
    std::size_t k = key_end;
    while (k < n && in[k] == U' ') ++k;
    if (k < n && (in[k] == U'"' || in[k] == U'\'')) {
      ++k;
      while (k < n && in[k] == U' ') ++k;
    }
    const std::u32string_view key = std::u32string_view(in).substr(i, key_end - i);
    const std::optional<std::u32string_view> secret = secret_key(key);
    if (k < n && (in[k] == U'=' || in[k] == U':') && secret) {
      // Copies the key with its quote, blanks and separator exactly as they were; only the value
      // changes.
      append(out, std::u32string_view(in).substr(i, k + 1 - i));
      std::size_t v = k + 1;
      while (v < n && in[v] == U' ') out.push_back(in[v++]);
      // After pass 4, "Authorization: bearer abc" reads "Authorization: Bearer ***". Keeping the
      // scheme here replaces the stars by stars; without this step the value would end at the
      // blank and the line would read "Authorization: *** ***".
      if (*secret == U"authorization" && v < n && in[v] != U'"' && in[v] != U'\'') {
        const std::size_t credentials = auth_credentials_start(in, v);
        append(out, std::u32string_view(in).substr(v, credentials - v));
        v = credentials;
      }
      // Written for an empty value as well: "token=" becomes "token=***".
      append(out, U"***");
      if (v < n && (in[v] == U'"' || in[v] == U'\'')) {
        // The quotes go with the value, and a quote that is never closed takes the rest of the
        // text with it.
        const char32_t quote = in[v];
        const auto close = in.find(quote, v + 1);
        v = close == Text::npos ? n : close + 1;
      } else {
        // The stop character stays for the next round, so in "token=abc&x=1" the "&x=1" is kept
        // and scanned for keys of its own.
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
      // Only the key is copied, not the separator or value, because the value may hold a key
      // itself: "a=token=5" becomes "a=token=***".
      append(out, key);
      i = key_end;
    }
  }
  return out;
}

// Pass 6: runs of exactly six ASCII digits.
inline Text redact_six_digits(const Text& in) {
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
    // The whole run is measured before deciding, so "1234567" stays as it is. Letters beside the
    // run do not matter: "a123456b" becomes "a***b".
    if (end - i == 6) {
      append(out, U"***");
    } else {
      append(out, std::u32string_view(in).substr(i, end - i));
    }
    i = end;
  }
  return out;
}

}  // namespace detail

// The order counts. Queries go before file paths because a query may hold slashes: "/a/b?u=/x/y"
// first becomes "/a/b?[redacted]" and then "b?[redacted]", whereas the path pass run first would
// keep only "y", the end of the query.
inline std::string redact_diag_text_for_tests(std::string_view text) {
  Text t = decode(text);
  t = redact_url_queries(t);
  t = redact_path_queries(t);
  t = redact_file_paths(t);
  t = redact_bearer_tokens(t);
  t = redact_key_values(t);
  t = redact_six_digits(t);
  return encode(t);
}

// --- log-line rules ------------------------------------------------------------------------------------

namespace detail {

// Taken from the module's header so that both implementations write the same marker and their
// texts can be compared directly.
constexpr std::string_view kMarker = corvane::logging::kLogRedactionMarker;

inline bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool ascii_alnum(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool word_char(char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }
inline bool base64url_char(char c) { return ascii_alnum(c) || c == '-' || c == '_'; }

inline std::string ascii_lower_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The byte length of the Unicode white space at `pos`, 0 when there is none.
inline std::size_t white_space_at(std::string_view text, std::size_t pos) {
  const text::Utf8Step step = text::decode_utf8(text, pos);
  return step.valid && text::is_white_space(step.cp) ? step.len : 0;
}

// The end of the run from `pos` that stops at Unicode white space or one of `stops`.
inline std::size_t run_end(std::string_view text, std::size_t pos, std::string_view stops) {
  while (pos < text.size()) {
    if (stops.find(text[pos]) != std::string_view::npos || white_space_at(text, pos) > 0) break;
    // Moves by at least one byte so that the loop ends even if a step reports no length. The
    // `stops` must be ASCII, as they are compared byte by byte.
    pos += std::max<std::size_t>(1, text::decode_utf8(text, pos).len);
  }
  return pos;
}

// Looked for anywhere inside a word, so "session_id" and "tokens" count as keys too.
constexpr std::array<std::string_view, 12> kLineKeyWords = {
    "token",         "secret",     "password",    "passwd",  "api_key",   "apikey",
    "authorization", "credential", "private_key", "session", "signature", "x-amz-signature"};

// The words that find_residual_sensitive_form looks for after redaction, a different list from the
// one that drives key_value_rule.
constexpr std::array<std::string_view, 10> kCheckKeyWords = {"hub_token",  "access_token",  "refresh_token", "api_key",
                                                             "apikey",     "client_secret", "authorization", "session",
                                                             "credential", "signature"};

inline std::string key_value_rule(std::string_view line) {
  // Folding ASCII alone keeps the length, so offsets found in `lower` are valid in `line`, from
  // which the output is copied in its original case.
  const std::string lower = ascii_lower_copy(line);
  const std::size_t n = line.size();
  std::string out;
  out.reserve(n + 16);
  std::size_t i = 0;
  while (i < n) {
    if (!word_char(line[i]) || (i > 0 && word_char(line[i - 1]))) {
      out.push_back(line[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < n && word_char(line[end])) ++end;
    const std::string_view word = std::string_view(lower).substr(i, end - i);
    // "sig" must be the whole word; as a part it would also match "design" or "signal".
    bool key = word == "sig";
    for (std::string_view k : kLineKeyWords) key = key || word.find(k) != std::string_view::npos;
    std::size_t k = end;
    if (key) {
      while (k < n && (line[k] == ' ' || line[k] == '\t' || line[k] == '"' || line[k] == '\'')) ++k;
    }
    if (!key || k >= n || (line[k] != ':' && line[k] != '=')) {
      out.append(line.substr(i, end - i));
      i = end;
      continue;
    }
    std::size_t v = k + 1;
    while (v < n && (line[v] == ' ' || line[v] == '\t')) ++v;
    std::size_t value_end = n;
    if (v < n && (line[v] == '"' || line[v] == '\'')) {
      const auto close = line.find(line[v], v + 1);
      value_end = close == std::string_view::npos ? n : close + 1;
    } else {
      const auto stop = line.find_first_of("\t \"',]}", v);
      // An unquoted value ends before the delimiter, a quoted one after its closing quote. For
      // session_id = "ab c", x the output is the key, " = ", the marker and then ", x".
      value_end = stop == std::string_view::npos ? n : stop;
    }
    // The text up to `v` keeps its key, separator and blanks. The marker follows even where the
    // value is empty or already stars from the first rule set.
    out.append(line.substr(i, v - i));
    out.append(kMarker);
    i = value_end;
  }
  return out;
}

// Expects ASCII digits only. From the right, each second digit is doubled and reduced by 9 when
// above 9: for "59" that is 9 + (10 - 9) = 10, which passes. An empty string also passes, so
// callers check the length themselves.
inline bool luhn(std::string_view digits) {
  int sum = 0;
  bool twice = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (twice) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

// Calls `each` with every line (without its LF; a final LF opens no further line).
template <class F>
inline void for_each_line(std::string_view text, F each) {
  // Empty lines in the middle are reported: "a\n\nb\n" gives "a", "" and "b", while an empty text
  // gives no call. A CR before the LF stays in the line.
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      each(text.substr(start));
      return;
    }
    each(text.substr(start, lf - start));
    start = lf + 1;
  }
}

}  // namespace detail

// Returns the kind or key word that was found, never the matched value, which lets redact_log_text
// put the result in its error message.
inline std::optional<std::string> find_residual_sensitive_form(std::string_view text) {
  std::optional<std::string> kind;
  for_each_line(text, [&](std::string_view line) {
    // The walk cannot be stopped from inside the callback, so lines after the first hit return at
    // once.
    if (kind) return;
    // The redaction rules serve as detectors: a line that one of them would still change still
    // holds that form.
    if (redact_jwt_like_for_tests(line) != line) {
      kind = "jwt";
    } else if (redact_url_passwords_for_tests(line) != line) {
      kind = "conn_string_password";
    } else if (redact_card_numbers_for_tests(line) != line) {
      kind = "card_number";
    }
  });
  if (kind) return kind;

  // The searches below use offsets into this lowered copy and never into `text`, whose byte
  // lengths may differ after Unicode folding.
  const std::string lower = text::to_lower(text);
  const std::string_view view(lower);
  // What redaction leaves behind, in lower case like the copy being searched; text glued on after
  // "[redacted]" is tolerated.
  auto accepted_value = [](std::string_view value) {
    return value.empty() || value == "***" || value.starts_with("[redacted]");
  };
  for (std::size_t at = view.find("bearer "); at != std::string_view::npos; at = view.find("bearer ", at + 1)) {
    const std::size_t start = at + 7;
    const std::string_view token = view.substr(start, run_end(view, start, "\"'") - start);
    if (!accepted_value(token)) return std::string("bearer");
  }
  auto skip_quotes_and_blanks = [&](std::size_t pos) {
    while (pos < view.size() && (view[pos] == ' ' || view[pos] == '\t' || view[pos] == '"' || view[pos] == '\'')) ++pos;
    return pos;
  };
  for (std::string_view word : kCheckKeyWords) {
    for (std::size_t at = view.find(word); at != std::string_view::npos; at = view.find(word, at + 1)) {
      std::size_t k = skip_quotes_and_blanks(at + word.size());
      // A key word in running text, with no separator after it, is no finding; the search goes on
      // behind it.
      if (k >= view.size() || (view[k] != ':' && view[k] != '=')) continue;
      const std::size_t start = skip_quotes_and_blanks(k + 1);
      const std::string_view value = view.substr(start, run_end(view, start, "\"',}") - start);
      // In "authorization: bearer ***" the value ends at the blank and reads "bearer"; the token
      // after it was already checked by the loop above.
      if (accepted_value(value) || value == "bearer" || value == "null") continue;
      // Log lines may state the condition of the header instead of its content, as in
      // "authorization: missing".
      if (word == "authorization" && (value == "none" || value == "empty" || value == "false" || value == "denied" ||
                                      value == "missing" || value == "required")) {
        continue;
      }
      return std::string(word);
    }
  }
  return std::nullopt;
}

namespace detail {

// Calls run from the inside out: tokens first, then URL passwords, then card numbers, each on the
// text the previous rule left.
inline std::string line_patterns(std::string_view line) {
  return redact_card_numbers_for_tests(redact_url_passwords_for_tests(redact_jwt_like_for_tests(line)));
}

}  // namespace detail

inline std::string redact_jwt_like_for_tests(std::string_view line) {
  const std::size_t n = line.size();
  std::string out;
  out.reserve(n);
  auto b64_end = [&](std::size_t pos) {
    while (pos < n && base64url_char(line[pos])) ++pos;
    return pos;
  };
  std::size_t i = 0;
  while (i < n) {
    if (line.substr(i, 3) == "eyJ") {
      const std::size_t one = b64_end(i);
      // The eight characters include the "eyJ" itself. "eyJaaaaa.bbbbbbbb.cccccccc" is replaced as
      // a whole, but with one character fewer in any part it stays.
      if (one - i >= 8 && one + 1 < n && line[one] == '.') {
        const std::size_t two = b64_end(one + 1);
        if (two - (one + 1) >= 8 && two < n && line[two] == '.') {
          const std::size_t three = b64_end(two + 1);
          if (three - (two + 1) >= 8) {
            out.append(kMarker);
            i = three;
            continue;
          }
        }
      }
    }
    // After a failed candidate only one character is copied, so an "eyJ" further on in the same
    // run still gets its chance.
    out.push_back(line[i++]);
  }
  return out;
}

inline std::string redact_url_passwords_for_tests(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t pos = 0;
  for (auto found = line.find("://", pos); found != std::string_view::npos; found = line.find("://", pos)) {
    const std::size_t authority = found + 3;
    const std::size_t end = run_end(line, authority, "\"'/");
    const auto at = line.substr(authority, end - authority).find('@');
    if (at != std::string_view::npos) {
      const std::size_t at_pos = authority + at;
      const auto colon = line.substr(authority, at).find(':');
      if (colon != std::string_view::npos && authority + colon + 1 != at_pos) {
        out.append(line.substr(pos, authority + colon + 1 - pos));
        out.append(kMarker);
        pos = at_pos;
        continue;
      }
    }
    // Copies through the "://" and searches on from there, which guarantees progress when nothing
    // was replaced.
    out.append(line.substr(pos, authority - pos));
    pos = authority;
  }
  out.append(line.substr(pos));
  return out;
}

inline std::string redact_card_numbers_for_tests(std::string_view line) {
  const std::size_t n = line.size();
  std::string out;
  out.reserve(n);
  std::string digits;
  std::size_t i = 0;
  while (i < n) {
    if (!ascii_digit(line[i])) {
      out.push_back(line[i++]);
      continue;
    }
    digits.clear();
    std::size_t j = i;
    while (j < n) {
      if (ascii_digit(line[j])) {
        // `digits` collects the number without its separators for the length and Luhn tests, while
        // `i` to `j` spans the original text. A single blank or hyphen is skipped only if a digit
        // follows, so a trailing one stays outside the run.
        digits.push_back(line[j++]);
      } else if ((line[j] == ' ' || line[j] == '-') && j + 1 < n && ascii_digit(line[j + 1])) {
        ++j;
      } else {
        break;
      }
    }
    // "4111 1111 1111 1111" has 16 digits and a Luhn sum of 30, so it is replaced; ending in 2 it
    // sums to 31 and is copied back with its blanks.
    if (digits.size() >= 13 && digits.size() <= 19 && luhn(digits)) {
      out.append(kMarker);
    } else {
      out.append(line.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

inline Result<std::string> redact_log_text(std::string_view text) {
  // Broken UTF-8 is repaired before any rule runs, so the line rules and the final check see valid
  // text.
  const std::string valid = text::is_valid_utf8(text) ? std::string(text) : text::to_valid_utf8(text);
  std::string joined;
  joined.reserve(valid.size() + valid.size() / 8);
  bool first = true;
  for_each_line(valid, [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A flag and not joined.empty(), because a leading empty line would otherwise lose its line
    // feed. CRLF comes out as LF, and a final line feed is dropped.
    if (!first) joined.push_back('\n');
    first = false;
    joined.append(line_patterns(key_value_rule(redact_diag_text_for_tests(line))));
  });
  // Runs on the joined text after all lines are done; one finding withholds the whole text and not
  // just the line concerned.
  if (auto kind = find_residual_sensitive_form(joined)) return corvane::failf("脱敏后仍检出残留敏感形: {}", *kind);
  return joined;
}

inline std::string redact_outgoing_text(std::string_view text) {
  // Line by line, also for the first rule set: its bearer rule does not stop at a line feed and
  // would swallow the start of the next line.
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  // Unlike for_each_line, this loop also handles the empty piece after a final LF, so the output
  // has the same line feeds as the input.
  for (;;) {
    const auto lf = text.find('\n', start);
    auto line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // The CR is set aside and put back because the bearer and key rules do not stop at it and
    // would take it as part of a value at the end of the line.
    const bool cr = line.ends_with('\r');
    if (cr) line.remove_suffix(1);
    out.append(line_patterns(redact_diag_text_for_tests(line)));
    if (cr) out.push_back('\r');
    if (lf == std::string_view::npos) break;
    out.push_back('\n');
    start = lf + 1;
  }
  return out;
}

}  // namespace corvane::testing::reference
