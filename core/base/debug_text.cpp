/*
 * Renders strings and optional values for log lines, with the optional forms passing their texts
 * through debug_quoted so that quoting is the same throughout.
 */
#include "core/base/debug_text.hpp"

#include <fmt/core.h>

namespace corvane {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
      case '\\':
        out.push_back('\\');
        out.push_back(c);
        break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out.push_back(c);
        }
      }
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + debug_quoted(*value) + ")";
}

std::string debug_optional_number(std::optional<std::uint64_t> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string debug_optional_pair(const std::optional<std::pair<std::string, std::string>>& value) {
  if (!value) return "None";
  return "Some((" + debug_quoted(value->first) + ", " + debug_quoted(value->second) + "))";
}

}  // namespace corvane
