#pragma once
// Reading string members of a request's `params`: a missing member, a non-string value and a
// `params` that is not an object all read alike.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::ws {

// The member's text exactly as sent; none when it is absent or not a string.
std::optional<std::string> string_param(const nlohmann::json& params, std::string_view name);
// The member's text, or empty.
std::string text_param(const nlohmann::json& params, std::string_view name);
// The member's text with white space trimmed, or empty.
std::string trimmed_param(const nlohmann::json& params, std::string_view name);

}  // namespace corvane::ws
