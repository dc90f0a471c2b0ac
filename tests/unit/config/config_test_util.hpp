#pragma once
// Helpers of the configuration record tests.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/platform/sealer.hpp"
#include "tests/support/test_support.hpp"

namespace config_test {

// The document as Python's tomllib reads it (key order kept); fails the test when tomllib refuses it.
nlohmann::ordered_json tomllib_read(const std::string& text);

// A sealer with its own key file in a private folder.
struct TempSealer {
  corvane::testing::TempDir dir;
  corvane::platform::SecretSealer sealer{dir / "data/QuilloryHub/secret.key"};
};

}  // namespace config_test
