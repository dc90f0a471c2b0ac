#include "core/config/paper_size.hpp"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/json_writer.hpp"
#include "core/base/toml_codec.hpp"

using corvane::config::PaperSize;
namespace codec = corvane::codec;

TEST(PaperSize, TextAndValueForms) {
  struct Case {
    PaperSize paper;
    std::string text;
    std::string value;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {{2.3f, 4.0f, "manual"},
       R"({"w_in":2.3,"h_in":4.0,"source":"manual"})",
       R"({"h_in":4.0,"source":"manual","w_in":2.299999952316284})"},
      {{4.0f, 6.0f, "manual"},
       R"({"w_in":4.0,"h_in":6.0,"source":"manual"})",
       R"({"h_in":6.0,"source":"manual","w_in":4.0})"},
      {{4.1f, 6.0f, "driver"},
       R"({"w_in":4.1,"h_in":6.0,"source":"driver"})",
       R"({"h_in":6.0,"source":"driver","w_in":4.099999904632568})"},
      {{inf, nan, "manual"},
       R"({"w_in":null,"h_in":null,"source":"manual"})",
       R"({"h_in":null,"source":"manual","w_in":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(corvane::config::paper_size_json_text_for_tests(c.paper), c.text);
    EXPECT_EQ(codec::json_text(corvane::config::paper_size_json_value_for_tests(c.paper)), c.value);
  }
}

TEST(PaperSize, TomlForm) {
  auto paper = codec::read_toml<PaperSize>("w_in = 4\nh_in = 6\n");
  ASSERT_TRUE(paper) << paper.error().text;
  EXPECT_EQ(*paper, (PaperSize{4.0f, 6.0f, "manual"}));
  EXPECT_EQ(*codec::write_toml(*paper), "w_in = 4.0\nh_in = 6.0\nsource = \"manual\"\n");
  EXPECT_EQ(*codec::write_toml(PaperSize{4.1f, 8.5f, "manual"}),
            "w_in = 4.099999904632568\nh_in = 8.5\nsource = \"manual\"\n");
  EXPECT_EQ(codec::read_toml<PaperSize>("w_in = 4\n").error().text, "missing field `h_in` at line 1 column 1");
  // 4.099999904632568 reads back as the same single-precision value.
  EXPECT_EQ(codec::read_toml<PaperSize>("w_in = 4.099999904632568\nh_in = 1\n")->w_in, 4.1f);
  EXPECT_EQ(codec::read_json<std::vector<PaperSize>>("[[4]]").error().text,
            "invalid length 1, expected struct PaperSize with 3 elements at line 1 column 4");
}
