#pragma once
// A value that may be missing, as a JSON member: null when it is.
#include <optional>

#include <nlohmann/json.hpp>

namespace corvane::codec {

template <class T>
nlohmann::json value_or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace corvane::codec
