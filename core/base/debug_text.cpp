#include "core/base/debug_text.hpp"

#include <fmt/core.h>

namespace corvane {

std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  for (const char c : *value) {
    switch (c) {
      case '"':
      case '\\':
        out.push_back('\\');
        out.push_back(c);
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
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
  out += "\")";
  return out;
}

}  // namespace corvane
