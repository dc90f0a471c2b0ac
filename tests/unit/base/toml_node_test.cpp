#include "core/base/toml_node.hpp"

#include <gtest/gtest.h>

#include "codec_test_records.hpp"

using codec_test::Snapshot;
namespace codec = corvane::codec;

// A module that parses with toml++ itself reads its sections through the same rules.
TEST(TomlNode, ReadsARecordFromAParsedNode) {
  const toml::table root = toml::parse("[desk.printer]\nname = \"p\"\ndpi = 300\n[desk.broken]\ndpi = -1\n");
  auto printer = codec::read_toml_node<Snapshot>(*root.at_path("desk.printer").node(), "desk.printer");
  ASSERT_TRUE(printer) << printer.error().text;
  EXPECT_EQ(*printer, (Snapshot{"p", std::nullopt, 300}));
  EXPECT_EQ(codec::read_toml_node<Snapshot>(*root.at_path("desk.broken").node(), "desk.broken").error().text,
            "invalid value: integer `-1`, expected u32 for key `desk.broken.dpi` at line 5 column 7");
}
