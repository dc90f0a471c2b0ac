#include "core/logging/redaction.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "core/base/instant.hpp"
#include "core/base/text.hpp"
#include "core/base/unicode_class.hpp"

namespace corvane::logging {

// Every rule walks its input once over bytes, jumping (memchr) to the characters it reacts to where
// it can, and writes into one buffer only once it replaces something: a line no rule touches is
// never copied. Each rule sees the whole output of the one before. The rules compare only ASCII
// characters, so bytes stand for characters; other characters are decoded only where a class
// (white space, letter-or-digit) is asked of them.

namespace {

// Output of one rule: the input with the spans it replaced.
class Splice {
 public:
  Splice(std::string_view in, std::string& out) : in_(in), out_(out) {}
  void replace(std::size_t from, std::size_t to, std::string_view with) {
    if (!started_) {
      out_.clear();
      started_ = true;
    }
    out_.append(in_.data() + copied_, from - copied_);
    out_.append(with);
    copied_ = to;
  }
  // False when nothing was replaced (the output buffer is then left as it was).
  bool finish() {
    if (!started_) return false;
    out_.append(in_.data() + copied_, in_.size() - copied_);
    return true;
  }

 private:
  std::string_view in_;
  std::string& out_;
  std::size_t copied_ = 0;
  bool started_ = false;
};

// A rule: true with its output in `out`, or false when the text stays as it is.
using Rule = bool (*)(std::string_view in, std::string& out);

// Runs rules one after another on two buffers that later lines reuse.
class RuleChain {
 public:
  void reset(std::string_view text) {
    text_ = text;
    held_ = -1;
  }
  void apply(Rule rule) {
    const int next = held_ == 0 ? 1 : 0;
    if (rule(text_, buffers_[next])) {
      held_ = next;
      text_ = buffers_[next];
    }
  }
  std::string_view text() const { return text_; }

 private:
  std::string buffers_[2];
  std::string_view text_;
  int held_ = -1;  // the buffer that holds text_, or -1 for the caller's text
};

// ASCII classes of a byte, one table lookup each.
enum : std::uint8_t { kDigit = 1, kLetter = 2, kDashUnderscore = 4, kDot = 8, kSpace = 16 };
constexpr std::array<std::uint8_t, 256> kClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = kDigit;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = kLetter;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = kLetter;
  table['-'] = table['_'] = kDashUnderscore;
  table['.'] = kDot;
  for (const char c : {'\t', '\n', '\v', '\f', '\r', ' '}) table[static_cast<unsigned char>(c)] = kSpace;
  return table;
}();
bool has_class(char c, std::uint8_t classes) { return (kClass[static_cast<unsigned char>(c)] & classes) != 0; }

bool is_ascii_letter(char c) { return static_cast<unsigned char>((c | 0x20) - 'a') < 26; }
bool is_ascii_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
using text::ascii_lower;
bool is_ascii_space(char c) { return has_class(c, kSpace); }
bool is_lead(char c) { return static_cast<unsigned char>(c) >= 0x80; }
// Letters, digits, "-" and "_": the ASCII key characters, also the base64url alphabet.
constexpr std::uint8_t kKeyChar = kDigit | kLetter | kDashUnderscore;

// Whether `text` holds `a` or `b` (a rule's quick way out for lines it cannot touch).
bool holds_either(std::string_view text, char a, char b) {
  if (text.empty()) return false;
  return std::memchr(text.data(), a, text.size()) != nullptr || std::memchr(text.data(), b, text.size()) != nullptr;
}

// The first ASCII digit at or after `pos` (the end when there is none), eight bytes at a time
// through stretches without one.
std::size_t next_digit(std::string_view text, std::size_t pos) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  while (text.size() - pos >= 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    // Digits become bytes below 10 and nothing else does; then the test for a byte below 10.
    const std::uint64_t x = word ^ (kOnes * '0');
    if (((x - kOnes * 10) & ~x & kHigh) != 0) break;
    pos += 8;
  }
  while (pos < text.size() && !is_ascii_digit(text[pos])) ++pos;
  return pos;
}

