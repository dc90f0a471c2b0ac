#include "tests/support/tomllib.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include <gtest/gtest.h>

#include "core/base/toml_codec.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::testing {
namespace {

const char* kReadScript = R"(
import json, sys, tomllib
with open(sys.argv[1], "rb") as f:
    print(json.dumps(tomllib.load(f), ensure_ascii=False))
)";

const char* kCanonicalScript = R"(
import json, math, struct, sys, tomllib
def canon(v):
    if isinstance(v, bool): return ["bool", v]
    if isinstance(v, int): return ["int", str(v)]
    if isinstance(v, float):
        if math.isnan(v): return ["float", "nan"]
        return ["float", str(struct.unpack("<q", struct.pack("<d", v))[0])]
    if isinstance(v, str): return ["str", v]
    if isinstance(v, list): return ["list", [canon(x) for x in v]]
    if isinstance(v, dict): return ["table", {k: canon(x) for k, x in v.items()}]
    return ["other", repr(v)]
with open(sys.argv[1], "rb") as f:
    print(json.dumps(canon(tomllib.load(f)), ensure_ascii=False))
)";

// Runs a script over the text; the script's output, or nothing when tomllib refused it.
std::optional<std::string> run_script(const char* script, const std::string& text) {
  TempDir dir;
  write_file(dir / "script.py", script);
  write_file(dir / "doc.toml", text);
  const std::string command =
      std::string(kPython) + " " + (dir / "script.py").string() + " " + (dir / "doc.toml").string();
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start " << kPython;
    return std::nullopt;
  }
  std::string output;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  if (pclose(pipe) != 0) {
    ADD_FAILURE() << "tomllib refused:\n" << text;
    return std::nullopt;
  }
  return output;
}

}  // namespace

nlohmann::ordered_json tomllib_read(const std::string& text) {
  const auto output = run_script(kReadScript, text);
  return output ? nlohmann::ordered_json::parse(*output) : nlohmann::ordered_json();
}

nlohmann::json tomllib_canonical(const std::string& text) {
  const auto output = run_script(kCanonicalScript, text);
  return output ? nlohmann::json::parse(*output) : nlohmann::json();
}

nlohmann::json canonical_toml_value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::boolean: return {"bool", value.get<bool>()};
    case Type::number_integer:
    case Type::number_unsigned: return {"int", value.dump()};
    case Type::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) return {"float", "nan"};
      return {"float", std::to_string(std::bit_cast<std::int64_t>(d))};
    }
    case Type::string: return {"str", value.get<std::string>()};
    case Type::array: {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& element : value) list.push_back(canonical_toml_value(element));
      return {"list", list};
    }
    case Type::object: {
      nlohmann::json table = nlohmann::json::object();
      for (auto it = value.begin(); it != value.end(); ++it) table[it.key()] = canonical_toml_value(it.value());
      return {"table", table};
    }
    default: return {"other", value.dump()};
  }
}

nlohmann::json expect_tomllib_agrees(const std::string& text) {
  auto view = tomllib_canonical(text);
  auto ours = codec::read_toml<nlohmann::json>(text);
  EXPECT_TRUE(ours) << (ours ? "" : ours.error().text);
  if (ours) EXPECT_EQ(view, canonical_toml_value(*ours)) << text;
  return view;
}

}  // namespace corvane::testing
