#include "config_test_util.hpp"

#include <cstdio>

#include <gtest/gtest.h>

namespace config_test {

namespace {
const char* kReadScript = R"(
import json, sys, tomllib
with open(sys.argv[1], "rb") as f:
    print(json.dumps(tomllib.load(f), ensure_ascii=False))
)";
}  // namespace

nlohmann::ordered_json tomllib_read(const std::string& text) {
  corvane::testing::TempDir dir;
  corvane::testing::write_file(dir / "read.py", kReadScript);
  corvane::testing::write_file(dir / "doc.toml", text);
  const std::string command = std::string(corvane::testing::kPython) + " " + (dir / "read.py").string() + " " +
                              (dir / "doc.toml").string();
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start python";
    return {};
  }
  std::string output;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  if (pclose(pipe) != 0) {
    ADD_FAILURE() << "tomllib refused:\n" << text;
    return {};
  }
  return nlohmann::ordered_json::parse(output);
}

}  // namespace config_test
