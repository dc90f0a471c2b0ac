#pragma once
// The "Some(…)" / "None" forms of optional values that several log lines use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

// The text in double quotes, with '"' and '\' escaped by a backslash and tab, line feed, carriage
// return, NUL and other control bytes written as escapes, so an outside text cannot break the line.
std::string debug_quoted(std::string_view text);

// None, or Some("text") with the text quoted as above.
std::string debug_optional(const std::optional<std::string>& value);

// None, or Some(1234) for a number.
std::string debug_optional_number(std::optional<std::uint64_t> value);

// None, or Some(("first", "second")) with both texts quoted as above.
std::string debug_optional_pair(const std::optional<std::pair<std::string, std::string>>& value);

}  // namespace corvane