// The positions of two characters in a text, in order, each found with memchr and kept until it is
// passed: rules that only act near a trigger character jump from one to the next.
class TwoCharScan {
 public:
  TwoCharScan(std::string_view text, char a, char b)
      : text_(text), a_(a), b_(b), next_a_(text.find(a)), next_b_(text.find(b)) {}
  // The first position at or after `pos` holding either character, npos when there is none.
  std::size_t next(std::size_t pos) {
    if (next_a_ < pos) next_a_ = text_.find(a_, pos);
    if (next_b_ < pos) next_b_ = text_.find(b_, pos);
    return std::min(next_a_, next_b_);
  }

 private:
  std::string_view text_;
  char a_;
  char b_;
  std::size_t next_a_;
  std::size_t next_b_;
};

// A span of a text: [first, second).
using Span = std::pair<std::size_t, std::size_t>;

// Walks the ":" and "=" of `in` in order: at each, `value_at(k, floor)` gives the value to replace
// with `marker`, or nothing. Text before the end of a replaced value is passed: what the callback
// reads back from a separator stops at the floor.
template <class ValueAt>
bool replace_values_at_separators(std::string_view in, std::string& out, std::string_view marker, ValueAt value_at) {
  if (!holds_either(in, ':', '=')) return false;
  Splice splice(in, out);
  TwoCharScan separators(in, ':', '=');
  std::size_t floor = 0;
  for (std::size_t k = separators.next(0); k != std::string_view::npos; k = separators.next(std::max(floor, k + 1))) {
    const std::optional<Span> value = value_at(k, floor);
    if (!value) continue;
    splice.replace(value->first, value->second, marker);
    floor = value->second;
  }
  return splice.finish();
}

// The byte length of the character at `pos` of valid UTF-8.
std::size_t char_len(std::string_view text, std::size_t pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

// The byte length of the white space character at `pos` of valid UTF-8, 0 when there is none.
std::size_t space_len(std::string_view text, std::size_t pos) {
  const char c = text[pos];
  if (!is_lead(c)) return is_ascii_space(c) ? 1 : 0;
  // Beyond ASCII, white space starts with C2, E1, E2 or E3.
  const auto b = static_cast<unsigned char>(c);
  if (b != 0xC2 && (b < 0xE1 || b > 0xE3)) return 0;
  const text::Utf8Step step = text::decode_utf8(text, pos);
  return step.valid && text::is_white_space(step.cp) ? step.len : 0;
}

// The end of the run from `pos` that stops at white space or at an ASCII character `stop` accepts.
template <class Stop>
std::size_t run_until(std::string_view text, std::size_t pos, Stop stop) {
  while (pos < text.size()) {
    const char c = text[pos];
    if (!is_lead(c)) {
      if (stop(c) || is_ascii_space(c)) break;
      ++pos;
    } else {
      if (space_len(text, pos) > 0) break;
      pos += char_len(text, pos);
    }
  }
  return pos;
}

// Pass 1: everything after the "?" of an http(s) URL.
bool redact_url_queries(std::string_view in, std::string& out) {
  Splice splice(in, out);
  for (std::size_t i = in.find("http"); i != std::string_view::npos; i = in.find("http", i)) {
    const std::string_view rest = in.substr(i + 4);
    if (!rest.starts_with("://") && !rest.starts_with("s://")) {
      ++i;
      continue;
    }
    const std::size_t end = run_until(in, i, [](char c) { return c == '"' || c == '\'' || c == '<' || c == '>'; });
    const auto query = in.substr(i, end - i).find('?');
    if (query != std::string_view::npos) splice.replace(i + query, end, "?[redacted]");
    i = end;
  }
  return splice.finish();
}

// Pass 2: from the first "?" after a "/" in a run of non-space characters.
bool redact_path_queries(std::string_view in, std::string& out) {
  if (in.find('?') == std::string_view::npos) return false;
  Splice splice(in, out);
  bool slash = false;
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (is_lead(c)) {
      const std::size_t space = space_len(in, i);
      if (space > 0) slash = false;
      i += space > 0 ? space : char_len(in, i);
      continue;
    }
    if (is_ascii_space(c)) {
      slash = false;
    } else if (c == '/') {
      slash = true;
    } else if (c == '?' && slash) {
      const std::size_t end = run_until(in, i + 1, [](char s) { return s == '"' || s == '\''; });
      splice.replace(i, end, "?[redacted]");
      i = end;
      slash = false;
      continue;
    }
    ++i;
  }
  return splice.finish();
}

