/*
 * Pins how WallTime values are written as and read from RFC 3339 text, including exact refusal
 * messages. Two readers are covered, one giving just the instant and one also keeping the written
 * offset, and they must refuse alike. Most cases are built around one base instant, so that
 * different spellings can be compared with the same value.
 */
#include "core/base/instant.hpp"

#include <gtest/gtest.h>

using namespace corvane;
using namespace std::chrono_literals;

namespace {
const WallTime kBase{1'714'552'200s};  // 2024-05-01T08:30:00Z
}

TEST(Instant, Formats) {
  // kZ writes no fraction or one of three, six or nine digits, whichever is the shortest that
  // loses nothing: 250 ms gives .250 and 1 ns gives .000000001. kZMillis has three digits
  // throughout and cuts instead of rounding, so 123456789 ns gives .123. One nanosecond before the
  // epoch must borrow from the previous second.
  const std::vector<std::tuple<WallTime, TimeForm, std::string>> cases = {
      {kBase, TimeForm::kZ, "2024-05-01T08:30:00Z"},
      {kBase + 250ms, TimeForm::kZ, "2024-05-01T08:30:00.250Z"},
      {kBase + 123456us, TimeForm::kZ, "2024-05-01T08:30:00.123456Z"},
      {kBase + 1ns, TimeForm::kZ, "2024-05-01T08:30:00.000000001Z"},
      {kBase, TimeForm::kZMillis, "2024-05-01T08:30:00.000Z"},
      {kBase + 123456789ns, TimeForm::kZMillis, "2024-05-01T08:30:00.123Z"},
      {kBase, TimeForm::kOffset, "2024-05-01T08:30:00+00:00"},
      {kBase + 5ms, TimeForm::kOffset, "2024-05-01T08:30:00.005+00:00"},
      {WallTime{-1ns}, TimeForm::kZ, "1969-12-31T23:59:59.999999999Z"},
      {WallTime{951'782'400s}, TimeForm::kZ, "2000-02-29T00:00:00Z"},
  };
  for (const auto& [time, form, text] : cases) EXPECT_EQ(format_rfc3339(time, form), text);
}

TEST(Instant, Parses) {
  // The offset is subtracted to reach UTC: 03:00 at -05:30 is 08:30. Digits after the ninth are
  // dropped, as a WallTime here counts whole nanoseconds.
  const std::vector<std::pair<std::string, WallTime>> cases = {
      {"2024-05-01T08:30:00Z", kBase},
      {"2024-05-01t08:30:00z", kBase},
      {"2024-05-01 08:30:00Z", kBase},
      {"2024-05-01T16:30:00+08:00", kBase},
      {"2024-05-01T03:00:00.25-05:30", kBase + 250ms},
      {"2024-05-01T08:30:00.1234567891234Z", kBase + 123456789ns},
      {"1969-12-31T23:59:59.999999999Z", WallTime{-1ns}},
  };
  for (const auto& [text, time] : cases) {
    auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().text;
    EXPECT_EQ(*parsed, time) << text;
  }
}

TEST(Instant, Refuses) {
  // The messages are compared in full, so their wording is part of the contract. A point needs at
  // least one digit after it, and an offset needs its colon. The year 2300 is a valid date but
  // lies past the range of 64-bit nanoseconds, which ends in 2262.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T08:30:00", "premature end of input"},
      {"2024-05-01T08:30:00.Z", "input contains invalid characters"},
      {"2024/05/01T08:30:00Z", "input contains invalid characters"},
      {"2024-05-01T08:30:00Zx", "trailing input"},
      {"2024-05-01T08:30:00+0800", "input contains invalid characters"},
      {"2024-13-01T08:30:00Z", "input is out of range"},
      {"2023-02-29T08:30:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T08:30:00+24:00", "input is out of range"},
      {"2300-01-01T00:00:00Z", "input is out of range"},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().text, error) << text;
  }
}

TEST(Instant, KeepsTheWrittenOffset) {
  // Offsets are signed minutes, the sign applying to both parts: -05:30 is -(5 * 60 + 30) = -330.
  // An offset of -00:00 reads as 0, just like Z.
  const std::vector<std::tuple<std::string, WallTime, int>> cases = {
      {"2024-05-01T08:30:00Z", kBase, 0},
      {"2024-05-01T16:30:00+08:00", kBase, 480},
      {"2024-05-01T03:00:00.25-05:30", kBase + 250ms, -330},
      {"2024-05-01T08:30:00-00:00", kBase, 0},
  };
  for (const auto& [text, time, offset] : cases) {
    auto parsed = parse_rfc3339_keeping_offset(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().text;
    EXPECT_EQ(*parsed, (WrittenInstant{time, offset})) << text;
  }
  // The same refusals as the plain reader.
  for (const std::string text : {"2024-05-01T08:30:00", "2024-05-01T08:30:00+0800", "2300-01-01T00:00:00Z"}) {
    auto parsed = parse_rfc3339_keeping_offset(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), parse_rfc3339(text).error()) << text;
  }
}

TEST(Instant, FormatsAtAnOffset) {
  // Offsets must stay below a full day either way: 1439 minutes is written, while 1440 and -1440
  // give no text.
  const std::vector<std::tuple<WallTime, int, std::optional<std::string>>> cases = {
      {kBase, 0, "2024-05-01T08:30:00+00:00"},
      {kBase, 480, "2024-05-01T16:30:00+08:00"},
      {kBase + 250ms, -330, "2024-05-01T03:00:00.250-05:30"},
      {kBase + 123456us, 60, "2024-05-01T09:30:00.123456+01:00"},
      // The local date moves across midnight and a month end.
      {WallTime{1'714'521'600s}, -1, "2024-04-30T23:59:00-00:01"},
      {WallTime{-1ns}, 23 * 60 + 59, "1970-01-01T23:58:59.999999999+23:59"},
      {kBase, 24 * 60, std::nullopt},
      {kBase, -24 * 60, std::nullopt},
  };
  for (const auto& [time, offset, text] : cases) EXPECT_EQ(format_rfc3339_at_offset(time, offset), text) << offset;
  // Near the ends of the clock the local reading is still written.
  EXPECT_EQ(format_rfc3339_at_offset(WallTime::max(), 23 * 60 + 59), "2262-04-12T23:46:16.854775807+23:59");
  // Adding the offset to WallTime::min() or max() would overflow its 64-bit count, so the local
  // reading has to be worked out in a wider or split form.
  EXPECT_EQ(format_rfc3339_at_offset(WallTime::min(), -(23 * 60 + 59)), "1677-09-20T00:13:43.145224192-23:59");
}
