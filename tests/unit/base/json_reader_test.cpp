/*
 * Pins the exact error texts, positions and decoded values of the JSON reading functions in
 * `codec`, using the test records of `codec_test`. Most tests pass a table of inputs and expected
 * texts to `check_cases`, which runs `outcome<T>` for the record type under test and compares "ok"
 * or the error text. Tests that look at decoded fields call `read_json`, `parse_json` or
 * `from_json_value` directly and assert success before they touch the value. The tests share no
 * mutable state, so their order does not matter. A changed word or column in the reader shows up
 * here as a failed comparison.
 */
#include "core/base/json_reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec_test_records.hpp"
#include "core/base/instant.hpp"

using namespace codec_test;
using corvane::Result;

namespace {

// Folds a read into one string, so that success and failure fit the same table column. `T` is
// named by the caller, which lets `outcome<Event>` convert to the plain function pointer that
// `check_cases` takes. No `ErrorValues` is passed, and the default is the form that quotes the bad
// value.
template <class T>
std::string outcome(std::string_view text) {
  auto result = codec::read_json<T>(text);
  return result ? "ok" : result.error().text;
}

struct Case {
  std::string input;
  std::string expected;  // "ok" or the error text
};

// Whether `text` reads as a T; the error text otherwise.
template <class T>
bool read_as(std::string_view text, codec::ErrorValues values, std::string& error) {
  auto result = codec::read_json<T>(text, values);
  // On success `error` keeps whatever the caller had in it, so it means something only after a
  // false return.
  if (!result) error = result.error().text;
  return result.has_value();
}

void check_cases(const std::vector<Case>& cases, std::string (*read)(std::string_view)) {
  // EXPECT rather than ASSERT lets the rest of the table run after a mismatch. The rows have no
  // names, so the printed input is what identifies the failing one.
  for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expected) << "input: " << c.input;
}

}  // namespace

