#pragma once
// Pieces shared by the record readers and writers (JSON text, JSON value, TOML): error texts,
// numbers and field lookup. Only the codec's own .cpp files include this.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/instant.hpp"
#include "core/base/record_codec.hpp"

namespace corvane::codec::internal {

// A number as a reader found it: a non-negative integer, a negative integer or a float.
struct Number {
  enum class Tag : std::uint8_t { kUnsigned, kSigned, kFloat };
  Tag tag = Tag::kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  static Number of_unsigned(std::uint64_t v) { return {Tag::kUnsigned, v, 0, 0}; }
  static Number of_signed(std::int64_t v) {
    if (v >= 0) return of_unsigned(static_cast<std::uint64_t>(v));
    return {Tag::kSigned, 0, v, 0};
  }
  static Number of_float(double v) { return {Tag::kFloat, 0, 0, v}; }
};

// Found parts of the invalid-type and invalid-value texts; with ErrorValues::kKindOnly a number or
// string is named by its kind alone ("integer", "floating point", "string", "boolean").
std::string found_number(const Number& number, ErrorValues values = ErrorValues::kQuoted);
std::string found_string(std::string_view text, ErrorValues values = ErrorValues::kQuoted);
std::string found_bool(bool value, ErrorValues values = ErrorValues::kQuoted);
inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t count, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "unknown variant `x`, expected ..."; "unknown variant, expected ..." by kind only.
std::string unknown_variant(std::string_view text, const EnumInfo& info, ErrorValues values = ErrorValues::kQuoted);
std::string unknown_variant(std::string_view text, const TaggedInfo& info, ErrorValues values = ErrorValues::kQuoted);
// Expected part for a tag value that is not a string.
inline constexpr std::string_view kExpectedVariantId = "variant identifier";

// Tagged enumerations: stores the alternative at `index`, read from the members set aside beside the
// tag (in their order; a repeated known name is refused) or from the elements after the tag.
Status read_tagged_members(const TypeInfo& type, std::size_t index,
                           const std::vector<std::pair<std::string, nlohmann::json>>& members, void* out,
                           ErrorValues values);
Status read_tagged_elements(const TypeInfo& type, std::size_t index, const std::vector<nlohmann::json>& elements,
                            void* out, ErrorValues values);

// The expected part for a value of this type ("a string", "u16", "struct X", "enum X"...).
std::string expected_text(const TypeInfo& type, Flags flags);
// "struct X with N elements" (" element" for one).
std::string record_length_text(const RecordInfo& record);
// "an array of length N".
std::string fixed_length_text(std::size_t length);

// Stores a number into a numeric value; the error text when the number does not fit the kind.
std::optional<std::string> store_number(const Number& number, const TypeInfo& type, Flags flags, void* out,
                                        ErrorValues values = ErrorValues::kQuoted);

// Index of the wire field with this name or alias, or npos.
std::size_t find_field(const RecordInfo& record, std::string_view name);

TimeForm json_time_form(Flags flags);

// Parses a time text into a WallTime value; the error text otherwise.
std::optional<std::string> store_instant(std::string_view text, void* out);

// Appends `text` as a double-quoted string in the form JSON and TOML share: `"` and `\` escaped,
// \b \t \n \f \r, other bytes below 0x20 as \u00XX; every other byte unchanged. TOML writes the
// hex digits in upper case and escapes DEL (0x7F) too, which it does not allow raw.
enum class QuoteStyle { kJson, kToml };
void append_quoted(std::string& out, std::string_view text, QuoteStyle style);

// Whether a value counts as empty for kOmitEmpty: an absent optional, an empty text, list or map.
bool is_empty_value(const TypeInfo& type, const void* value);

// Layout of JSON arrays and objects in compact or indented text; the closing bracket is written
// when the helper goes away.
class JsonListOut {
 public:
  JsonListOut(std::string& out, bool indented, int level) : out_(out), indented_(indented), level_(level) {
    out_ += '[';
  }
  ~JsonListOut() {
    if (count_ > 0 && indented_) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(level_) * 2, ' ');
    }
    out_ += ']';
  }
  JsonListOut(const JsonListOut&) = delete;
  JsonListOut& operator=(const JsonListOut&) = delete;
  // Call before each element.
  void next() {
    if (count_++ > 0) out_ += ',';
    if (indented_) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(level_ + 1) * 2, ' ');
    }
  }

 private:
  std::string& out_;
  bool indented_;
  int level_;
  int count_ = 0;
};

class JsonObjectOut {
 public:
  JsonObjectOut(std::string& out, bool indented, int level) : out_(out), indented_(indented), level_(level) {
    out_ += '{';
  }
  ~JsonObjectOut() {
    if (count_ > 0 && indented_) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(level_) * 2, ' ');
    }
    out_ += '}';
  }
  JsonObjectOut(const JsonObjectOut&) = delete;
  JsonObjectOut& operator=(const JsonObjectOut&) = delete;
  // Writes the member name and colon; the caller writes the value at level + 1.
  void key(std::string_view name);

 private:
  std::string& out_;
  bool indented_;
  int level_;
  int count_ = 0;
};

// Writes a JSON value inside text being built at the given nesting level.
void append_json_value(std::string& out, const nlohmann::json& value, bool indented, int level);

}  // namespace corvane::codec::internal
