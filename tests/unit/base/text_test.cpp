// The shared text rules: trimming by the Unicode White_Space property and by the ASCII set, ASCII case,
// words, numbers and UTF-8 repair, with bytes that are not UTF-8.
#include "core/base/text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::text {
namespace {

TEST(Utf8Trim, WhiteSpaceGoesFromBothEndsOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\u3000\u00A0x\u2028\u3000", "x"},  // ideographic space, no-break space, line separator
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not white space
      {"\xFF x \xFF", "\xFF x \xFF"},      // an invalid byte is not white space
      {" \xE3\x80 ", "\xE3\x80"},          // nor a cut-off U+3000
      {"中 文", "中 文"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white(c.in), c.out) << c.in;
}

TEST(TextTrim, BlankAsciiAndJsonTrimKeepTheirOwnSets) {
  struct Case {
    std::string_view in;
    bool blank;
    std::string_view ascii_trimmed;
    std::string_view json_trimmed;
  };
  const Case cases[] = {
      {"", true, "", ""},
      {" \t\n\r", true, "", ""},
      {" \t\n\v\f\r", true, "", "\v\f"},
      {"\u3000", true, "\u3000", "\u3000"},  // Unicode white space, not ASCII space
      {"\u00A0 a \u00A0", false, "\u00A0 a \u00A0", "\u00A0 a \u00A0"},
      {"\v a\tb \f", false, "a\tb", "\v a\tb \f"},
      {"\r\n{\"a\":1}\n", false, "{\"a\":1}", "{\"a\":1}"},
      {"\xFF", false, "\xFF", "\xFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_blank(c.in), c.blank) << c.in;
    EXPECT_EQ(trim_ascii_space(c.in), c.ascii_trimmed) << c.in;
    EXPECT_EQ(trim_json_space(c.in), c.json_trimmed) << c.in;
  }
}

TEST(TextCase, AsciiCaseTouchesOnlyLatinLetters) {
  EXPECT_EQ(ascii_lower("AbZ-\xC3\x84@[`{"), "abz-\xC3\x84@[`{");  // "Ä" and the bytes around A-Z stay
  EXPECT_EQ(ascii_upper("abz-\xC3\xA4@[`{"), "ABZ-\xC3\xA4@[`{");
  EXPECT_TRUE(ascii_iequal("Content-Type", "content-TYPE"));
  EXPECT_FALSE(ascii_iequal("utf-8", "utf8"));
  EXPECT_FALSE(ascii_iequal("\xC3\x84", "\xC3\xA4"));
  EXPECT_EQ(to_lower("ÄÖ ABC \xFF"), "äö abc \xFF");
}

TEST(TextWords, SplitAtUnicodeWhiteSpaceOnly) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(words(""), Words{});
  EXPECT_EQ(words("  a\u3000b\u00A0\u00A0c  "), (Words{"a", "b", "c"}));
  EXPECT_EQ(words("x\xE2\x80 y"), (Words{"x\xE2\x80", "y"}));  // a cut-off U+2000 is not a break
  EXPECT_EQ(lines("a\r\nb\n\nc\r"), (Words{"a", "b", "", "c\r"}));
}

TEST(TextNumbers, StrictUnsignedDecimal) {
  EXPECT_EQ(parse_u64("+42"), 42u);
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  for (std::string_view bad : {"", "+", "-1", "1 ", "18446744073709551616", "0x10"}) {
    EXPECT_EQ(parse_u64(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(version_number_groups("v1.20-rc3 99999999999999999999"), (std::vector<std::uint64_t>{1, 20, 3, 0}));
}

TEST(TextUtf8, RepairReplacesEachMaximalInvalidSubpart) {
  EXPECT_TRUE(is_valid_utf8("中文 ok"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_EQ(to_valid_utf8("a\xE2\x80"
                          "b\xFF\xFE"
                          "c"),
            "a\uFFFDb\uFFFD\uFFFDc");
  EXPECT_EQ(first_chars("中文字", 2), "中文");
  std::string out;
  append_utf8(out, 0xD800);
  EXPECT_EQ(out, "\uFFFD");
}

TEST(TextUtf8, AByteLimitCutsBeforeTheCharacterItWouldSplit) {
  const struct {
    std::string_view text;
    std::size_t max;
    std::string_view kept;
  } cases[] = {
      {"中文字", 9, "中文字"}, {"中文字", 8, "中文"}, {"中文字", 6, "中文"}, {"中文字", 2, ""},
      {"ab中", 3, "ab"},       {"ab", 5, "ab"},       {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(first_bytes(c.text, c.max), c.kept) << c.text << " " << c.max;
}

}  // namespace
}  // namespace corvane::text
