// Charsets of reply bodies: the Content-Type parameter and the strict and lenient conversions.
#include "core/net/text_charset.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using corvane::net::BadBytes;
using corvane::net::content_type_charset;
using corvane::net::convert_to_utf8;

TEST(TextCharset, CharsetParameter) {
  const struct {
    std::string content_type;
    std::optional<std::string> charset;
  } cases[] = {
      {"application/json", std::nullopt},
      {"application/json; charset=GBK", "GBK"},
      {"text/plain;CHARSET=\"utf-8\"; format=flowed", "utf-8"},
      {"text/plain; format=flowed ; charset = latin1", "latin1"},
      {"text/plain; charset=gbk//IGNORE", std::nullopt},  // not a plain name: no iconv instructions
      {"text/plain; charset=", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_charset(c.content_type), c.charset) << c.content_type;
  EXPECT_TRUE(corvane::net::is_utf8_charset("UTF8"));
  EXPECT_FALSE(corvane::net::is_utf8_charset("utf-16"));
}

TEST(TextCharset, StrictConversionRefusesWhatTheLenientOneReplaces) {
  const std::string gbk = "\xC1\xBD\xBC\xFE";  // 两件
  EXPECT_EQ(convert_to_utf8(gbk, "GBK", BadBytes::fail), "两件");
  const std::string cut = gbk + "\xC1";  // a lead byte without its second byte
  EXPECT_EQ(convert_to_utf8(cut, "GBK", BadBytes::fail), std::nullopt);
  EXPECT_EQ(convert_to_utf8(cut, "GBK", BadBytes::replace), "两件\xEF\xBF\xBD");
  const std::string invalid = "\xFF\x30";  // 0xFF leads no GBK sequence
  EXPECT_EQ(convert_to_utf8(invalid, "GBK", BadBytes::fail), std::nullopt);
  EXPECT_EQ(convert_to_utf8(gbk, "no-such-charset", BadBytes::fail), std::nullopt);
  EXPECT_EQ(convert_to_utf8(gbk, "no-such-charset", BadBytes::replace), std::nullopt);
}

TEST(TextCharset, BodyTextFollowsTheDeclaredCharset) {
  const std::string gbk = "\xC1\xBD\xBC\xFE";  // 两件
  EXPECT_EQ(corvane::net::body_text_utf8("{\"a\":1}", ""), "{\"a\":1}");
  EXPECT_EQ(corvane::net::body_text_utf8("\xFF raw", "application/json; charset=UTF-8"),
            "\xFF raw");  // left to the parser
  EXPECT_EQ(corvane::net::body_text_utf8(gbk, "application/json; charset=GBK"), "两件");
  const auto bad = corvane::net::body_text_utf8(gbk + "\xC1", "text/plain; charset=GBK");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "the body is not valid text in the charset GBK");
  EXPECT_FALSE(corvane::net::body_text_utf8(gbk, "text/plain; charset=no-such-charset"));
}

}  // namespace
