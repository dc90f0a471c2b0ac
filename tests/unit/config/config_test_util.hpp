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

// Everything written to standard output, standard error and the hub log while it lives (it installs
// the log pipeline with a private home folder for that time).
class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  // Stops capturing and returns the text.
  std::string finish();

 private:
  corvane::testing::TempDir dir_;
  int saved_out_ = -1;
  int saved_err_ = -1;
  bool done_ = false;
  bool logging_ = false;
};

}  // namespace config_test
