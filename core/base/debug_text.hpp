#pragma once
// The quoted "Some(\"…\")" / "None" form of an optional text that several log lines use.
#include <optional>
#include <string>

namespace corvane {

// None, or Some("text") with '"' and '\' escaped by a backslash and tab, line feed, carriage
// return, NUL and other control bytes written as escapes, so an outside text cannot break the line.
std::string debug_optional(const std::optional<std::string>& value);

}  // namespace corvane
