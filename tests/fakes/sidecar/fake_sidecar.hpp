#pragma once
// The fake measuring helper (sidecar_main.py beside this file) installed into a folder of a test:
// the script is copied there, the test writes the scenario and reads back the calls it served.
// Header-only, so any test executable can use it without a library of its own.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.hpp"

namespace corvane::testing {

class FakeSidecar {
 public:
  // Copies the script into `folder` (created when missing) with an empty scenario.
  explicit FakeSidecar(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    std::filesystem::copy_file(fakes_dir() / "sidecar" / "sidecar_main.py", folder_ / "sidecar_main.py",
                               std::filesystem::copy_options::overwrite_existing);
    script(nlohmann::json::object());
  }

  const std::filesystem::path& folder() const { return folder_; }

  // {"<sub-command>" or "*": [step, ...]}; see sidecar_main.py for the keys of a step.
  void script(const nlohmann::json& scenario) const { write_file(folder_ / "scenario.json", scenario.dump()); }

  // One step for every call of any sub-command.
  void always(const nlohmann::json& step) const { script({{"*", nlohmann::json::array({step})}}); }

  // The calls served so far, oldest first: {"sub", "args", "script", "cwd", "stdin", "pid", "step"}.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(folder_ / "calls.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace corvane::testing
