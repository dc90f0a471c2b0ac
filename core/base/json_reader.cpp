/*
 * Reads JSON text with a hand-written recursive reader, either into nlohmann values or straight
 * into C++ objects described by a TypeInfo. TextReader holds the cursor and the nesting budget;
 * value() picks a reader by the type's kind, and the container readers call back into it. Syntax
 * errors carry a position from the start, while shape and value errors get theirs from fix() once
 * the value around them has been dealt with. The entry points call end_of_input() after the value,
 * because the value readers stop at its end and ignore what follows. The byte count of a parsed
 * value is worked out separately, by walking it.
 */
#include "core/base/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/codec_internal.hpp"
#include "core/base/text.hpp"

namespace corvane::codec {
namespace {

using internal::Number;

// Which end-of-input text appears depends on where the text stops: `[1` gives the list text, but
// `[1,` gives the value text, since an element must follow the comma.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// An error of the text reader; shape and value errors get their position where the value ends.
struct ParseError {
  std::string text;
  std::size_t line = 0;
  std::size_t column = 0;
  // Set by at(). fix() leaves such an error alone, so the innermost position survives the way out
  // through the enclosing containers.
  bool positioned = false;
};

using Step = std::expected<void, ParseError>;
using std::unexpected;

// Takes an int so that the 0 peek_or_null() gives at the end of the input can be passed directly
// and counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends one code point as UTF-8: U+00E9 becomes C3 A9. The range is not checked here;
// unicode_escape() passes no surrogates and nothing above U+10FFFF.
void push_code_point(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Decimal exponent of the first significant digit of a number literal (for telling overflow from
// underflow when the literal does not fit a double).
bool literal_is_tiny(std::string_view literal) {
  // Called when from_chars reported a literal as out of range, which covers both too large and too
  // small. The sign of the decimal exponent tells the two apart, so no exact value is needed.
  std::size_t i = literal.front() == '-' ? 1 : 0;
  long long position = 0;  // exponent of the first significant digit, before the literal's own exponent
  bool found = false;
  long long int_digits = 0;
  for (; i < literal.size() && is_digit(literal[i]); ++i) {
    if (!found && literal[i] != '0') found = true;
    if (found) ++int_digits;
  }
  if (found) {
    // "123" has three integer digits, so its first one stands at 10^2.
    position = int_digits - 1;
  } else if (i < literal.size() && literal[i] == '.') {
    long long zeros = 0;
    for (++i; i < literal.size() && is_digit(literal[i]); ++i) {
      if (literal[i] != '0') {
        found = true;
        break;
      }
      ++zeros;
    }
    // "0.001" has two zeros after the point, so its first significant digit stands at 10^-3.
    position = -zeros - 1;
  }
  while (i < literal.size() && literal[i] != 'e' && literal[i] != 'E') ++i;
  long long exponent = 0;
  if (i < literal.size()) {
    ++i;
    bool negative = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) negative = literal[i++] == '-';
    for (; i < literal.size() && is_digit(literal[i]); ++i) {
      // Stops growing once it has reached 1'000'000'000, so an exponent of any length cannot
      // overflow; the sign of the final sum is all that matters.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (literal[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // "1e400" gives 0 + 400, too large; "0.001e-400" gives -3 - 400, too small.
  return position + exponent < 0;
}

// A forward cursor over text it does not own, so the text must outlive the reader. Readers skip
// whitespace before a token, not after it. After an error the cursor stays where reading stopped;
// callers then do no more than try the closing bracket and place the error.
class TextReader {
 public:
  explicit TextReader(std::string_view text, ErrorValues values = ErrorValues::kQuoted) : s_(text), values_(values) {}

  // ---- positions ----
  ParseError at(std::string_view text, std::size_t index) const {
    ParseError error{std::string(text), 1, 0, true};
    for (std::size_t i = 0; i < index; ++i) {
      if (s_[i] == '\n') {
        ++error.line;
        error.column = 0;
      } else {
        ++error.column;
      }
    }
    return error;
  }
  // At the last character read.
  ParseError error(std::string_view text) const { return at(text, idx_); }
  // At the next character (the last one at the end of the input).
  ParseError peek_error(std::string_view text) const { return at(text, std::min(s_.size(), idx_ + 1)); }
  ParseError fix(ParseError error) const {
    if (error.positioned) return error;
    ParseError placed = at(error.text, idx_);
    return placed;
  }
  // An error about the meaning of a value, left without a position until fix() sees it.
  static ParseError shape(std::string text) { return ParseError{std::move(text)}; }

  // ---- bytes ----
  int peek_or_null() const { return idx_ < s_.size() ? static_cast<unsigned char>(s_[idx_]) : 0; }
  // peek_or_null() gives 0 both at the end and for a NUL byte in the text; code that must tell
  // them apart asks here.
  bool at_end() const { return idx_ >= s_.size(); }
  void eat() { ++idx_; }
  std::optional<unsigned char> next_char() {
    if (idx_ >= s_.size()) return std::nullopt;
    return static_cast<unsigned char>(s_[idx_++]);
  }
  // Returns the next significant byte without eating it, or none at the end of the input. The
  // caller has to eat() it.
  std::optional<unsigned char> whitespace() {
    while (idx_ < s_.size()) {
      const char c = s_[idx_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++idx_;
      } else {
        return static_cast<unsigned char>(c);
      }
    }
    return std::nullopt;
  }

  Step end_of_input() {
    if (whitespace()) return unexpected(peek_error(kTrailingCharacters));
    return {};
  }

  // Matches what remains of null, true or false after the first letter was eaten. A wrong letter
  // is consumed before the error, so the position points at it. What follows the word is not
  // looked at: in `[nullx]` the x is refused by next_element().
  Step ident(std::string_view rest) {
    for (char expected : rest) {
      auto c = next_char();
      if (!c) return unexpected(error(kEofValue));
      if (*c != static_cast<unsigned char>(expected)) return unexpected(error(kExpectedIdent));
    }
    return {};
  }

  // Takes one level from the budget of 128 and fails when it reaches zero, so 127 nested
  // containers are read and the 128th is refused. This bounds the recursion of any() and value().
  // Each success must be paired with leave(), or later siblings would run out of levels. Callers
  // enter before eating the bracket, hence the peek position.
  Step enter() {
    if (--remaining_depth_ == 0) return unexpected(peek_error(kRecursionLimit));
    return {};
  }
  void leave() { ++remaining_depth_; }

  // ---- numbers ----
  // After an optional '-' was eaten; `start` is the index of the literal's first byte.
  std::expected<Number, ParseError> integer(bool positive, std::size_t start) {
    auto c = next_char();
    if (!c) return unexpected(error(kEofValue));
    std::uint64_t significand = 0;
    bool overflow = false;
    if (*c == '0') {
      // A leading zero may not be followed by a digit: `01` fails, while `0`, `0.5` and `0e1` go
      // on.
      if (is_digit(peek_or_null())) return unexpected(peek_error(kInvalidNumber));
    } else if (*c >= '1' && *c <= '9') {
      significand = *c - '0';
      while (is_digit(peek_or_null())) {
        const auto digit = static_cast<std::uint64_t>(peek_or_null() - '0');
        // Tested before multiplying. With 1844674407370955161 read so far, a final 5 still fits
        // (the largest 64-bit value) and a final 6 does not. After an overflow the digits are
        // still eaten, so that float_literal() sees the whole number.
        if (!overflow && significand > (UINT64_MAX - digit) / 10) overflow = true;
        if (!overflow) significand = significand * 10 + digit;
        eat();
      }
    } else {
      return unexpected(error(kInvalidNumber));
    }
    const int next = peek_or_null();
    if (next == '.') {
      eat();
      bool any = false;
      while (is_digit(peek_or_null())) {
        eat();
        any = true;
      }
      // `1.` at the end of the input is reported as incomplete, `1.x` as an invalid number.
      if (!any) return unexpected(peek_error(at_end() ? kEofValue : kInvalidNumber));
      if (peek_or_null() == 'e' || peek_or_null() == 'E') {
        if (auto e = exponent(); !e) return unexpected(e.error());
      }
      return float_literal(start);
    }
    if (next == 'e' || next == 'E') {
      if (auto e = exponent(); !e) return unexpected(e.error());
      return float_literal(start);
    }
    // An integer too long for 64 bits is not an error; it becomes the nearest double.
    if (overflow) return float_literal(start);
    if (positive) return Number::of_unsigned(significand);
    // "-0" and anything below the smallest i64 are floats.
    if (significand == 0 || significand > 9'223'372'036'854'775'808ULL) return float_literal(start);
    // Its magnitude does not fit a signed 64-bit integer, so it cannot take the cast and negation
    // below.
    if (significand == 9'223'372'036'854'775'808ULL) return Number::of_signed(INT64_MIN);
    return Number::of_signed(-static_cast<std::int64_t>(significand));
  }

  // Checks the form and moves the cursor, starting on the `e`. The digits are not evaluated here,
  // because float_literal() converts the whole literal at once.
  Step exponent() {
    eat();
    if (peek_or_null() == '+' || peek_or_null() == '-') eat();
    auto c = next_char();
    if (!c) return unexpected(error(kEofValue));
    if (!is_digit(*c)) return unexpected(error(kInvalidNumber));
    while (is_digit(peek_or_null())) eat();
    return {};
  }

  // Converts the text from `start`, sign included, up to the cursor. Both range failures come back
  // as the same error code: `1e-400` then becomes 0.0 and `-1e-400` becomes -0.0, while `1e400` is
  // refused. The grammar was checked before, so other results need no handling.
  std::expected<Number, ParseError> float_literal(std::size_t start) {
    const std::string_view literal = s_.substr(start, idx_ - start);
    double value = 0;
    const auto result = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
      if (!literal_is_tiny(literal)) return unexpected(error(kNumberOutOfRange));
      value = literal.front() == '-' ? -0.0 : 0.0;
    }
    return Number::of_float(value);
  }

  // A number value at the current position (first byte '-' or a digit).
  std::expected<Number, ParseError> number() {
    const std::size_t start = idx_;
    if (peek_or_null() == '-') {
      eat();
      return integer(false, start);
    }
    return integer(true, start);
  }

  // ---- strings ----
  std::expected<std::uint16_t, ParseError> hex4() {
    // With fewer than four bytes left the cursor jumps to the end, so the error is placed there.
    if (s_.size() - idx_ < 4) {
      idx_ = s_.size();
      return unexpected(error(kEofString));
    }
    int value = 0;
    bool valid = true;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(static_cast<unsigned char>(s_[idx_ + i]));
      // A bad digit does not stop the loop: the four characters are consumed together and the
      // error is placed after them.
      if (h < 0) valid = false;
      value = value * 16 + (h < 0 ? 0 : h);
    }
    idx_ += 4;
    if (!valid) return unexpected(error(kInvalidEscape));
    return static_cast<std::uint16_t>(value);
  }

  // Runs after the backslash and `u` were eaten. A code outside the surrogate range stands alone;
  // a leading surrogate must be followed at once by a second escape holding a trailing one.
  // Anything else is an error, so surrogates never reach push_code_point().
  Step unicode_escape(std::string& out) {
    auto first = hex4();
    if (!first) return unexpected(first.error());
    const std::uint32_t n1 = *first;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return unexpected(error(kLoneSurrogate));
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      push_code_point(out, n1);
      return {};
    }
    if (at_end()) return unexpected(error(kEofString));
    const int backslash = peek_or_null();
    eat();
    if (backslash != '\\') return unexpected(error(kUnexpectedEndOfHex));
    if (at_end()) return unexpected(error(kEofString));
    const int u = peek_or_null();
    eat();
    if (u != 'u') return unexpected(error(kUnexpectedEndOfHex));
    auto second = hex4();
    if (!second) return unexpected(second.error());
    const std::uint32_t n2 = *second;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return unexpected(error(kLoneSurrogate));
    // Each half carries ten bits. For D83D and DE00 they are 0x3D and 0x200, which join to 0xF600
    // and give U+1F600 after adding 0x10000.
    push_code_point(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return {};
  }

  // After the opening quote was eaten: the decoded text, which must be valid UTF-8.
  Step string(std::string& out) {
    out.clear();
    // Start of the current run without escapes. Runs are appended in one piece, and `start` moves
    // past each escape once that has been decoded.
    std::size_t start = idx_;
    while (true) {
      while (idx_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[idx_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++idx_;
      }
      if (idx_ == s_.size()) return unexpected(error(kEofString));
      const auto c = static_cast<unsigned char>(s_[idx_]);
      if (c == '"') {
        out.append(s_.substr(start, idx_ - start));
        ++idx_;
        // Checked once over the decoded text, after the closing quote was eaten, so the error is
        // placed behind the string and not at the bad byte.
        if (!text::is_valid_utf8(out)) return unexpected(error(kInvalidUnicode));
        return {};
      }
      if (c == '\\') {
        out.append(s_.substr(start, idx_ - start));
        ++idx_;
        auto escape = next_char();
        if (!escape) return unexpected(error(kEofString));
        switch (*escape) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u':
            if (auto step = unicode_escape(out); !step) return step;
            break;
          default: return unexpected(error(kInvalidEscape));
        }
        start = idx_;
        continue;
      }
      // The control character is eaten first so that the reported column includes it.
      ++idx_;
      return unexpected(error(kControlChar));
    }
  }

  // Skips a string whose value nobody reads: escapes are checked for form only.
  Step skip_string() {
    while (true) {
      while (idx_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[idx_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++idx_;
      }
      if (idx_ == s_.size()) return unexpected(error(kEofString));
      const auto c = static_cast<unsigned char>(s_[idx_]);
      if (c == '"') {
        ++idx_;
        return {};
      }
      if (c == '\\') {
        ++idx_;
        auto escape = next_char();
        if (!escape) return unexpected(error(kEofString));
        switch (*escape) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't': break;
          case 'u':
            if (auto h = hex4(); !h) return unexpected(h.error());
            break;
          default: return unexpected(error(kInvalidEscape));
        }
        continue;
      }
      ++idx_;
      return unexpected(error(kControlChar));
    }
  }

  // Expects a sign to have been eaten already. Size does not matter since nothing is converted:
  // `1e999` can be skipped, although number() refuses it.
  Step skip_number() {
    auto c = next_char();
    const int first = c ? *c : 0;
    if (first == '0') {
      if (is_digit(peek_or_null())) return unexpected(peek_error(kInvalidNumber));
    } else if (first >= '1' && first <= '9') {
      while (is_digit(peek_or_null())) eat();
    } else {
      return unexpected(error(kInvalidNumber));
    }
    if (peek_or_null() == '.') {
      eat();
      bool any = false;
      while (is_digit(peek_or_null())) {
        eat();
        any = true;
      }
      if (!any) return unexpected(peek_error(kInvalidNumber));
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
      eat();
      if (peek_or_null() == '+' || peek_or_null() == '-') eat();
      auto d = next_char();
      if (!d || !is_digit(*d)) return unexpected(error(kInvalidNumber));
      while (is_digit(peek_or_null())) eat();
    }
    return {};
  }

  // Skips a well-formed value of any depth without recursion and without the nesting limit.
  Step skip_value() {
    // Holds the brackets around the value being read, while `frame` holds the innermost one once
    // that value is done. For `[1,{"a":2}]` it contains `[` while 1 is read and `[{` while 2 is
    // read. A byte per level replaces the call stack, so depth costs memory only.
    std::string frames;  // open brackets
    while (true) {
      auto peek = whitespace();
      if (!peek) return unexpected(peek_error(kEofValue));
      std::optional<char> opened;
      switch (*peek) {
        case 'n':
          eat();
          if (auto s = ident("ull"); !s) return s;
          break;
        case 't':
          eat();
          if (auto s = ident("rue"); !s) return s;
          break;
        case 'f':
          eat();
          if (auto s = ident("alse"); !s) return s;
          break;
        case '-':
          eat();
          if (auto s = skip_number(); !s) return s;
          break;
        case '"':
          eat();
          if (auto s = skip_string(); !s) return s;
          break;
        case '[':
        case '{':
          eat();
          opened = static_cast<char>(*peek);
          break;
        default:
          if (!is_digit(*peek)) return unexpected(peek_error(kExpectedValue));
          if (auto s = skip_number(); !s) return s;
      }
      bool accept_comma;
      char frame;
      if (opened) {
        // Right after an opening bracket a close is allowed but a comma is not. `[,` therefore
        // leaves the inner loop and fails as a missing value on the next round.
        accept_comma = false;
        frame = *opened;
      } else {
        // A scalar outside any bracket is the complete value.
        if (frames.empty()) return {};
        accept_comma = true;
        frame = frames.back();
        frames.pop_back();
      }
      // Close as many levels as end here.
      while (true) {
        auto next = whitespace();
        if (!next) return unexpected(peek_error(frame == '[' ? kEofList : kEofObject));
        if (*next == ',' && accept_comma) {
          eat();
          break;
        }
        if ((*next == ']' && frame == '[') || (*next == '}' && frame == '{')) {
          eat();
          // The outermost bracket has closed, so the skipped value ends here.
          if (frames.empty()) return {};
          frame = frames.back();
          frames.pop_back();
          accept_comma = true;
          continue;
        }
        if (accept_comma) {
          return unexpected(peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
        }
        // Reached only just after an opening bracket, when the container has contents.
        break;
      }
      // In an object the key and colon belong to the step between values, so they are consumed
      // here, both after `{` and after a comma.
      if (frame == '{') {
        auto quote = whitespace();
        if (!quote) return unexpected(peek_error(kEofObject));
        if (*quote != '"') return unexpected(peek_error(kKeyMustBeString));
        eat();
        if (auto s = skip_string(); !s) return s;
        auto colon = whitespace();
        if (!colon) return unexpected(peek_error(kEofObject));
        if (*colon != ':') return unexpected(peek_error(kExpectedColon));
        eat();
      }
      frames.push_back(frame);
    }
  }

  // ---- arrays and objects ----
  // Before each element: false at the closing bracket (not eaten).
  std::expected<bool, ParseError> next_element(bool& first) {
    // The caller starts with `first` true and passes the same variable each time; the first
    // element clears it, and from then on a comma is required. A comma directly before the bracket
    // is a trailing comma. For `[,` this answers true and the element reader then reports the
    // missing value.
    auto peek = whitespace();
    if (!peek) return unexpected(peek_error(kEofList));
    if (*peek == ']') return false;
    if (*peek == ',' && !first) {
      eat();
      peek = whitespace();
    } else if (first) {
      first = false;
    } else {
      return unexpected(peek_error(kExpectedListCommaOrEnd));
    }
    if (!peek) return unexpected(peek_error(kEofValue));
    if (*peek == ']') return unexpected(peek_error(kTrailingComma));
    return true;
  }

  // Also called after a failed element, when the cursor may be anywhere in the array; the callers
  // then keep the earlier error and drop this one.
  Step end_list() {
    auto peek = whitespace();
    if (!peek) return unexpected(peek_error(kEofList));
    if (*peek == ']') {
      eat();
      return {};
    }
    // A comma can follow a successful read when a record in array form has more elements than
    // fields: `[1,2,3]` for two fields is trailing characters, `[1,2,]` a trailing comma.
    if (*peek == ',') {
      eat();
      auto after = whitespace();
      if (after && *after == ']') return unexpected(peek_error(kTrailingComma));
    }
    return unexpected(peek_error(kTrailingCharacters));
  }

  // Before each member: false at the closing brace (not eaten); otherwise the key is read.
  std::expected<bool, ParseError> next_key(bool& first, std::string& key) {
    // The same protocol as next_element(), with `first` owned by the caller. `key` is overwritten;
    // the colon is left for the caller, who can check for duplicates or unknown names before
    // reading it.
    auto peek = whitespace();
    if (!peek) return unexpected(peek_error(kEofObject));
    if (*peek == '}') return false;
    if (*peek == ',' && !first) {
      eat();
      peek = whitespace();
    } else if (first) {
      first = false;
    } else {
      return unexpected(peek_error(kExpectedObjectCommaOrEnd));
    }
    if (!peek) return unexpected(peek_error(kEofValue));
    if (*peek == '"') {
      eat();
      if (auto s = string(key); !s) return unexpected(s.error());
      return true;
    }
    if (*peek == '}') return unexpected(peek_error(kTrailingComma));
    return unexpected(peek_error(kKeyMustBeString));
  }

  Step colon() {
    auto peek = whitespace();
    if (!peek) return unexpected(peek_error(kEofObject));
    if (*peek != ':') return unexpected(peek_error(kExpectedColon));
    eat();
    return {};
  }

  Step end_object() {
    auto peek = whitespace();
    if (!peek) return unexpected(peek_error(kEofObject));
    if (*peek == '}') {
      eat();
      return {};
    }
    if (*peek == ',') return unexpected(peek_error(kTrailingComma));
    return unexpected(peek_error(kTrailingCharacters));
  }

  // The invalid-type error for the value that starts here, positioned after that value.
  ParseError invalid_type_here(const std::string& expected) {
    // Scalars are read in full, so that the message can name what was found. A syntax error in the
    // value takes precedence: `trx` reports the bad word, not the wrong type.
    auto peek = whitespace();
    if (!peek) return peek_error(kEofValue);
    std::string found;
    switch (*peek) {
      case 'n':
        eat();
        if (auto s = ident("ull"); !s) return s.error();
        found = internal::kFoundNull;
        break;
      case 't':
        eat();
        if (auto s = ident("rue"); !s) return s.error();
        found = internal::found_bool(true, values_);
        break;
      case 'f':
        eat();
        if (auto s = ident("alse"); !s) return s.error();
        found = internal::found_bool(false, values_);
        break;
      case '"': {
        eat();
        std::string text;
        if (auto s = string(text); !s) return s.error();
        found = internal::found_string(text, values_);
        break;
      }
      // Containers are not read through. The bracket stays uneaten, so the position is that of the
      // last character before it.
      case '[': found = internal::kFoundSequence; break;
      case '{': found = internal::kFoundMap; break;
      default: {
        if (*peek != '-' && !is_digit(*peek)) return peek_error(kExpectedValue);
        auto n = number();
        if (!n) return n.error();
        found = internal::found_number(*n, values_);
      }
    }
    return fix(shape(internal::invalid_type(found, expected)));
  }

  // ---- any JSON value ----
  // J is J (members by name) or nlohmann::ordered_json (members in their order).
  template <class J>
  std::expected<J, ParseError> any() {
    // Builds the value recursively; scalars return directly, and containers take a level from the
    // same budget as the typed readers.
    auto peek = whitespace();
    if (!peek) return unexpected(peek_error(kEofValue));
    switch (*peek) {
      case 'n':
        eat();
        if (auto s = ident("ull"); !s) return unexpected(s.error());
        return J();
      case 't':
        eat();
        if (auto s = ident("rue"); !s) return unexpected(s.error());
        return J(true);
      case 'f':
        eat();
        if (auto s = ident("alse"); !s) return unexpected(s.error());
        return J(false);
      case '"': {
        eat();
        std::string text;
        if (auto s = string(text); !s) return unexpected(s.error());
        return J(std::move(text));
      }
      case '[': {
        if (auto s = enter(); !s) return unexpected(s.error());
        eat();
        J array = J::array();
        bool first = true;
        // A failed element is kept here and not returned at once, so that leave() and end_list()
        // still run. It wins over an error of the closing bracket.
        Step step;
        while (true) {
          auto more = next_element(first);
          if (!more) {
            step = unexpected(more.error());
            break;
          }
          if (!*more) break;
          auto element = any<J>();
          if (!element) {
            step = unexpected(element.error());
            break;
          }
          array.push_back(std::move(*element));
        }
        leave();
        auto end = end_list();
        if (!step) return unexpected(fix(step.error()));
        if (!end) return unexpected(fix(end.error()));
        return array;
      }
      case '{': {
        if (auto s = enter(); !s) return unexpected(s.error());
        eat();
        J object = J::object();
        bool first = true;
        Step step;
        std::string key;
        while (true) {
          auto more = next_key(first, key);
          if (!more) {
            step = unexpected(more.error());
            break;
          }
          if (!*more) break;
          if (auto c = colon(); !c) {
            step = c;
            break;
          }
          auto value = any<J>();
          if (!value) {
            step = unexpected(value.error());
            break;
          }
          // A repeated key overwrites the earlier value. In an ordered object the member keeps its
          // first place.
          object[key] = std::move(*value);
        }
        leave();
        auto end = end_object();
        if (!step) return unexpected(fix(step.error()));
        if (!end) return unexpected(fix(end.error()));
        return object;
      }
      default: {
        if (*peek != '-' && !is_digit(*peek)) return unexpected(peek_error(kExpectedValue));
        auto n = number();
        if (!n) return unexpected(n.error());
        // The number keeps its kind: 5 is stored unsigned, -5 signed and 5.0 as a double.
        switch (n->tag) {
          case Number::Tag::kUnsigned: return J(n->u);
          case Number::Tag::kSigned: return J(n->i);
          case Number::Tag::kFloat: break;
        }
        return J(n->f);
      }
    }
  }

  // ---- typed values ----
  Step value(const TypeInfo& type, Flags flags, void* out);
  Step record(const TypeInfo& type, void* out);
  Step record_members(const RecordInfo& info, void* out);
  Step record_elements(const RecordInfo& info, void* out);
  Step list(const TypeInfo& type, Flags flags, void* out);
  Step map(const TypeInfo& type, Flags flags, void* out);
  Step text_like(const TypeInfo& type, Flags flags, void* out);
  Step tagged(const TypeInfo& type, void* out);
  std::expected<std::size_t, ParseError> variant_tag(const TaggedInfo& info);

 private:
  std::string_view s_;
  ErrorValues values_;
  // Index of the next unread byte and thus also the count of bytes read, which is what at()
  // expects.
  std::size_t idx_ = 0;
  int remaining_depth_ = 128;
};

// `out` must point to an object of exactly the type that `type` describes, because it is cast
// without a check. `flags` belong to the field being read and are handed on to the elements of
// optionals, lists and maps. On failure `out` may be partly written.
Step TextReader::value(const TypeInfo& type, Flags flags, void* out) {
  switch (type.kind) {
    case Kind::kText:
    case Kind::kSecret:
    case Kind::kInstant:
    case Kind::kEnum: return text_like(type, flags, out);
    case Kind::kBool: {
      auto peek = whitespace();
      if (!peek) return unexpected(peek_error(kEofValue));
      if (*peek == 't' || *peek == 'f') {
        eat();
        // `peek` holds a copy of the byte, so it can still be tested after eat().
        if (auto s = ident(*peek == 't' ? "rue" : "alse"); !s) return s;
        *static_cast<bool*>(out) = *peek == 't';
        return {};
      }
      return unexpected(invalid_type_here(internal::expected_text(type, flags)));
    }
    case Kind::kU8:
    case Kind::kU16:
    case Kind::kU32:
    case Kind::kU64:
    case Kind::kI32:
    case Kind::kI64:
    case Kind::kF32:
    case Kind::kF64: {
      auto peek = whitespace();
      if (!peek) return unexpected(peek_error(kEofValue));
      if (*peek != '-' && !is_digit(*peek)) return unexpected(invalid_type_here(internal::expected_text(type, flags)));
      auto n = number();
      if (!n) return unexpected(n.error());
      // The literal has been consumed by now, so a number the target refuses is reported at its
      // last digit.
      if (auto problem = internal::store_number(*n, type, flags, out, values_)) return unexpected(fix(shape(*problem)));
      return {};
    }
    case Kind::kJson: {
      auto parsed = any<nlohmann::json>();
      if (!parsed) return unexpected(parsed.error());
      *static_cast<nlohmann::json*>(out) = std::move(*parsed);
      return {};
    }
    case Kind::kRecord: return record(type, out);
    case Kind::kOptional: {
      // null has to be tested before the inner reader runs. At the end of the input no byte
      // matches, and the inner reader reports the missing value.
      auto peek = whitespace();
      if (peek && *peek == 'n') {
        eat();
        if (auto s = ident("ull"); !s) return s;
        type.reset(out);
        return {};
      }
      return value(type.inner(), flags, type.add(out));
    }
    case Kind::kList:
    case Kind::kFixedArray: return list(type, flags, out);
    case Kind::kMap: return map(type, flags, out);
    case Kind::kTagged: return tagged(type, out);
  }
  return {};
}

// The tag's value: a string naming one of the variants.
std::expected<std::size_t, ParseError> TextReader::variant_tag(const TaggedInfo& info) {
  // A tag of another type and an unknown name are both errors placed after the tag itself,
  // provided the tag is a scalar.
  auto peek = whitespace();
  if (!peek) return unexpected(peek_error(kEofValue));
  if (*peek != '"') return unexpected(invalid_type_here(std::string(internal::kExpectedVariantId)));
  eat();
  std::string text;
  if (auto s = string(text); !s) return unexpected(s.error());
  const std::size_t index = info.find(text);
  if (index == std::string_view::npos) return unexpected(fix(shape(internal::unknown_variant(text, info, values_))));
  return index;
}

// The whole value is taken in first (tag anywhere in an object, first in an array); the variant's
// own members are then read from what was set aside.
Step TextReader::tagged(const TypeInfo& type, void* out) {
  const TaggedInfo& info = type.tagged();
  auto peek = whitespace();
  if (!peek) return unexpected(peek_error(kEofValue));
  if (*peek != '[' && *peek != '{') return unexpected(invalid_type_here(internal::expected_text(type, 0)));
  const bool array = *peek == '[';
  if (auto s = enter(); !s) return s;
  eat();
  // Stays empty until the tag has been read, which serves both to find a missing tag and to refuse
  // a second one.
  std::optional<std::size_t> index;
  // A lambda so that any failure inside returns to one place, where the nesting level is given
  // back and the closing bracket is tried.
  auto gather = [&]() -> Step {
    bool first = true;
    if (array) {
      std::vector<nlohmann::json> elements;
      while (true) {
        auto more = next_element(first);
        if (!more) return unexpected(more.error());
        if (!*more) break;
        // In array form the first element is the tag; the later ones are kept as JSON.
        if (!index) {
          auto tag = variant_tag(info);
          if (!tag) return unexpected(tag.error());
          index = *tag;
          continue;
        }
        auto element = any<nlohmann::json>();
        if (!element) return unexpected(element.error());
        elements.push_back(std::move(*element));
      }
      if (!index) return unexpected(shape(internal::missing_field(info.tag)));
      if (auto s = internal::read_tagged_elements(type, *index, elements, out, values_); !s) {
        return unexpected(shape(s.error().text));
      }
      return {};
    }
    // Members are held in text order, repeated names included, because the tag may come last and
    // the variant's fields are unknown until then.
    std::vector<std::pair<std::string, nlohmann::json>> members;
    std::string key;
    while (true) {
      auto more = next_key(first, key);
      if (!more) return unexpected(more.error());
      if (!*more) break;
      if (key == info.tag) {
        if (index) return unexpected(shape(internal::duplicate_field(info.tag)));
        if (auto c = colon(); !c) return c;
        auto tag = variant_tag(info);
        if (!tag) return unexpected(tag.error());
        index = *tag;
        continue;
      }
      if (auto c = colon(); !c) return c;
      auto member = any<nlohmann::json>();
      if (!member) return unexpected(member.error());
      // `key` is moved from here; string() clears it before the next member is read into it.
      members.emplace_back(std::move(key), std::move(*member));
    }
    if (!index) return unexpected(shape(internal::missing_field(info.tag)));
    if (auto s = internal::read_tagged_members(type, *index, members, out, values_); !s) {
      // Only the text of the inner error is kept. The members were read from stored JSON, so the
      // position becomes that of this object.
      return unexpected(shape(s.error().text));
    }
    return {};
  };
  Step result = gather();
  leave();
  auto end = array ? end_list() : end_object();
  if (result && !end) result = end;
  if (!result) return unexpected(fix(result.error()));
  return {};
}

// Reads and decodes the string before looking at the kind, so a malformed string gives the same
// error for all four kinds. Instants and enum names that do not convert are placed after the
// closing quote.
Step TextReader::text_like(const TypeInfo& type, Flags flags, void* out) {
  auto peek = whitespace();
  if (!peek) return unexpected(peek_error(kEofValue));
  if (*peek != '"') return unexpected(invalid_type_here(internal::expected_text(type, flags)));
  eat();
  std::string text;
  if (auto s = string(text); !s) return s;
  switch (type.kind) {
    case Kind::kText: *static_cast<std::string*>(out) = std::move(text); break;
    case Kind::kSecret: *static_cast<SecretText*>(out) = SecretText(std::move(text)); break;
    case Kind::kInstant:
      if (auto problem = internal::store_instant(text, out)) return unexpected(fix(shape(*problem)));
      break;
    case Kind::kEnum: {
      const EnumInfo& info = type.enumeration();
      auto value = info.value_of(text);
      if (!value) return unexpected(fix(shape(internal::unknown_variant(text, info, values_))));
      type.set_enum(out, *value);
      break;
    }
    default: break;
  }
  return {};
}

Step TextReader::record(const TypeInfo& type, void* out) {
  const RecordInfo& info = type.record();
  auto peek = whitespace();
  if (!peek) return unexpected(peek_error(kEofValue));
  Step result;
  if (*peek == '[' || *peek == '{') {
    const bool array = *peek == '[';
    if (auto s = enter(); !s) return s;
    eat();
    // Clears old contents before reading. Defaulted fields that the text does not mention are not
    // touched again, so they keep what this leaves in them.
    type.reset(out);
    result = array ? record_elements(info, out) : record_members(info, out);
    leave();
    auto end = array ? end_list() : end_object();
    if (result && !end) result = end;
  } else {
    result = unexpected(invalid_type_here(internal::expected_text(type, 0)));
  }
  if (!result) return unexpected(fix(result.error()));
  return {};
}

Step TextReader::record_members(const RecordInfo& info, void* out) {
  // One flag per field, used to refuse a repeated member and to find the missing ones afterwards.
  std::vector<bool> seen(info.fields.size(), false);
  bool first = true;
  std::string key;
  while (true) {
    auto more = next_key(first, key);
    if (!more) return unexpected(more.error());
    if (!*more) break;
    const std::size_t index = internal::find_field(info, key);
    // Unknown members are ignored, but their values must be well formed. skip_value() does not use
    // up nesting levels for them.
    if (index == std::string_view::npos) {
      if (auto c = colon(); !c) return c;
      if (auto s = skip_value(); !s) return s;
      continue;
    }
    const FieldInfo& field = info.fields[index];
    if (seen[index]) return unexpected(shape(internal::duplicate_field(field.name)));
    seen[index] = true;
    if (auto c = colon(); !c) return c;
    if (auto s = value(field.type(), field.flags, field.in(out)); !s) return s;
  }
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    const FieldInfo& field = info.fields[i];
    // Left alone when absent: fields that live in memory only and fields with a default. A missing
    // optional is emptied, and anything else is an error naming the first such field in
    // declaration order.
    if (seen[i] || field.memory_only() || field.has_default()) continue;
    if (field.type().kind != Kind::kOptional) return unexpected(shape(internal::missing_field(field.name)));
    field.type().reset(field.in(out));
  }
  return {};
}

Step TextReader::record_elements(const RecordInfo& info, void* out) {
  bool first = true;
  std::size_t position = 0;
  // Matches elements to fields by position; memory-only fields take no place. Once the array has
  // ended next_element() keeps answering false, so the remaining fields all need a default. For
  // `[1,2]` and a third field without one, the error reports length 2. Being optional does not
  // excuse a field here, unlike in the object form.
  for (const FieldInfo& field : info.fields) {
    if (field.memory_only()) continue;
    auto more = next_element(first);
    if (!more) return unexpected(more.error());
    if (*more) {
      if (auto s = value(field.type(), field.flags, field.in(out)); !s) return s;
    } else if (!field.has_default()) {
      return unexpected(shape(internal::invalid_length(position, internal::record_length_text(info))));
    }
    ++position;
  }
  return {};
}

Step TextReader::list(const TypeInfo& type, Flags flags, void* out) {
  auto peek = whitespace();
  if (!peek) return unexpected(peek_error(kEofValue));
  Step result;
  if (*peek == '[') {
    if (auto s = enter(); !s) return s;
    eat();
    bool first = true;
    const bool fixed = type.kind == Kind::kFixedArray;
    // A growing list is emptied and then extended element by element. A fixed array is overwritten
    // in place.
    if (!fixed) type.reset(out);
    for (std::size_t i = 0;; ++i) {
      auto more = next_element(first);
      if (!more) {
        result = unexpected(more.error());
        break;
      }
      if (!*more) {
        // Too few elements is an error that gives the count found: `[1,2]` for length 3 reports 2.
        if (fixed && i < type.length)
          result = unexpected(shape(internal::invalid_length(i, internal::fixed_length_text(type.length))));
        break;
      }
      if (fixed && i >= type.length) {
        // Elements past the length are dropped.
        if (auto s = skip_value(); !s) {
          result = s;
          break;
        }
        continue;
      }
      void* element = fixed ? type.at_mut(out, i) : type.add(out);
      if (auto s = value(type.inner(), flags, element); !s) {
        result = s;
        break;
      }
    }
    leave();
    // When reading stopped on an error this call's own outcome is dropped, but it may still eat
    // the bracket and so move the place of an unpositioned error.
    auto end = end_list();
    if (result && !end) result = end;
  } else {
    result = unexpected(invalid_type_here(internal::expected_text(type, flags)));
  }
  if (!result) return unexpected(fix(result.error()));
  return {};
}

Step TextReader::map(const TypeInfo& type, Flags flags, void* out) {
  auto peek = whitespace();
  if (!peek) return unexpected(peek_error(kEofValue));
  Step result;
  if (*peek == '{') {
    if (auto s = enter(); !s) return s;
    eat();
    type.reset(out);
    bool first = true;
    std::string key;
    while (true) {
      auto more = next_key(first, key);
      if (!more) {
        result = unexpected(more.error());
        break;
      }
      if (!*more) break;
      if (auto c = colon(); !c) {
        result = c;
        break;
      }
      // The key is copied because next_key() reuses the same buffer for the next member.
      if (auto s = value(type.inner(), flags, type.insert(out, std::string(key))); !s) {
        result = s;
        break;
      }
    }
    leave();
    auto end = end_object();
    if (result && !end) result = end;
  } else {
    result = unexpected(invalid_type_here(internal::expected_text(type, flags)));
  }
  if (!result) return unexpected(fix(result.error()));
  return {};
}

Error to_error(const ParseError& error) {
  return Error{fmt::format("{} at line {} column {}", error.text, error.line, error.column)};
}

}  // namespace

namespace {

// A heap block for `n` bytes as glibc's allocator takes it: an 8-byte header, 16-byte alignment,
// 32 bytes at least.
std::size_t heap_block(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15}); }

// The heap of a string beyond its own object: none while it fits its inline buffer.
std::size_t string_heap(const std::string& text) {
  // An empty string's capacity is the size of the inline buffer. Capacity leaves out the NUL,
  // hence the 1: capacity 30 needs 31 bytes, 39 with the header, 48 after rounding.
  return text.capacity() > std::string().capacity() ? heap_block(text.capacity() + 1) : 0;
}

// A tree node of an object's member: its links and colour, then the member.
constexpr std::size_t kMemberNode = 4 * sizeof(void*) + sizeof(nlohmann::json::object_t::value_type);

// Counts what the value owns but not the value object itself, which its holder has already
// counted: the array's buffer, the member node or json_value_bytes(). Otherwise nested values
// would be counted twice. Numbers, booleans and null are stored in place and add nothing.
// Recursion goes as deep as the value is nested.
std::size_t heap_below(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      std::size_t bytes = heap_block(sizeof(nlohmann::json::object_t));
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        bytes += heap_block(kMemberNode) + string_heap(key) + heap_below(member);
      }
      return bytes;
    }
    case nlohmann::json::value_t::array: {
      const auto& array = value.get_ref<const nlohmann::json::array_t&>();
      std::size_t bytes = heap_block(sizeof(nlohmann::json::array_t));
      // Capacity and not size, because spare slots are allocated as well.
      if (array.capacity() > 0) bytes += heap_block(array.capacity() * sizeof(nlohmann::json));
      for (const nlohmann::json& element : array) bytes += heap_below(element);
      return bytes;
    }
    case nlohmann::json::value_t::string:
      // The library keeps a string behind a pointer, so even a short one costs a block for the
      // string object.
      return heap_block(sizeof(nlohmann::json::string_t)) +
             string_heap(value.get_ref<const nlohmann::json::string_t&>());
    case nlohmann::json::value_t::binary: {
      const auto& binary = value.get_ref<const nlohmann::json::binary_t&>();
      return heap_block(sizeof(nlohmann::json::binary_t)) + (binary.capacity() > 0 ? heap_block(binary.capacity()) : 0);
    }
    default: return 0;
  }
}

}  // namespace

std::size_t json_value_bytes(const nlohmann::json& value) { return sizeof(nlohmann::json) + heap_below(value); }

namespace {

template <class J>
Result<J> parse_any_json(std::string_view text) {
  TextReader reader(text);
  auto value = reader.template any<J>();
  if (!value) return unexpected(to_error(value.error()));
  if (auto end = reader.end_of_input(); !end) return unexpected(to_error(end.error()));
  return std::move(*value);
}

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text) { return parse_any_json<nlohmann::json>(text); }

Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text) {
  return parse_any_json<nlohmann::ordered_json>(text);
}

namespace detail {

// The value is stored before the rest of the text is checked, so after an error `out` may be
// partly or even completely filled. The top level belongs to no field, hence flags 0.
Status read_json_text(std::string_view text, const TypeInfo& type, void* out, ErrorValues values) {
  TextReader reader(text, values);
  if (auto step = reader.value(type, 0, out); !step) return unexpected(to_error(step.error()));
  if (auto end = reader.end_of_input(); !end) return unexpected(to_error(end.error()));
  return {};
}

}  // namespace detail
}  // namespace corvane::codec
