// Trimming by the Unicode White_Space property: what goes, what stays, and bytes that are not UTF-8.
#include <gtest/gtest.h>

#include <string_view>

#include "core/logging/utf8.hpp"

namespace corvane::logging::utf8 {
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
      {"\u3000\u00A0x\u2028\u3000", "x"},          // ideographic space, no-break space, line separator
      {"\u200Bx\u200B", "\u200Bx\u200B"},          // zero-width space is not white space
      {"\xFF x \xFF", "\xFF x \xFF"},              // an invalid byte is not white space
      {" \xE3\x80 ", "\xE3\x80"},                  // nor a cut-off U+3000
      {"中 文", "中 文"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvane::logging::utf8