// Pass 3: a file path with two or more separators shrinks to its last component. A path starts at
// a "/" or two characters before a "\\" or "/" (a drive letter and ":"), so only those are looked at.
bool redact_file_paths(std::string_view in, std::string& out) {
  if (!holds_either(in, '/', '\\')) return false;
  Splice splice(in, out);
  const std::size_t n = in.size();
  auto word_start = [&](std::size_t i) {
    if (i == 0) return true;
    const char p = in[i - 1];
    return p == '\t' || p == ' ' || p == '"' || p == '\'' || p == '(' || p == ':' || p == '=';
  };
  auto path_start = [&](std::size_t i) {
    if (!word_start(i)) return false;
    const char c = in[i];
    if (is_ascii_letter(c) && i + 2 < n && in[i + 1] == ':') {
      if (in[i + 2] == '\\') return true;
      if (in[i + 2] == '/') return !(i + 3 < n && in[i + 3] == '/');
      return false;
    }
    return c == '/' && !(i + 1 < n && in[i + 1] == '/');
  };
  // The path from `start`: its end when it has two or more separators, else nothing.
  auto path_end = [&](std::size_t start) -> std::optional<std::size_t> {
    std::size_t separators = 0;
    const std::size_t end = run_until(in, start, [&separators](char c) {
      if (c == '/' || c == '\\') ++separators;
      return c == '"' || c == '\'' || c == ',' || c == '<' || c == '>';
    });
    if (separators < 2) return std::nullopt;
    return end;
  };
  TwoCharScan separators(in, '/', '\\');
  std::size_t i = 0;  // where the scan stands: starts before it are passed
  for (std::size_t q = separators.next(i); q != std::string_view::npos; q = separators.next(std::max(i, q + 1))) {
    // The drive-letter start two before the separator comes first, then the separator itself.
    for (const std::size_t start :
         {q >= 2 ? q - 2 : std::string_view::npos, in[q] == '/' ? q : std::string_view::npos}) {
      if (start == std::string_view::npos || start < i || !path_start(start)) continue;
      if (const auto end = path_end(start)) {
        splice.replace(start, *end, last_path_component(in.substr(start, *end - start)));
        i = *end;
        break;
      }
      i = start + 1;
    }
  }
  return splice.finish();
}

// Pass 4: "bearer " in any ASCII case and the token after it, looked for at each "b" and "B".
bool redact_bearer_tokens(std::string_view in, std::string& out) {
  static constexpr std::string_view kBearer = "bearer ";
  Splice splice(in, out);
  const std::size_t n = in.size();
  TwoCharScan letters(in, 'b', 'B');
  for (std::size_t i = letters.next(0); i != std::string_view::npos && n - i >= kBearer.size(); i = letters.next(i)) {
    bool match = true;
    for (std::size_t k = 1; match && k < kBearer.size(); ++k) match = ascii_lower(in[i + k]) == kBearer[k];
    if (!match) {
      ++i;
      continue;
    }
    std::size_t end = i + kBearer.size();
    while (end < n && in[end] != '\t' && in[end] != ' ' && in[end] != '"' && in[end] != '\'' && in[end] != ',' &&
           in[end] != ';') {
      ++end;
    }
    splice.replace(i, end, "Bearer ***");
    i = end;
  }
  return splice.finish();
}

