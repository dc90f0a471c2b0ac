/*
 * Turns numbers, strings and whole JSON values into text appended to one growing string. emit
 * walks a value recursively and hands floats to format_f64, strings to append_json_string, and the
 * layout of lists and objects to JsonListOut and JsonObjectOut. append_quoted serves both JSON and
 * TOML strings. json_text and json_text_indented start the walk at level 0, append_json_value at
 * the caller's level, so that a value can sit inside a larger document.
 */
#include "core/base/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/base/codec_internal.hpp"

namespace corvane::codec {
namespace {

// Lays out the digits and exponent of std::to_chars' shortest scientific form.
template <class F>
std::string format_float(F value, int plain_min, int plain_max) {
  // NaN and infinities must leave here: to_chars spells them without an exponent, and the split
  // below relies on finding one.
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  // Dropping the point turns 1.2345e+02 into the digits 12345 with exponent 2.
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  // atoi needs a terminating null, which the view into buffer lacks, hence the copy. It takes the
  // sign along: "-05" gives -5.
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  if (exponent >= plain_min && exponent <= plain_max) {
    if (exponent >= 0) {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      // 1500 arrives as digits 15 with exponent 3: the integer part needs four digits, so two
      // zeros are added, and ".0" still marks it as a float. 123.45 has exponent 2 and is split
      // after its third digit.
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    } else {
      out += "0.";
      // 0.00123 is 123 with exponent -3, so two zeros go before the digits.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  // Printed afresh to lose the zero padding of to_chars: e-07 becomes e-7.
  out += std::to_string(exponent < 0 ? -exponent : exponent);
  return out;
}

using internal::JsonListOut;
using internal::JsonObjectOut;

template <class Json>
void emit(std::string& out, const Json& value, bool indented, int level) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded: out += "null"; return;
    case Type::boolean: out += value.template get<bool>() ? "true" : "false"; return;
    case Type::number_unsigned: out += std::to_string(value.template get<std::uint64_t>()); return;
    case Type::number_integer: out += std::to_string(value.template get<std::int64_t>()); return;
    case Type::number_float: out += format_f64(value.template get<double>()); return;
    case Type::string: append_json_string(out, value.template get_ref<const std::string&>()); return;
    // JSON has no binary type, so the bytes become a list of numbers from 0 to 255.
    case Type::binary: {
      JsonListOut list(out, indented, level);
      for (auto byte : value.get_binary()) {
        list.next();
        out += std::to_string(static_cast<unsigned>(byte));
      }
      return;
    }
    case Type::array: {
      JsonListOut list(out, indented, level);
      for (const auto& element : value) {
        list.next();
        emit(out, element, indented, level + 1);
      }
      return;
    }
    case Type::object: {
      JsonObjectOut object(out, indented, level);
      for (auto it = value.begin(); it != value.end(); ++it) {
        object.key(it.key());
        emit(out, it.value(), indented, level + 1);
      }
      return;
    }
  }
}

}  // namespace

std::string format_f64(double value) { return format_float(value, -5, 15); }

// The float must not be widened first: as a double, 0.1f would need the digits
// 0.10000000149011612.
std::string format_f32(float value) { return format_float(value, -6, 12); }

void internal::append_quoted(std::string& out, std::string_view text, QuoteStyle style) {
  static constexpr char kLowerHex[] = "0123456789abcdef";
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  const bool toml = style == QuoteStyle::kToml;
  const char* hex = toml ? kUpperHex : kLowerHex;
  out += '"';
  for (char ch : text) {
    // As unsigned, a UTF-8 byte such as 0xC3 compares as 195. A signed char would be negative and
    // be escaped as a control byte.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20 || (toml && c == 0x7F)) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void append_json_string(std::string& out, std::string_view text) {
  internal::append_quoted(out, text, internal::QuoteStyle::kJson);
}

void internal::append_json_value(std::string& out, const nlohmann::json& value, bool indented, int level) {
  emit(out, value, indented, level);
}

std::string json_text(const nlohmann::json& value) {
  std::string out;
  emit(out, value, false, 0);
  return out;
}

std::string json_text_indented(const nlohmann::json& value) {
  std::string out;
  emit(out, value, true, 0);
  return out;
}

}  // namespace corvane::codec
