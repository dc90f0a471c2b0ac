#pragma once
// JSON text output: the one emitter for records (record_codec.hpp) and for JSON values. Object
// members of a value come out in byte order of their names; strings are written byte for byte
// apart from the escapes below, so writing never fails, whatever the bytes.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::codec {

// Shortest digits that read back as the same double; plain notation when the decimal exponent of
// the first digit is within -5..15 (1.0, 0.00123, 1000000000000000.0), else 1e+16, 2.5e-7.
// NaN and infinities give "null".
std::string format_f64(double value);
// The same for a float, with the shortest digits for 32 bits and plain notation within -6..12.
std::string format_f32(float value);

// Appends the text as a JSON string: `"` and `\` escaped, \b \t \n \f \r, other bytes below 0x20
// as \u00XX; everything else (slash, 0x7F, UTF-8 sequences) unchanged.
void append_json_string(std::string& out, std::string_view text);

// Compact text of a JSON value (no whitespace).
std::string json_text(const nlohmann::json& value);
// Indented text: two spaces per level, `{}` and `[]` when empty, no final line feed.
std::string json_text_indented(const nlohmann::json& value);

}  // namespace corvane::codec