// Names of secrets: a key is secret when it is one of them or ends with "_" or "-" and one of them.
// "code" alone is not among them: error_code, fail_code, reason_code and exit codes are what the
// diagnostics exist to carry; the pairing code is named in full (and any six-digit run is masked
// by pass 6 anyway). The device proof is the stored token hash sent as a credential, and an
// unsalted hash of a six-digit pairing code is the code.
constexpr std::array<std::string_view, 20> kSecretKeys = {
    "token",        "pairing",     "secret",    "password",  "passwd",     "apikey",       "api_key",
    "api-key",      "auth",        "key",       "proof",     "token_hash", "code_hash",    "pairing_code",
    "pairing-code", "pairingcode", "pair_code", "pair-code", "paircode",   "authorization"};
constexpr std::size_t kAuthorizationName = 19;
static_assert(kSecretKeys[kAuthorizationName] == "authorization");

// Schemes of an Authorization value that stay readable before the masked credentials.
constexpr std::array<std::string_view, 5> kAuthSchemes = {"basic", "bearer", "digest", "negotiate", "ntlm"};

// The start of the key that ends at `end` (letter-or-digit, "-" and "_" characters), not before
// `floor`; `end` itself when there is none. Valid UTF-8.
std::size_t key_start(std::string_view text, std::size_t floor, std::size_t end) {
  std::size_t start = end;
  while (start > floor) {
    const char c = text[start - 1];
    if (!is_lead(c)) {
      if (!has_class(c, kKeyChar)) break;
      --start;
      continue;
    }
    std::size_t lead = start - 1;
    while (lead > floor && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    if (!is_letter_or_digit(text::decode_utf8(text, lead).cp)) break;
    start = lead;
  }
  return start;
}

// For each lower-case last letter, the names of kSecretKeys that end with it (bit i: name i).
static_assert(kSecretKeys.size() <= 32);
constexpr std::array<std::uint32_t, 128> kSecretKeysByLast = [] {
  std::array<std::uint32_t, 128> table{};
  for (std::size_t i = 0; i < kSecretKeys.size(); ++i) {
    table[static_cast<unsigned char>(kSecretKeys[i].back())] |= static_cast<std::uint32_t>(1u << i);
  }
  return table;
}();

bool equals_lower(std::string_view text, std::string_view lower) {
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (ascii_lower(text[i]) != lower[i]) return false;
  }
  return true;
}

// Which secret the key that ends at `end` (and starts no earlier than `floor`) names: the index of
// the first name it is, or ends with after "_" or "-", in any ASCII case; none when it is no secret.
std::optional<std::size_t> secret_key_ending_at(std::string_view text, std::size_t floor, std::size_t end) {
  if (end == floor || is_lead(text[end - 1])) return std::nullopt;
  for (std::uint32_t names = kSecretKeysByLast[static_cast<unsigned char>(ascii_lower(text[end - 1]))]; names != 0;
       names &= names - 1) {
    const auto index = static_cast<std::size_t>(std::countr_zero(names));
    const std::string_view name = kSecretKeys[index];
    if (end - floor < name.size()) continue;
    const std::size_t at = end - name.size();
    if (!equals_lower(text.substr(at), name)) continue;
    if (at == floor) return index;
    const char before = text[at - 1];
    if (before == '_' || before == '-') return index;
    // The key is the name itself when the character before it is no key character.
    if (key_start(text, floor, at) == at) return index;
  }
  return std::nullopt;
}

// Where the masked part of an unquoted Authorization value starts: after a known scheme word and
// its one space when credentials follow ("Basic dXNlcg==" keeps "Basic "), else at `v`.
std::size_t auth_credentials_start(std::string_view in, std::size_t v) {
  std::size_t end = v;
  while (end < in.size() && has_class(in[end], kLetter)) ++end;
  if (end == v || end + 1 >= in.size() || in[end] != ' ' || in[end + 1] == ' ') return v;
  for (const std::string_view scheme : kAuthSchemes) {
    if (end - v == scheme.size() && equals_lower(in.substr(v), scheme)) return end + 1;
  }
  return v;
}

