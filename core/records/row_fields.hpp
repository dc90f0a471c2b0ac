#pragma once
// Field readers for the rows the cloud sends. A row builder picks its fields by key and takes a
// default for a missing or mistyped one instead of refusing the row.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::records {

// The member `key` of an object row; none for a missing member or a row that is not an object.
const nlohmann::json* row_member(const nlohmann::json& row, std::string_view key);
// The member's text; none when it is missing or not a text.
std::optional<std::string> row_text(const nlohmann::json& row, std::string_view key);
std::string row_text_or(const nlohmann::json& row, std::string_view key, std::string fallback);
// True only for the boolean true.
bool row_flag(const nlohmann::json& row, std::string_view key);
// The member's text trimmed of white space; none when it is missing, not a text or blank.
std::optional<std::string> row_trimmed_text(const nlohmann::json& row, std::string_view key);

}  // namespace corvane::records
