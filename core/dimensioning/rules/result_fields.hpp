#pragma once
// Members of the result objects and log rows that the calibration jobs build: a value that may be
// missing is written as JSON null.
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/json_optional.hpp"
#include "core/records/row_fields.hpp"

namespace corvane::dimensioning {

using codec::value_or_null;

// The member of an object, null when it is missing or the value is no object.
inline nlohmann::json member_or_null(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = records::row_member(object, key);
  return value ? *value : nlohmann::json(nullptr);
}

}  // namespace corvane::dimensioning