// Pass 5: the value after a secret-looking key and "=" or ":". Walked from separator to separator:
// a key leads to the separator when only spaces, at most one quote, and spaces lie between them.
bool redact_key_values(std::string_view in, std::string& out) {
  const std::size_t n = in.size();
  return replace_values_at_separators(in, out, "***", [&](std::size_t k, std::size_t floor) -> std::optional<Span> {
    std::size_t key_end = k;
    while (key_end > floor && in[key_end - 1] == ' ') --key_end;
    if (key_end > floor && (in[key_end - 1] == '"' || in[key_end - 1] == '\'')) {
      --key_end;
      while (key_end > floor && in[key_end - 1] == ' ') --key_end;
    }
    const std::optional<std::size_t> secret = secret_key_ending_at(in, floor, key_end);
    if (!secret) return std::nullopt;
    std::size_t v = k + 1;
    while (v < n && in[v] == ' ') ++v;
    const auto quote_at = [&](std::size_t at) { return at < n && (in[at] == '"' || in[at] == '\''); };
    if (*secret == kAuthorizationName && !quote_at(v)) v = auth_credentials_start(in, v);
    if (quote_at(v)) {
      const auto close = in.find(in[v], v + 1);
      return Span{v, close == std::string_view::npos ? n : close + 1};
    }
    std::size_t end = v;
    while (end < n) {
      const char c = in[end];
      if (c == '\t' || c == '\n' || c == ' ' || c == '"' || c == '&' || c == '\'' || c == ')' || c == ',' || c == ';' ||
          c == '}') {
        break;
      }
      ++end;
    }
    return Span{v, end};
  });
}

// Pass 6: runs of exactly six ASCII digits.
bool redact_six_digits(std::string_view in, std::string& out) {
  Splice splice(in, out);
  const std::size_t n = in.size();
  for (std::size_t i = next_digit(in, 0); i < n; i = next_digit(in, i)) {
    std::size_t end = i + 1;
    while (end < n && is_ascii_digit(in[end])) ++end;
    if (end - i == 6) splice.replace(i, end, "***");
    i = end;
  }
  return splice.finish();
}

// The six passes on valid UTF-8.
void apply_diag_passes(RuleChain& chain) {
  chain.apply(redact_url_queries);
  chain.apply(redact_path_queries);
  chain.apply(redact_file_paths);
  chain.apply(redact_bearer_tokens);
  chain.apply(redact_key_values);
  chain.apply(redact_six_digits);
}

// `text` itself when it is valid UTF-8, else its valid form kept in `holder`.
std::string_view valid_text(std::string_view text, std::string& holder) {
  if (text::is_valid_utf8(text)) return text;
  holder = text::to_valid_utf8(text);
  return holder;
}

}  // namespace

std::string_view last_path_component(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string redact_diag_text_for_tests(std::string_view text) {
  std::string holder;
  RuleChain chain;
  chain.reset(valid_text(text, holder));
  apply_diag_passes(chain);
  return std::string(chain.text());
}

// --- log-line rules ------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kMarker = kLogRedactionMarker;

bool word_char(char c) { return has_class(c, kKeyChar | kDot); }
bool base64url_char(char c) { return has_class(c, kKeyChar); }

// The byte length of the Unicode white space at `pos`, 0 when there is none (any bytes).
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  const char c = text[pos];
  if (!is_lead(c)) return is_ascii_space(c) ? 1 : 0;
  const text::Utf8Step step = text::decode_utf8(text, pos);
  return step.valid && text::is_white_space(step.cp) ? step.len : 0;
}

// The end of the run from `pos` that stops at Unicode white space or one of `stops` (any bytes).
std::size_t run_end(std::string_view text, std::size_t pos, std::string_view stops) {
  while (pos < text.size()) {
    if (stops.find(text[pos]) != std::string_view::npos || white_space_at(text, pos) > 0) break;
    pos += is_lead(text[pos]) ? std::max<std::size_t>(1, text::decode_utf8(text, pos).len) : 1;
  }
  return pos;
}

constexpr std::array<std::string_view, 10> kCheckKeyWords = {"hub_token",  "access_token",  "refresh_token", "api_key",
                                                             "apikey",     "client_secret", "authorization", "session",
                                                             "credential", "signature"};
