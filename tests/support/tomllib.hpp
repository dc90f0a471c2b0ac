#pragma once
// Python's tomllib as an independent judge of the TOML texts the hub writes.
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::testing {

// The document as tomllib reads it, keys in file order. Adds a test failure and returns null when
// tomllib refuses the text.
nlohmann::ordered_json tomllib_read(const std::string& text);

// tomllib's view with value kinds kept apart ("int" vs "float", floats by their bits), so that 4.0
// and 4 or two floats one bit apart never compare equal. Null (and a test failure) on refusal.
nlohmann::json tomllib_canonical(const std::string& text);

// The same view of a value our own reader produced.
nlohmann::json canonical_toml_value(const nlohmann::json& value);

// tomllib must accept the text and see exactly the values our reader sees; returns its view.
nlohmann::json expect_tomllib_agrees(const std::string& text);

}  // namespace corvane::testing
