/*
 * Pins the exact text that the `codec` writing functions produce, from single numbers and strings
 * up to whole records. Expected output is spelled out byte by byte, so a change in spacing, member
 * order or number format fails a test. `sample_mixed` supplies one filled record to the compact,
 * value and round-trip tests. The round trips pass written output back through the readers and
 * compare the records.
 */
#include "core/base/json_writer.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec_test_records.hpp"
#include "core/base/instant.hpp"

using namespace codec_test;
using namespace std::chrono_literals;

TEST(JsonWriter, DoubleText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::string>> cases = {
      {0.1, "0.1"},
      {100.0, "100.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {0.00123, "0.00123"},
      {1e-5, "0.00001"},
      {1e15, "1000000000000000.0"},
      {123.5, "123.5"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-42.25, "-42.25"},
      {nan, "null"},
      {inf, "null"},
      {-inf, "null"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {static_cast<double>(4.1f), "4.099999904632568"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(codec::format_f64(value), text) << text;
}

TEST(JsonWriter, FloatText) {
  // The switch points differ from those of doubles: 1e-6 stays plain here and 1e13 already takes
  // an exponent.
  const std::vector<std::pair<float, std::string>> cases = {
      {4.1f, "4.1"},    {2.3f, "2.3"},       {4.0f, "4.0"},   {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"}, {1e-6f, "0.000001"}, {1e-7f, "1e-7"}, {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(codec::format_f32(value), text) << text;
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  codec::append_json_string(out, "a\tb\x01/\xE4\xB8\xAD\"\\\b\f\n\r\x1F\x7F");
  EXPECT_EQ(out, "\"a\\tb\\u0001/\xE4\xB8\xAD\\\"\\\\\\b\\f\\n\\r\\u001f\x7F\"");
  // Bytes that are not UTF-8 pass through; writing never fails.
  out.clear();
  // The reader refuses this byte inside a string, so text written from such input cannot be read
  // back.
  codec::append_json_string(out, "\xFF");
  EXPECT_EQ(out, "\"\xFF\"");
}

TEST(JsonWriter, ValueTexts) {
  // nlohmann's default object type sorts its keys, so `a` is written first although the input
  // starts with `b`. Empty lists and objects stay on one line when indented.
  const auto value = nlohmann::json::parse(R"({"b":[1,-2,2.5,{}],"a":{"z":[],"y":null},"c":"x"})");
  EXPECT_EQ(codec::json_text(value), R"({"a":{"y":null,"z":[]},"b":[1,-2,2.5,{}],"c":"x"})");
  EXPECT_EQ(codec::json_text_indented(value),
            "{\n"
            "  \"a\": {\n"
            "    \"y\": null,\n"
            "    \"z\": []\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    -2,\n"
            "    2.5,\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": \"x\"\n"
            "}");
  EXPECT_EQ(codec::json_text(nlohmann::json(std::numeric_limits<double>::quiet_NaN())), "null");
  EXPECT_EQ(codec::json_text(nlohmann::json::object()), "{}");
}

namespace {

Mixed sample_mixed() {
  Mixed mixed;
  mixed.text = "t\x01";
  mixed.flag = true;
  mixed.color = Color::kGreen;
  // 1714552200 seconds after the epoch is 2024-05-01T08:30:00Z, given in nanoseconds; the extra
  // 250ms makes the fraction visible in the output.
  mixed.at = corvane::WallTime{1'714'552'200'000'000'000ns + 250ms};
  mixed.at_offset = corvane::WallTime{1'714'552'200'000'000'000ns};
  mixed.extra = nlohmann::json::parse(R"({"k":[1,{}]})");
  mixed.printers = {{"p", std::nullopt, 203}};
  mixed.triple = {1, 0.5, -2};
  mixed.counts = {{"b", 2}, {"a", 1}};
  mixed.holes = {3, std::nullopt};
  mixed.memo = "not written";
  return mixed;
}

}  // namespace

TEST(JsonWriter, RecordCompactText) {
  // Members follow the record's own order, not the alphabet. `at_millis` is unset and left out,
  // `memo` does not appear, and `counts` is sorted by its map. Whole numbers in `triple` gain
  // `.0`.
  EXPECT_EQ(
      codec::write_json(sample_mixed()),
      R"({"text":"t\u0001","flag":true,"color":"green","mode":"web","at":"2024-05-01T08:30:00.250Z",)"
      R"("at_offset":"2024-05-01T08:30:00+00:00","extra":{"k":[1,{}]},"printers":[{"name":"p","model":null,"dpi":203}],)"
      R"("triple":[1.0,0.5,-2.0],"counts":{"a":1,"b":2},"holes":[3,null]})");

  // The time forms differ at a whole second: `at` drops the fraction, while `at_millis` writes
  // `.000`.
  Mixed empty;
  empty.at_millis = corvane::WallTime{1'714'552'200'000'000'000ns};
  // kOmitEmpty leaves out the empty list; an absent optional without kOmitAbsent is null.
  EXPECT_EQ(
      codec::write_json(empty),
      R"({"text":"","flag":false,"color":"red","mode":"web","at":"1970-01-01T00:00:00Z",)"
      R"("at_millis":"2024-05-01T08:30:00.000Z","at_offset":null,"extra":null,"triple":[0.0,0.0,0.0],"counts":{},"holes":[]})");
}

TEST(JsonWriter, RecordIndentedText) {
  Snapshot snapshot{"p", "m", 300};
  EXPECT_EQ(codec::write_json_indented(snapshot),
            "{\n"
            "  \"name\": \"p\",\n"
            "  \"model\": \"m\",\n"
            "  \"dpi\": 300\n"
            "}");
  Mixed mixed;
  mixed.printers = {snapshot};
  mixed.extra = nlohmann::json::parse(R"({"k":[]})");
  EXPECT_EQ(codec::write_json_indented(mixed),
            "{\n"
            "  \"text\": \"\",\n"
            "  \"flag\": false,\n"
            "  \"color\": \"red\",\n"
            "  \"mode\": \"web\",\n"
            "  \"at\": \"1970-01-01T00:00:00Z\",\n"
            "  \"at_offset\": null,\n"
            "  \"extra\": {\n"
            "    \"k\": []\n"
            "  },\n"
            "  \"printers\": [\n"
            "    {\n"
            "      \"name\": \"p\",\n"
            "      \"model\": \"m\",\n"
            "      \"dpi\": 300\n"
            "    }\n"
            "  ],\n"
            "  \"triple\": [\n"
            "    0.0,\n"
            "    0.0,\n"
            "    0.0\n"
            "  ],\n"
            "  \"counts\": {},\n"
            "  \"holes\": []\n"
            "}");
}

TEST(JsonWriter, RecordValueIsOrderedByName) {
  // Going through a JSON value loses the record's order: names come out sorted, in the nested
  // printer too, where `dpi` now precedes `name`.
  const nlohmann::json value = codec::to_json_value(sample_mixed());
  EXPECT_EQ(codec::json_text(value),
            R"({"at":"2024-05-01T08:30:00.250Z","at_offset":"2024-05-01T08:30:00+00:00","color":"green",)"
            R"("counts":{"a":1,"b":2},"extra":{"k":[1,{}]},"flag":true,"holes":[3,null],"mode":"web",)"
            R"("printers":[{"dpi":203,"model":null,"name":"p"}],"text":"t\u0001","triple":[1.0,0.5,-2.0]})");
}

TEST(JsonWriter, RoundTrips) {
  const Mixed mixed = sample_mixed();
  auto again = codec::read_json<Mixed>(codec::write_json(mixed));
  ASSERT_TRUE(again) << again.error().text;
  Mixed expected = mixed;
  // `memo` is not written, so a record that has been read back holds "kept" in its place.
  expected.memo = "kept";
  EXPECT_EQ(*again, expected);
  auto from_value = codec::from_json_value<Mixed>(codec::to_json_value(mixed));
  ASSERT_TRUE(from_value) << from_value.error().text;
  EXPECT_EQ(*from_value, expected);
  auto from_indented = codec::read_json<Mixed>(codec::write_json_indented(mixed));
  ASSERT_TRUE(from_indented) << from_indented.error().text;
  EXPECT_EQ(*from_indented, expected);
}

TEST(JsonWriter, SecretsNeverLeave) {
  const corvane::SecretText secret("pw");
  EXPECT_EQ(codec::write_json(secret), "null");
  EXPECT_TRUE(codec::to_json_value(secret).is_null());
  // The secret's place in the list is kept as null, so the number of elements survives.
  EXPECT_EQ(codec::write_json(std::vector<corvane::SecretText>{corvane::SecretText::unopened("sealed")}), "[null]");
  // Reading works in one direction only: a plain string fills the secret, but writing that secret
  // gives null again.
  auto read = codec::read_json<corvane::SecretText>("\"pw\"");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->plain(), "pw");
}