// "authorization" also accepts a few plain words as its value.
constexpr std::size_t kAuthorizationWord = 6;
static_assert(kCheckKeyWords[kAuthorizationWord] == "authorization");

// `word` holds one of the key words (or is "sig"), in any ASCII case.
bool line_key(std::string_view word) {
  auto lower_at = [&](std::size_t at, std::string_view part) {
    if (word.size() - at < part.size()) return false;
    for (std::size_t k = 0; k < part.size(); ++k) {
      if (ascii_lower(word[at + k]) != part[k]) return false;
    }
    return true;
  };
  if (word.size() == 3 && lower_at(0, "sig")) return true;
  for (std::size_t at = 0; at + 5 <= word.size(); ++at) {
    // By first letter; "x-amz-signature" holds "signature".
    switch (ascii_lower(word[at])) {
      case 't':
        if (lower_at(at, "token")) return true;
        break;
      case 's':
        if (lower_at(at, "secret") || lower_at(at, "session") || lower_at(at, "signature")) return true;
        break;
      case 'p':
        if (lower_at(at, "password") || lower_at(at, "passwd") || lower_at(at, "private_key")) return true;
        break;
      case 'a':
        if (lower_at(at, "api_key") || lower_at(at, "apikey") || lower_at(at, "authorization")) return true;
        break;
      case 'c':
        if (lower_at(at, "credential")) return true;
        break;
      default: break;
    }
  }
  return false;
}

// Walked from separator to separator, as pass 5.
bool key_value_rule(std::string_view line, std::string& out) {
  const std::size_t n = line.size();
  return replace_values_at_separators(line, out, kMarker, [&](std::size_t k, std::size_t floor) -> std::optional<Span> {
    std::size_t end = k;
    while (end > floor &&
           (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '"' || line[end - 1] == '\'')) {
      --end;
    }
    std::size_t start = end;
    while (start > floor && word_char(line[start - 1])) --start;
    if (start == end || !line_key(line.substr(start, end - start))) return std::nullopt;
    std::size_t v = k + 1;
    while (v < n && (line[v] == ' ' || line[v] == '\t')) ++v;
    if (v < n && (line[v] == '"' || line[v] == '\'')) {
      const auto close = line.find(line[v], v + 1);
      return Span{v, close == std::string_view::npos ? n : close + 1};
    }
    const auto stop = line.find_first_of("\t \"',]}", v);
    return Span{v, stop == std::string_view::npos ? n : stop};
  });
}

// The first "eyJ" at or after `pos`, found by its rarer "J".
std::size_t find_jwt_start(std::string_view line, std::size_t pos) {
  for (std::size_t j = line.find('J', pos + 2); j != std::string_view::npos; j = line.find('J', j + 1)) {
    if (line[j - 2] == 'e' && line[j - 1] == 'y') return j - 2;
  }
  return std::string_view::npos;
}

// The first "://" at or after `pos`, found by its "/" (":" is common in log lines).
std::size_t find_scheme_end(std::string_view line, std::size_t pos) {
  for (std::size_t j = line.find('/', pos + 1); j != std::string_view::npos; j = line.find('/', j + 1)) {
    if (line[j - 1] == ':' && j + 1 < line.size() && line[j + 1] == '/') return j - 1;
  }
  return std::string_view::npos;
}

bool jwt_rule(std::string_view line, std::string& out) {
  Splice splice(line, out);
  const std::size_t n = line.size();
  auto b64_end = [&](std::size_t pos) {
    while (pos < n && base64url_char(line[pos])) ++pos;
    return pos;
  };
  for (std::size_t i = find_jwt_start(line, 0); i != std::string_view::npos; i = find_jwt_start(line, i)) {
    const std::size_t one = b64_end(i);
    if (one - i >= 8 && one + 1 < n && line[one] == '.') {
      const std::size_t two = b64_end(one + 1);
      if (two - (one + 1) >= 8 && two < n && line[two] == '.') {
        const std::size_t three = b64_end(two + 1);
        if (three - (two + 1) >= 8) {
          splice.replace(i, three, kMarker);
          i = three;
          continue;
        }
      }
    }
    ++i;
  }
  return splice.finish();
}

