/*
 * Reads single fields out of a JSON row without reporting errors: each reader goes through
 * row_member and checks the type before converting, so a wrong type counts as missing.
 */
#include "core/records/row_fields.hpp"

#include <nlohmann/json.hpp>

#include "core/base/text.hpp"

namespace corvane::records {

// The pointer leads into `row` itself and holds only while that row lives unchanged.
const nlohmann::json* row_member(const nlohmann::json& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  const auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

std::optional<std::string> row_text(const nlohmann::json& row, std::string_view key) {
  const nlohmann::json* value = row_member(row, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// An empty text is still a text: "" is returned, not the fallback.
std::string row_text_or(const nlohmann::json& row, std::string_view key, std::string fallback) {
  auto text = row_text(row, key);
  return text ? std::move(*text) : std::move(fallback);
}

bool row_flag(const nlohmann::json& row, std::string_view key) {
  const nlohmann::json* value = row_member(row, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<std::string> row_trimmed_text(const nlohmann::json& row, std::string_view key) {
  auto text = row_text(row, key);
  if (!text) return std::nullopt;
  const std::string_view trimmed = text::trim_white(*text);
  if (trimmed.empty()) return std::nullopt;
  // `trimmed` is a view into the local text, so it is copied out before that text goes away.
  return std::string(trimmed);
}

}  // namespace corvane::records
