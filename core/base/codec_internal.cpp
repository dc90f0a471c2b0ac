/*
 * Holds the steps that record readers and writers share: looking up names in type descriptions,
 * wording errors, and storing numbers and times into untyped memory. The store functions return an
 * empty optional on success and the error text otherwise, writing to the target only when the
 * value is accepted. Their `out` pointer must point to an object of the type that the TypeInfo
 * kind implies, since it is cast without a check.
 */
#include "core/base/codec_internal.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/base/json_writer.hpp"

namespace corvane::codec {

// Linear search by exact text; the first match wins and npos means no such variant.
std::size_t TaggedInfo::find(std::string_view text) const {
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i].text == text) return i;
  }
  return std::string_view::npos;
}

std::size_t RecordInfo::wire_count() const {
  std::size_t count = 0;
  for (const auto& field : fields) count += field.memory_only() ? 0 : 1;
  return count;
}

// The returned pointer refers into `variants`, so it is valid only while that list stays alive and
// unmodified.
const std::string* EnumInfo::text_of(std::int64_t value) const {
  for (const auto& [v, text] : variants) {
    if (v == value) return &text;
  }
  return nullptr;
}

std::optional<std::int64_t> EnumInfo::value_of(std::string_view text) const {
  for (const auto& [v, t] : variants) {
    if (t == text) return v;
  }
  return std::nullopt;
}

namespace internal {

// With kKindOnly the rejected value stays out of the message. NaN and the infinities are spelled
// out here, so format_f64 receives finite numbers only.
std::string found_number(const Number& number, ErrorValues values) {
  if (values == ErrorValues::kKindOnly) return number.tag == Number::Tag::kFloat ? "floating point" : "integer";
  switch (number.tag) {
    case Number::Tag::kUnsigned: return fmt::format("integer `{}`", number.u);
    case Number::Tag::kSigned: return fmt::format("integer `{}`", number.i);
    case Number::Tag::kFloat: break;
  }
  std::string text = "floating point `";
  if (std::isnan(number.f)) {
    text += "NaN";
  } else if (std::isinf(number.f)) {
    text += number.f < 0 ? "-inf" : "inf";
  } else {
    text += format_f64(number.f);
  }
  return text + "`";
}

std::string found_string(std::string_view text, ErrorValues values) {
  if (values == ErrorValues::kKindOnly) return "string";
  std::string out = "string ";
  append_json_string(out, text);
  return out;
}

std::string found_bool(bool value, ErrorValues values) {
  if (values == ErrorValues::kKindOnly) return "boolean";
  return value ? "boolean `true`" : "boolean `false`";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", count, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

// The wording follows the number of variants: "`a`", "`a` or `b`", then "one of `a`, `b`, `c`".
// Kind-only mode hides the rejected text but still lists the accepted names.
std::string unknown_variant(std::string_view text, const EnumInfo& info, ErrorValues values) {
  std::string out = values == ErrorValues::kKindOnly ? std::string("unknown variant, expected ")
                                                     : fmt::format("unknown variant `{}`, expected ", text);
  const auto& variants = info.variants;
  if (variants.empty()) return out + "there are no variants";
  if (variants.size() == 1) return out + fmt::format("`{}`", variants[0].second);
  if (variants.size() == 2) return out + fmt::format("`{}` or `{}`", variants[0].second, variants[1].second);
  out += "one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", variants[i].second);
  }
  return out;
}

std::string unknown_variant(std::string_view text, const TaggedInfo& info, ErrorValues values) {
  // Copies the tags into a temporary EnumInfo so both kinds of enumeration share one wording; the
  // numbers are just list positions and do not reach the message.
  EnumInfo names{info.name, {}};
  for (std::size_t i = 0; i < info.variants.size(); ++i) {
    names.variants.emplace_back(static_cast<std::int64_t>(i), info.variants[i].text);
  }
  return unknown_variant(text, names, values);
}

std::string expected_text(const TypeInfo& type, Flags flags) {
  switch (type.kind) {
    case Kind::kText:
    case Kind::kSecret: return "a string";
    case Kind::kBool: return "a boolean";
    case Kind::kU8: return "u8";
    case Kind::kU16: return "u16";
    case Kind::kU32: return "u32";
    // kUsize changes the wording alone; store_number treats the value as 64-bit either way.
    case Kind::kU64: return (flags & kUsize) ? "usize" : "u64";
    case Kind::kI32: return "i32";
    case Kind::kI64: return "i64";
    case Kind::kF32: return "f32";
    case Kind::kF64: return "f64";
    case Kind::kInstant: return "a formatted date and time string";
    case Kind::kJson: return "any valid JSON value";
    case Kind::kEnum: return "enum " + type.enumeration().name;
    case Kind::kRecord: return "struct " + type.record().name;
    // An optional is described by what it holds, so the message does not mention that the value
    // may be absent.
    case Kind::kOptional: return expected_text(type.inner(), flags);
    case Kind::kList: return "a sequence";
    case Kind::kFixedArray: return fixed_length_text(type.length);
    case Kind::kMap: return "a map";
    case Kind::kTagged: return "internally tagged enum " + type.tagged().name;
  }
  return "a value";
}

std::string record_length_text(const RecordInfo& record) {
  // Memory-only fields are left out, so the count matches the elements a reader can expect.
  const std::size_t count = record.wire_count();
  return fmt::format("struct {} with {} element{}", record.name, count, count == 1 ? "" : "s");
}

std::string fixed_length_text(std::size_t length) { return fmt::format("an array of length {}", length); }