// A column names the byte at which the reader gave up: the closing bracket when something is
// missing, the last byte of a scalar of the wrong type, the closing quote of a repeated key. In
// `{"seq":1,"seq":2}` that quote is byte 14, so the repeat is refused before its value is read.
TEST(JsonReader, RecordShapeErrors) {
  // List positions count from zero. `[1,"a","b","c"]` fills 0 to 3, position 4 may be left out,
  // and position 5 has no default, hence "invalid length 5" for four elements. The row ending in
  // `null,"t"` supplies both and passes. The object form stops at the same field but names it,
  // `occurred_at`.
  check_cases(
      {
          {"{}", "missing field `seq` at line 1 column 2"},
          {"{\"seq\":1,\"seq\":2}", "duplicate field `seq` at line 1 column 14"},
          // The number names the first position without a default, not the count given.
          {R"([1,"a","b","c"])", "invalid length 5, expected struct Event with 14 elements at line 1 column 15"},
          {R"([1,"a","b","c",null,"t"])", "ok"},
          {R"({"seq":1,"level":"a","step":"b","message":"c"})", "missing field `occurred_at` at line 1 column 46"},
          {R"({"seq":1,"level":"a","step":"b","message":"c","occurred_at":"t","printer":[]})",
           "invalid length 0, expected struct Snapshot with 3 elements at line 1 column 76"},
          {"\"x\"", "invalid type: string \"x\", expected struct Event at line 1 column 3"},
          {"7", "invalid type: integer `7`, expected struct Event at line 1 column 1"},
      },
      outcome<Event>);
  // A one-element list is enough here because `model` and `dpi` have defaults; a fourth element is
  // refused where it starts, at byte 15. A list or map in the wrong place is reported one byte
  // before its bracket: in `{"name":["x"]}` the bracket is byte 9 and the error says 8. Names are
  // case-sensitive, so `Name` is skipped as unknown and `name` is then missing. At end of input
  // the column is the number of bytes read on that line, 0 for empty text and 3 for three spaces.
  check_cases(
      {
          {"[]", "invalid length 0, expected struct Snapshot with 3 elements at line 1 column 2"},
          {"[\"x\"]", "ok"},
          {"[\"x\",null,300]", "ok"},
          {"[\"x\",null,300,4]", "trailing characters at line 1 column 15"},
          {"[\"x\",null,300,]", "trailing comma at line 1 column 15"},
          {"{\"name\":\"x\"} x", "trailing characters at line 1 column 14"},
          {"  {\"name\":\"x\"} \t\r\n ", "ok"},
          {"\xEF\xBB\xBF{\"name\":\"x\"}", "expected value at line 1 column 1"},
          {"", "EOF while parsing a value at line 1 column 0"},
          {"   ", "EOF while parsing a value at line 1 column 3"},
          {"x", "expected value at line 1 column 1"},
          {"null", "invalid type: null, expected struct Snapshot at line 1 column 4"},
          // Unknown members are skipped but must be well-formed.
          {R"({"name":"x","other":{"a":[1,2.5e3,"s\n",true,null]}})", "ok"},
          {R"({"name":"x","other":tru})", "expected ident at line 1 column 24"},
          {R"({"name":"x","other":[1 2]})", "expected `,` or `]` at line 1 column 24"},
          {R"({"name":"x","other":01})", "invalid number at line 1 column 22"},
          {R"({"name":"x","other":"\q"})", "invalid escape at line 1 column 23"},
          {R"({"Name":"x"})", "missing field `name` at line 1 column 12"},
          {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
          // An explicit null is refused for a non-optional field even when it has a default.
          {R"({"name":"x","dpi":null})", "invalid type: null, expected u32 at line 1 column 22"},
          {R"({"name":"x","model":nul})", "expected ident at line 1 column 24"},
          {R"({"name":"x")", "EOF while parsing an object at line 1 column 11"},
          {R"({"name":"x",})", "trailing comma at line 1 column 13"},
          {R"({"name" "x"})", "expected `:` at line 1 column 9"},
          {R"({"name")", "EOF while parsing an object at line 1 column 7"},
          {R"({1:2})", "key must be a string at line 1 column 2"},
          {R"({,"name":"x"})", "key must be a string at line 1 column 2"},
          {R"({"name":"x" "dpi":1})", "expected `,` or `}` at line 1 column 13"},
          {R"(["x",null 1])", "expected `,` or `]` at line 1 column 11"},
          {"[\"x\"", "EOF while parsing a list at line 1 column 4"},
          {"{\n  \"name\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 11"},
          // Columns count bytes: each Chinese character is three.
          {"{\"model\":\"\xE4\xB8\xAD\xE6\x96\x87\",\"name\":1}",
           "invalid type: integer `1`, expected a string at line 1 column 26"},
          {R"({"name":["x"]})", "invalid type: sequence, expected a string at line 1 column 8"},
          {R"({"name":"x","dpi":{}})", "invalid type: map, expected u32 at line 1 column 18"},
      },
      outcome<Snapshot>);
}

// A literal is first sorted into integer or floating point, and the field's range is checked after
// that. A fraction, an exponent, `-0` or a size beyond 64 bits makes it floating point, which an
// integer field refuses by type even when the number is whole, as `1e2` is. An integer that fits
// 64 bits but not the field is refused by value.
TEST(JsonReader, Numbers) {
  // The rows come in pairs around a limit: 18446744073709551615 is 2^64-1 and fits `u64`, one more
  // turns into floating point; -9223372036854775808 is -2^63 and fits `i64`, one less does not.
  // Too large and too small are treated differently: `1e400` is an error and `1e-400` is accepted,
  // and for `f32` likewise `-3.5e38` fails and `1e-50` passes. A malformed literal is reported at
  // the byte that breaks it, so `01` fails at its second digit, byte 9.
  check_cases(
      {
          {R"({"u64":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 10"},
          {R"({"u64":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
          {R"({"u64":18446744073709551616})",
           "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 27"},
          {R"({"u64":18446744073709551615})", "ok"},
          {R"({"u64":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 9"},
          {R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
          {R"({"u16":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 12"},
          {R"({"size":-5})", "invalid value: integer `-5`, expected usize at line 1 column 10"},
          {R"({"i32":3000000000})", "invalid value: integer `3000000000`, expected i32 at line 1 column 17"},
          {R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 18"},
          {R"({"i64":-9223372036854775808})", "ok"},
          {R"({"i64":-9223372036854775809})",
           "invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 27"},
          {R"({"u32":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 10"},
          {R"({"u32":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 10"},
          {R"({"u32":true})", "invalid type: boolean `true`, expected u32 at line 1 column 11"},
          {R"({"u32":01})", "invalid number at line 1 column 9"},
          {R"({"u32":1.})", "invalid number at line 1 column 10"},
          {R"({"u32":1.)", "EOF while parsing a value at line 1 column 9"},
          {R"({"u32":-})", "invalid number at line 1 column 9"},
          {R"({"u32":1e})", "invalid number at line 1 column 10"},
          {R"({"u32":+1})", "expected value at line 1 column 8"},
          {R"({"f64":1e400})", "number out of range at line 1 column 12"},
          {R"({"f64":-1e400})", "number out of range at line 1 column 13"},
          {R"({"f64":1e-400})", "ok"},
          {R"({"f64":12,"f32":-3})", "ok"},
          // Past float's range a number would read as infinity, which no JSON text can write back.
          {R"({"f32":7203685477e0158})",
           "invalid value: floating point `7.203685477e+167`, expected f32 at line 1 column 22"},
          {R"({"f32":-3.5e38})", "invalid value: floating point `-3.5e+38`, expected f32 at line 1 column 14"},
          {R"({"f32":3.4028235e38})", "ok"},
          {R"({"f32":1e-50})", "ok"},
          {R"({"f64":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 10"},
      },
      outcome<Numbers>);
}

TEST(JsonReader, NumberValuesAreExact) {
  // The integers sit at the edge of their types, apart from `size`. 2^64-1 has no exact double, so
  // a reader that went through floating point would change it, which the "ok" rows of the table
  // above could not reveal.
  auto numbers =
      codec::read_json<Numbers>(R"({"u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615,"size":7,)"
                                R"("i32":-2147483648,"i64":-9223372036854775808,"f32":4.1,"f64":0.1e1})");
  ASSERT_TRUE(numbers) << numbers.error().text;
  EXPECT_EQ(numbers->u8, 255);
  EXPECT_EQ(numbers->u16, 65535);
  EXPECT_EQ(numbers->u32, 4294967295u);
  EXPECT_EQ(numbers->u64, 18446744073709551615ull);
  EXPECT_EQ(numbers->i32, INT32_MIN);
  EXPECT_EQ(numbers->i64, INT64_MIN);
  // The field must hold the float nearest to 4.1. Comparing with the double 4.1 would fail,
  // because that float widens to about 4.0999999.
  EXPECT_EQ(numbers->f32, 4.1f);
  EXPECT_EQ(numbers->f64, 1.0);
}

TEST(JsonReader, Strings) {
  check_cases(
      {
          {R"({"name":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
          {R"({"name":"\ud800\n"})", "unexpected end of hex escape at line 1 column 17"},
          {R"({"name":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
          {R"({"name":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
          {R"({"name":"\ud800)", "EOF while parsing a string at line 1 column 15"},
          {R"({"name":"\x"})", "invalid escape at line 1 column 11"},
          {R"({"name":"\u12G4"})", "invalid escape at line 1 column 15"},
          {R"({"name":"\u12"})", "invalid escape at line 1 column 15"},
          {R"({"name":"\u12)", "EOF while parsing a string at line 1 column 13"},
          {"{\"name\":\"a\x01"
           "b\"}",
           "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
          {R"({"name":"abc)", "EOF while parsing a string at line 1 column 12"},
          {R"({"name":"abc\)", "EOF while parsing a string at line 1 column 13"},
          {"{\"name\":\"\xFF\"}", "invalid unicode code point at line 1 column 11"},
          {"{\"name\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 13"},
          {"{\"name\":\"x\",\"\xC3\""
           ":1}",
           "invalid unicode code point at line 1 column 15"},
      },
      outcome<Snapshot>);

  auto decoded = codec::read_json<Snapshot>(R"({"name":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000"})");
  ASSERT_TRUE(decoded) << decoded.error().text;
  std::string expected("\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  expected += '\0';
  EXPECT_EQ(decoded->name, expected);
}

// The limit of 127 levels holds where a JSON value is built, and the error stands at the bracket
// that would open level 128.
TEST(JsonReader, NestingLimit) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(codec::parse_json(nested(127)));
  auto too_deep = codec::parse_json(nested(128));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().text, "recursion limit exceeded at line 1 column 128");

  // The record counts as the first level.
  const auto in_record = [&](int depth) { return "{\"extra\":" + nested(depth) + "}"; };
  // The record plus 126 lists makes 127 levels and passes. One more list fails at byte 136: nine
  // bytes of `{"extra":` and then the 127th bracket.
  EXPECT_EQ(outcome<Mixed>(in_record(126)), "ok");
  EXPECT_EQ(outcome<Mixed>(in_record(127)), "recursion limit exceeded at line 1 column 136");

  // Unknown members are skipped without the limit and without recursion.
  const std::string deep = "{\"name\":\"x\",\"deep\":" + nested(100000) + "}";
  EXPECT_EQ(outcome<Snapshot>(deep), "ok");
  // Nested objects put a key and a colon before each inner level, so the skipper has to keep track
  // of more than matching brackets. The lambda builds the text in place, with `1` as the innermost
  // value.
  const std::string deep_objects = "{\"name\":\"x\",\"deep\":" + [] {
    std::string text;
    for (int i = 0; i < 50000; ++i) text += "{\"a\":";
    text += "1";
    text += std::string(50000, '}');
    return text;
  }() + "}";
  EXPECT_EQ(outcome<Snapshot>(deep_objects), "ok");
  // Skipping still notices an unfinished value. The prefix is 19 bytes long, so the input ends at
  // byte 19 + 100000 = 100019, inside a list.
  EXPECT_EQ(outcome<Snapshot>("{\"name\":\"x\",\"deep\":" + std::string(100000, '[')),
            "EOF while parsing a list at line 1 column 100019");
}

TEST(JsonReader, KindsAndPresence) {
  // One document gathers the accepted forms whose results are not obvious: a second name for a
  // field, records given as lists, repeated keys, an explicit null and a list that is too long.
  auto mixed = codec::read_json<Mixed>(R"({
    "text": "t", "flag": true, "color": "blue", "mode": "standalone",
    "at": "2024-05-01T10:30:00.5+02:00", "at_millis": null,
    "extra": {"b": 1, "a": [true, null], "a": "last"},
    "printer_list": [{"name": "p"}, ["q", "m", 300]],
    "triple": [1, 2.5, -3, 99],
    "counts": {"x": 1, "y": 2, "x": 3},
    "holes": [1, null, -2],
    "memo": "from outside"
  })");
  ASSERT_TRUE(mixed) << mixed.error().text;
  EXPECT_EQ(mixed->color, Color::kBlue);
  EXPECT_EQ(mixed->mode, Mode::kStandalone);
  // The offset is applied and then dropped: 10:30 at +02:00 is 08:30 UTC, and `.5` comes back as
  // `.500`.
  EXPECT_EQ(corvane::format_rfc3339(mixed->at), "2024-05-01T08:30:00.500Z");
  EXPECT_FALSE(mixed->at_millis);
  // `extra` holds `a` twice, and the later value replaces the list that came first.
  EXPECT_EQ(mixed->extra, nlohmann::json::parse(R"({"a":"last","b":1})"));
  // The input says `printer_list`, which fills `printers`. The first element gives just a name and
  // gets no model and a `dpi` of 203; the second is a record in list form.
  EXPECT_EQ(mixed->printers, (std::vector<Snapshot>{{"p", std::nullopt, 203}, {"q", "m", 300}}));
  // A fixed-size array keeps its first three elements and drops the 99, whereas a list that is too
  // short is an error.
  EXPECT_EQ(mixed->triple, (std::array<double, 3>{1, 2.5, -3}));
  // A repeated key in a map is no error, unlike a repeated record field: the last value wins, so
  // `x` is 3.
  EXPECT_EQ(mixed->counts, (std::map<std::string, std::uint32_t>{{"x", 3}, {"y", 2}}));
  EXPECT_EQ(mixed->holes, (std::vector<std::optional<std::int32_t>>{1, std::nullopt, -2}));
  // The member `memo` in the input does not reach the field, which ends up as "kept" and not as
  // "from outside".
  EXPECT_EQ(mixed->memo, "kept");

  // `Mixed` has no required member, so a row carries just the one under test. Two variants are
  // joined by "or", three are listed after "one of". Both names of a field count as one:
  // `printer_list` after `printers` is a duplicate, reported under the name `printers` at byte 29,
  // the closing quote of the second key. Leaving `printers` out is accepted, but giving it as null
  // is not.
  check_cases(
      {
          {R"({"color":"purple"})",
           "unknown variant `purple`, expected one of `red`, `green`, `blue` at line 1 column 17"},
          {R"({"mode":"Web"})", "unknown variant `Web`, expected `web` or `standalone` at line 1 column 13"},
          {R"({"mode":1})", "invalid type: integer `1`, expected enum Mode at line 1 column 9"},
          {R"({"mode":{"web":null}})", "invalid type: map, expected enum Mode at line 1 column 8"},
          {R"({"at":"2024-05-01"})", "premature end of input at line 1 column 18"},
          {R"({"at":"2024-13-01T00:00:00Z"})", "input is out of range at line 1 column 28"},
          {R"({"at":5})", "invalid type: integer `5`, expected a formatted date and time string at line 1 column 7"},
          {R"({"triple":[1,2]})", "invalid length 2, expected an array of length 3 at line 1 column 15"},
          {R"({"triple":[1,"2",3]})", "invalid type: string \"2\", expected f64 at line 1 column 16"},
          {R"({"printers":null})", "invalid type: null, expected a sequence at line 1 column 16"},
          {R"({"printers":[],"printer_list":[]})", "duplicate field `printers` at line 1 column 29"},
          {R"({"counts":[]})", "invalid type: sequence, expected a map at line 1 column 10"},
          {R"({"counts":{"a":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 17"},
          {R"({"holes":[1,"x"]})", "invalid type: string \"x\", expected i32 at line 1 column 15"},
          {R"({"flag":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 14"},
          {R"({"flag":fals})", "expected ident at line 1 column 13"},
          {R"({"extra":[1,]})", "trailing comma at line 1 column 13"},
          {R"({"extra":{"a":1,}})", "trailing comma at line 1 column 17"},
          {R"({"extra":{"a"}})", "expected `:` at line 1 column 14"},
      },
      outcome<Mixed>);
}

// Text from outside (a request) is read with errors that name the bad value's kind and keep the
// position, but quote nothing of it: a password sent in the wrong place never reaches a log line.
TEST(JsonReader, KindOnlyErrorsQuoteNoValue) {
  // The number rows reuse the digits of the marker, so a search for those digits covers strings
  // and integers alike. The float row needs its own search text because of the decimal point.
  constexpr std::string_view kMarker = "s3cr3t-8675309";
  // The rows read different record types. Instances of `read_as<T>` share one signature, so a
  // plain function pointer can select the type for each row.
  const struct {
    const char* name;
    std::string input;
    std::string expected;  // without the position, which is the quoted form's
    bool (*read)(std::string_view, codec::ErrorValues, std::string&);
  } cases[] = {
      {"a string where a number is expected", R"({"triple":[1,"s3cr3t-8675309",3]})",
       "invalid type: string, expected f64", read_as<Mixed>},
      {"a string where a boolean is expected", R"({"flag":"s3cr3t-8675309"})",
       "invalid type: string, expected a boolean", read_as<Mixed>},
      {"a string where a record is expected", R"("s3cr3t-8675309")", "invalid type: string, expected struct Mixed",
       read_as<Mixed>},
      {"an integer where a string is expected", R"({"text":8675309})", "invalid type: integer, expected a string",
       read_as<Mixed>},
      {"a negative integer where a string is expected", R"({"text":-8675309})",
       "invalid type: integer, expected a string", read_as<Mixed>},
      {"a float where a string is expected", R"({"text":8675.309})", "invalid type: floating point, expected a string",
       read_as<Mixed>},
      {"a float where an integer is expected", R"({"u32":8675.309})", "invalid type: floating point, expected u32",
       read_as<Numbers>},
      {"an unknown variant", R"({"color":"s3cr3t-8675309"})", "unknown variant, expected one of `red`, `green`, `blue`",
       read_as<Mixed>},
      {"an over-long integer", R"({"u8":8675309})", "invalid value: integer, expected u8", read_as<Numbers>},
      {"a negative integer for an unsigned one", R"({"counts":{"a":-8675309}})", "invalid value: integer, expected u32",
       read_as<Mixed>},
      {"an integer beyond 64 bits", R"({"i64":86753098675309867530986753098675309})",
       "invalid type: floating point, expected i64", read_as<Numbers>},
      {"a time that is no time", R"({"at":"s3cr3t-8675309"})", "input contains invalid characters", read_as<Mixed>},
      {"a truncated string", R"({"text":"s3cr3t-8675309)", "EOF while parsing a string", read_as<Mixed>},
      {"a bad escape", R"({"text":"s3cr3t-\q8675309"})", "invalid escape", read_as<Mixed>},
  };
  // Both forms are read from the same input and must agree on the position. Rows for broken
  // syntax, such as the bad escape, have no value to quote, yet they go through the same check.
  for (const auto& c : cases) {
    std::string quoted;
    std::string kind_only;
    ASSERT_FALSE(c.read(c.input, codec::ErrorValues::kQuoted, quoted)) << c.name;
    ASSERT_FALSE(c.read(c.input, codec::ErrorValues::kKindOnly, kind_only)) << c.name;
    // Searching from the end finds the position even if the quoted value itself contained these
    // words, since the position comes last.
    const std::size_t at = quoted.rfind(" at line ");
    ASSERT_NE(at, std::string::npos) << quoted;
    EXPECT_EQ(kind_only, c.expected + quoted.substr(at)) << c.name;
    // The comparison above would accept a leaked value that had been copied into `expected`; this
    // search would still fail.
    for (const std::string_view part : {kMarker, std::string_view("8675309"), std::string_view("8675.309")}) {
      EXPECT_EQ(kind_only.find(part), std::string::npos) << c.name << ": " << kind_only;
    }
  }
  // The quoted form stays as it was.
  EXPECT_EQ(outcome<Numbers>(R"({"u8":8675309})"), "invalid value: integer `8675309`, expected u8 at line 1 column 13");

  // The value reader takes the same choice.
  auto value = codec::from_json_value<Mixed>(nlohmann::json{{"mode", "s3cr3t-8675309"}}, codec::ErrorValues::kKindOnly);
  ASSERT_FALSE(value);
  // A value that is already parsed has no line or column, so the whole text can be compared with
  // nothing to cut off.
  EXPECT_EQ(value.error().text, "unknown variant, expected `web` or `standalone`");
  value = codec::from_json_value<Mixed>(nlohmann::json{{"flag", 8675309}}, codec::ErrorValues::kKindOnly);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().text, "invalid type: integer, expected a boolean");
}

TEST(JsonReader, ParseJsonValue) {
  auto value = codec::parse_json(R"( {"b":[1,-2,2.5,-0,true,null,"s"],"a":{"x":1,"x":2}} )");
  ASSERT_TRUE(value) << value.error().text;
  // The kinds are checked through `type()` because nlohmann's equality treats 1 and 1.0 as equal
  // and would not tell them apart.
  EXPECT_EQ((*value)["b"][0].type(), nlohmann::json::value_t::number_unsigned);
  EXPECT_EQ((*value)["b"][1].type(), nlohmann::json::value_t::number_integer);
  // `-0` is stored as floating point, which keeps a sign that an integer zero cannot hold.
  EXPECT_EQ((*value)["b"][3].type(), nlohmann::json::value_t::number_float);
  EXPECT_EQ((*value)["a"]["x"], 2);
  EXPECT_EQ(codec::parse_json("[1,2] x").error().text, "trailing characters at line 1 column 7");
  EXPECT_EQ(codec::parse_json("[,]").error().text, "expected value at line 1 column 2");
}

TEST(JsonValueReader, SameRulesWithoutPositions) {
  // `nlohmann::json::parse` throws on malformed text, so the inputs must be valid JSON, and the
  // errors returned here come from the conversion to a record.
  const auto from = [](const char* text) -> std::string {
    auto result = codec::from_json_value<Snapshot>(nlohmann::json::parse(text));
    return result ? "ok" : result.error().text;
  };
  EXPECT_EQ(from("{}"), "missing field `name`");
  EXPECT_EQ(from("[]"), "invalid length 0, expected struct Snapshot with 3 elements");
  EXPECT_EQ(from(R"(["x"])"), "ok");
  // The text reader calls the same surplus element "trailing characters"; here the message gives
  // the number of elements, 4.
  EXPECT_EQ(from(R"(["x",null,3,4])"), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(from("5"), "invalid type: integer `5`, expected struct Snapshot");
  EXPECT_EQ(from("null"), "invalid type: null, expected struct Snapshot");
  EXPECT_EQ(from(R"({"name":"x","dpi":-1})"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(from(R"({"name":"x","dpi":1.5})"), "invalid type: floating point `1.5`, expected u32");
  // Members are taken in name order: `dpi` fails before `name` is looked at.
  EXPECT_EQ(from(R"({"name":5,"dpi":"x"})"), "invalid type: string \"x\", expected u32");
  EXPECT_EQ(from(R"({"name":"x","model":null,"extra":[]})"), "ok");

  // Position 5 is counted from zero as in the text reader, although four elements are given.
  auto event = codec::from_json_value<Event>(nlohmann::json::parse(R"([1,"a","b","c"])"));
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().text, "invalid length 5, expected struct Event with 14 elements");

  auto mixed = codec::from_json_value<Mixed>(nlohmann::json::parse(
      R"({"mode":"standalone","counts":{"a":1},"triple":[1,2,3,4],"at":"2024-01-01T00:00:00Z"})"));
  ASSERT_TRUE(mixed) << mixed.error().text;
  EXPECT_EQ(mixed->mode, Mode::kStandalone);
  // The fourth number is dropped here too, while a fourth element for the record `Snapshot` is
  // refused.
  EXPECT_EQ(mixed->triple, (std::array<double, 3>{1, 2, 3}));
  EXPECT_EQ(codec::from_json_value<Mixed>(nlohmann::json::parse(R"({"mode":"x"})")).error().text,
            "unknown variant `x`, expected `web` or `standalone`");
  EXPECT_EQ(codec::from_json_value<Mixed>(nlohmann::json::parse(R"({"color":true})")).error().text,
            "invalid type: boolean `true`, expected enum Color");
}

TEST(JsonReader, TopLevelNonRecordTypes) {
  auto list = codec::read_json<std::vector<Snapshot>>(R"([{"name":"a"},["b"]])");
  ASSERT_TRUE(list) << list.error().text;
  EXPECT_EQ(list->size(), 2u);
  auto map = codec::read_json<std::map<std::string, Color>>(R"({"a":"red","b":"green"})");
  ASSERT_TRUE(map) << map.error().text;
  EXPECT_EQ(map->at("b"), Color::kGreen);
  // An error inside an element is placed within the whole text: byte 3 is the brace that closes
  // the empty record.
  EXPECT_EQ(codec::read_json<std::vector<Snapshot>>("[{}]").error().text, "missing field `name` at line 1 column 3");
}
