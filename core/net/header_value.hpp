#pragma once
// Whether a text can be an HTTP header field value: visible characters, obs-text, space and tab.
// CR and LF would let a value add header lines of its own; other control bytes and DEL are refused
// too. Callers check secrets with it before a request so that the refusal never quotes them.
#include <algorithm>
#include <string_view>

namespace corvane::net {

inline bool is_field_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}

}  // namespace corvane::net