namespace {

// Range-checks a number against T before narrowing it. For std::uint8_t, 255 is stored, 300 and -1
// give an invalid value, and 1.0 gives an invalid type because floats are refused even when whole.
template <class T>
std::optional<std::string> store_integer(const Number& number, const TypeInfo& type, Flags flags, void* out,
                                         ErrorValues values) {
  using Limits = std::numeric_limits<T>;
  switch (number.tag) {
    case Number::Tag::kFloat: return invalid_type(found_number(number, values), expected_text(type, flags));
    case Number::Tag::kUnsigned:
      // Limits::max() is non-negative for signed and unsigned T alike, so widening it to 64 bits
      // keeps its value and the comparison is exact.
      if (number.u > static_cast<std::uint64_t>(Limits::max())) {
        return invalid_value(found_number(number, values), expected_text(type, flags));
      }
      *static_cast<T*>(out) = static_cast<T>(number.u);
      return std::nullopt;
    case Number::Tag::kSigned:
      // Number::of_signed turns non-negative input into kUnsigned, so a kSigned number is
      // negative: the lower bound is the one to test, and an unsigned T has no room for it.
      if constexpr (Limits::is_signed) {
        if (number.i >= static_cast<std::int64_t>(Limits::min())) {
          *static_cast<T*>(out) = static_cast<T>(number.i);
          return std::nullopt;
        }
      }
      return invalid_value(found_number(number, values), expected_text(type, flags));
  }
  return std::nullopt;
}

// Integers beyond 2^53 in magnitude may be rounded to the nearest double, so storing one in a
// float field can lose low digits without an error.
double as_double(const Number& number) {
  switch (number.tag) {
    case Number::Tag::kUnsigned: return static_cast<double>(number.u);
    case Number::Tag::kSigned: return static_cast<double>(number.i);
    case Number::Tag::kFloat: break;
  }
  return number.f;
}

}  // namespace

std::optional<std::string> store_number(const Number& number, const TypeInfo& type, Flags flags, void* out,
                                        ErrorValues values) {
  switch (type.kind) {
    case Kind::kU8: return store_integer<std::uint8_t>(number, type, flags, out, values);
    case Kind::kU16: return store_integer<std::uint16_t>(number, type, flags, out, values);
    case Kind::kU32: return store_integer<std::uint32_t>(number, type, flags, out, values);
    case Kind::kU64: return store_integer<std::uint64_t>(number, type, flags, out, values);
    case Kind::kI32: return store_integer<std::int32_t>(number, type, flags, out, values);
    case Kind::kI64: return store_integer<std::int64_t>(number, type, flags, out, values);
    case Kind::kF32: {
      // A finite number past float's range would turn into infinity, which no JSON text holds: the
      // record could never be written back and read again.
      const double value = as_double(number);
      const float narrowed = static_cast<float>(value);
      // Only an infinity created by the narrowing is refused, for example from 1e39; an infinity
      // or NaN already present in the input passes through.
      if (std::isinf(narrowed) && std::isfinite(value)) {
        return invalid_value(found_number(number, values), expected_text(type, flags));
      }
      *static_cast<float*>(out) = narrowed;
      return std::nullopt;
    }
    case Kind::kF64: *static_cast<double*>(out) = as_double(number); return std::nullopt;
    // Kinds that are not numeric end here, kOptional included, so a caller must pass the inner
    // type of an optional.
    default: return invalid_type(found_number(number, values), expected_text(type, flags));
  }
}

// The result indexes record.fields with memory-only entries counted, so it can exceed
// wire_count(). Skipping those entries means input cannot address them by name or alias. If two
// fields share a name or alias, the earlier field wins.
std::size_t find_field(const RecordInfo& record, std::string_view name) {
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    const FieldInfo& field = record.fields[i];
    if (field.memory_only()) continue;
    if (field.name == name) return i;
    for (const auto& alias : field.aliases) {
      if (alias == name) return i;
    }
  }
  return std::string_view::npos;
}

TimeForm json_time_form(Flags flags) {
  // The offset form takes precedence when both time flags are set.
  if (flags & kTimeOffset) return TimeForm::kOffset;
  if (flags & kTimeMillis) return TimeForm::kZMillis;
  return TimeForm::kZ;
}

std::optional<std::string> store_instant(std::string_view text, void* out) {
  auto parsed = parse_rfc3339(text);
  if (!parsed) return parsed.error().text;
  *static_cast<WallTime*>(out) = *parsed;
  return std::nullopt;
}

// Looks through optionals, so one that holds an empty text counts as empty too. Numbers, booleans
// and records are not empty whatever they contain: 0 and false are kept.
bool is_empty_value(const TypeInfo& type, const void* value) {
  switch (type.kind) {
    case Kind::kOptional: {
      const void* inner = type.at(value, 0);
      return inner == nullptr || is_empty_value(type.inner(), inner);
    }
    case Kind::kText: return static_cast<const std::string*>(value)->empty();
    case Kind::kList:
    case Kind::kMap: return type.size(value) == 0;
    default: return false;
  }
}

void JsonObjectOut::key(std::string_view name) {
  // The count places commas between members and also tells the destructor whether the closing
  // brace needs its own line.
  if (count_++ > 0) out_ += ',';
  if (indented_) {
    out_ += '\n';
    // Members sit one level deeper than the braces, at two spaces a level: level 1 indents its
    // keys by 4.
    out_.append(static_cast<std::size_t>(level_ + 1) * 2, ' ');
  }
  append_json_string(out_, name);
  out_ += indented_ ? ": " : ":";
}

}  // namespace internal
}  // namespace corvane::codec