bool url_password_rule(std::string_view line, std::string& out) {
  Splice splice(line, out);
  std::size_t pos = 0;
  for (auto found = find_scheme_end(line, pos); found != std::string_view::npos; found = find_scheme_end(line, pos)) {
    const std::size_t authority = found + 3;
    const std::size_t end = run_end(line, authority, "\"'/");
    const auto at = line.substr(authority, end - authority).find('@');
    if (at != std::string_view::npos) {
      const std::size_t at_pos = authority + at;
      const auto colon = line.substr(authority, at).find(':');
      if (colon != std::string_view::npos && authority + colon + 1 != at_pos) {
        splice.replace(authority + colon + 1, at_pos, kMarker);
        pos = at_pos;
        continue;
      }
    }
    pos = authority;
  }
  return splice.finish();
}

// Luhn over the digits of `run` (the separators between them skipped).
bool luhn(std::string_view run) {
  int sum = 0;
  bool twice = false;
  for (auto it = run.rbegin(); it != run.rend(); ++it) {
    if (!is_ascii_digit(*it)) continue;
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

bool card_rule(std::string_view line, std::string& out) {
  Splice splice(line, out);
  const std::size_t n = line.size();
  for (std::size_t i = next_digit(line, 0); i < n; i = next_digit(line, i)) {
    std::size_t digits = 0;
    std::size_t j = i;
    while (j < n) {
      if (is_ascii_digit(line[j])) {
        ++digits;
        ++j;
      } else if ((line[j] == ' ' || line[j] == '-') && j + 1 < n && is_ascii_digit(line[j + 1])) {
        ++j;
      } else {
        break;
      }
    }
    if (digits >= 13 && digits <= 19 && luhn(line.substr(i, j - i))) splice.replace(i, j, kMarker);
    i = j;
  }
  return splice.finish();
}

void apply_line_patterns(RuleChain& chain) {
  chain.apply(jwt_rule);
  chain.apply(url_password_rule);
  chain.apply(card_rule);
}

std::string applied(Rule rule, std::string_view line) {
  std::string out;
  return rule(line, out) ? out : std::string(line);
}

// Calls `each` with every line (without its LF; a final LF opens no further line).
template <class F>
void for_each_line(std::string_view text, F each) {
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

bool accepted_value(std::string_view value) {
  return value.empty() || value == "***" || value.starts_with("[redacted]");
}

// The check pass, fed line by line. Its verdict is the first line a pattern rule would still change
// (jwt, then URL password, then card number); else a bearer token left anywhere; else the first key
// word of the list that still has a value anywhere. Every form it looks for lies within one line.
class ResidualCheck {
 public:
  void line(std::string_view line) {
    if (pattern_ >= 0) return;
    if (changes(jwt_rule, line)) {
      pattern_ = 0;
    } else if (changes(url_password_rule, line)) {
      pattern_ = 1;
    } else if (changes(card_rule, line)) {
      pattern_ = 2;
    }
    if (pattern_ >= 0 || (words_ & 1u) != 0) return;  // a bearer token ranks before every key word
    lower_.clear();
    text::append_lower(lower_, line);
    words_ |= residual_words(lower_);
  }

  std::optional<std::string> verdict() const {
    static constexpr std::array<std::string_view, 3> kPatterns = {"jwt", "conn_string_password", "card_number"};
    if (pattern_ >= 0) return std::string(kPatterns[static_cast<std::size_t>(pattern_)]);
    if (words_ == 0) return std::nullopt;
    if ((words_ & 1u) != 0) return std::string("bearer");
    for (std::size_t w = 0; w < kCheckKeyWords.size(); ++w) {
      if ((words_ & (2u << w)) != 0) return std::string(kCheckKeyWords[w]);
    }
    return std::nullopt;
  }

 private:
  // Whether the rule would change the line (a replacement can give the same text back).
  bool changes(Rule rule, std::string_view line) { return rule(line, scratch_) && scratch_ != line; }

  // Bit 0: a bearer token left; bit 1 + w: key word w with a value left. `view` is lower case.
  static std::uint32_t residual_words(std::string_view view) {
    std::uint32_t found = 0;
    for (std::size_t at = view.find("bearer "); at != std::string_view::npos; at = view.find("bearer ", at + 1)) {
      const std::size_t start = at + 7;
      if (!accepted_value(view.substr(start, run_end(view, start, "\"'") - start))) {
        found |= 1u;
        break;
      }
    }
    if (!holds_either(view, ':', '=')) return found;
    auto quote_or_blank = [](char c) { return c == ' ' || c == '\t' || c == '"' || c == '\''; };
    // A key word counts where quotes and blanks alone lead from it to a separator: walked from
    // each separator back to the word that ends there.
    TwoCharScan separators(view, ':', '=');
    for (std::size_t k = separators.next(0); k != std::string_view::npos; k = separators.next(k + 1)) {
      std::size_t end = k;
      while (end > 0 && quote_or_blank(view[end - 1])) --end;
      std::uint32_t ending = 0;  // the key words that end there
      for (std::size_t w = 0; w < kCheckKeyWords.size(); ++w) {
        const std::string_view word = kCheckKeyWords[w];
        if (end >= word.size() && view.substr(end - word.size(), word.size()) == word) ending |= 2u << w;
      }
      if ((ending & ~found) == 0) continue;
      std::size_t start = k + 1;
      while (start < view.size() && quote_or_blank(view[start])) ++start;
      const std::string_view value = view.substr(start, run_end(view, start, "\"',}") - start);
      if (accepted_value(value) || value == "bearer" || value == "null") continue;
      if (value == "none" || value == "empty" || value == "false" || value == "denied" || value == "missing" ||
          value == "required") {
        ending &= ~(2u << kAuthorizationWord);
      }
      found |= ending;
    }
    return found;
  }

  std::string scratch_;
  std::string lower_;
  int pattern_ = -1;
  std::uint32_t words_ = 0;
};

}  // namespace

std::optional<std::string> find_residual_sensitive_form(std::string_view text) {
  ResidualCheck check;
  for_each_line(text, [&](std::string_view line) { check.line(line); });
  return check.verdict();
}

std::string redact_jwt_like_for_tests(std::string_view line) { return applied(jwt_rule, line); }

std::string redact_url_passwords_for_tests(std::string_view line) { return applied(url_password_rule, line); }

std::string redact_card_numbers_for_tests(std::string_view line) { return applied(card_rule, line); }

Result<std::string> redact_log_text(std::string_view text) {
  std::string holder;
  const std::string_view valid = valid_text(text, holder);
  std::string joined;
  joined.reserve(valid.size() + valid.size() / 8);
  RuleChain chain;
  ResidualCheck check;
  bool first = true;
  for_each_line(valid, [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    chain.reset(line);
    apply_diag_passes(chain);
    chain.apply(key_value_rule);
    apply_line_patterns(chain);
    if (!first) joined.push_back('\n');
    first = false;
    joined.append(chain.text());
    // No rule writes a line feed, so the joined text has these very lines.
    check.line(chain.text());
  });
  if (auto kind = check.verdict()) return failf("脱敏后仍检出残留敏感形: {}", *kind);
  return joined;
}

std::string redact_outgoing_text(std::string_view text) {
  // Line by line, also for the first rule set: its bearer rule does not stop at a line feed and
  // would swallow the start of the next line.
  std::string out;
  out.reserve(text.size());
  RuleChain chain;
  std::string holder;
  std::size_t start = 0;
  for (;;) {
    const auto lf = text.find('\n', start);
    auto line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    const bool cr = line.ends_with('\r');
    if (cr) line.remove_suffix(1);
    chain.reset(valid_text(line, holder));
    apply_diag_passes(chain);
    apply_line_patterns(chain);
    out.append(chain.text());
    if (cr) out.push_back('\r');
    if (lf == std::string_view::npos) break;
    out.push_back('\n');
    start = lf + 1;
  }
  return out;
}

// --- segment header ---------------------------------------------------------------------------------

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
