/*
 * Checks the diagnostic records as JSON: the matching of keys, reading from objects and arrays,
 * error texts and the exact bytes written. Texts are read through the codec and compared with a
 * struct built by hand, so reader and writer are each held to fixed values and not merely to each
 * other. A small local state record wraps the daily tallies, which lets the codec's indented
 * output and the function that appends one tally at a given depth be compared with the same
 * expected lines.
 */
#include "core/records/diag_report.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/record_codec.hpp"

namespace codec = corvane::codec;
using namespace corvane::records;
using ::testing::StartsWith;

namespace {

// The tail every event needs after `seq`: the required members but `seq`.
const std::string kRequiredRest =
    R"("occurred_at":"2026-12-15T00:08:07.123Z","level":"error","step":"print_local","message":"打印失败",)"
    R"("hub_version":"1.4.0","brand":"quillory","os":"linux")";

// Holds the same values as kRequiredRest plus seq 7; a change to one needs the same change in the
// other. The optional members stay unset.
StoredDiagEvent required_only() {
  StoredDiagEvent event;
  event.seq = 7;
  event.occurred_at = "2026-12-15T00:08:07.123Z";
  event.level = "error";
  event.step = "print_local";
  event.message = "打印失败";
  event.hub_version = "1.4.0";
  event.brand = "quillory";
  event.os = "linux";
  return event;
}

StoredDiagEvent read_ok(const std::string& text) {
  auto event = codec::read_json<StoredDiagEvent>(text);
  EXPECT_TRUE(event) << text << "\n" << (event ? "" : event.error().text);
  return event ? *event : StoredDiagEvent{};
}

// "ok" stands for a successful read, so callers have to rule it out before they trust a match on
// the error text.
std::string report_error_of(const std::string& text) {
  auto event = codec::read_json<StoredDiagEvent>(text);
  return event ? "ok" : event.error().text;
}

TEST(StoredDiagEventKeys, MatchByteExactly) {
  // The key table, the matcher and the codec's description each know the member names. The loop
  // ties them together by position, so a member added or moved in only one of them fails here.
  const auto& fields = describe(codec::Tag<StoredDiagEvent>{}).fields;
  ASSERT_EQ(fields.size(), kStoredDiagEventKeys.size());
  for (std::size_t i = 0; i < kStoredDiagEventKeys.size(); ++i) {
    EXPECT_EQ(match_stored_diag_event_field_for_tests(kStoredDiagEventKeys[i]), i);
    EXPECT_EQ(fields[i].name, kStoredDiagEventKeys[i]);  // the reader uses the same names
  }
  // Fixed positions catch a shift that moves all the lists together, which the loop above would
  // accept.
  EXPECT_EQ(match_stored_diag_event_field_for_tests("os"), 13u);
  EXPECT_EQ(match_stored_diag_event_field_for_tests("printer"), 10u);
  // The last entry is given its length because a plain literal would end at the NUL and turn into
  // the valid key "seq".
  for (std::string_view other :
       std::vector<std::string_view>{"Seq", "seq ", " seq", "se", "seqq", "SEQ", "", "o", "OS", "hub-version",
                                     "hubVersion", "printers", std::string_view("seq\0", 4)}) {
    EXPECT_EQ(match_stored_diag_event_field_for_tests(other), std::nullopt) << other;
  }
}

TEST(StoredDiagEvent, ObjectFormReading) {
  const StoredDiagEvent base = read_ok(R"({"seq":7,)" + kRequiredRest + "}");
  EXPECT_EQ(base, required_only());
  // A member of no name in the table is skipped with its value, however deep.
  EXPECT_EQ(read_ok(R"({"seq":7,"future":{"a":[1,{"b":null}],"c":"}"},)" + kRequiredRest + "}"), base);
  // Escapes are resolved before matching.
  EXPECT_EQ(read_ok(R"({"\u0073eq":7,)" + kRequiredRest + "}"), base);
  // Null and absent are the same for the optional members.
  EXPECT_EQ(read_ok(R"({"seq":7,"printer":null,"error_code":null,"device_id":null,)" + kRequiredRest + "}"), base);
  // Members in another order.
  EXPECT_EQ(read_ok(R"({"os":"linux","seq":7,"brand":"quillory","hub_version":"1.4.0","message":"打印失败",)"
                    R"("step":"print_local","level":"error","occurred_at":"2026-12-15T00:08:07.123Z"})"),
            base);
  // The largest u64 must arrive exactly, so it cannot pass through a signed integer or a double on
  // the way.
  EXPECT_EQ(read_ok(R"({"seq":18446744073709551615,)" + kRequiredRest + "}").seq, 18446744073709551615ull);
}

TEST(StoredDiagEvent, ObjectFormFailures) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string all = R"("seq":7,)" + kRequiredRest;
  // Cuts from the key's opening quote through the next comma, so it works only for members whose
  // value holds no comma. os comes last and has none after it: the cut then stops before the
  // closing brace, and the comma left in front of the brace is removed afterwards.
  const auto without = [&](const std::string& member) {
    std::string text = "{" + all + "}";
    const auto at = text.find("\"" + member + "\"");
    const auto end = text.find(',', at);
    text.erase(at, end == std::string::npos ? text.size() - 1 - at : end + 1 - at);
    if (text[text.size() - 2] == ',') text.erase(text.size() - 2, 1);
    return text;
  };
  // An empty error means that only the failure matters, not its wording. The level row holds level
  // twice, since kRequiredRest brings its own, but reading already stops at the 3. The last row
  // shows that the value of an unknown member must still be valid JSON.
  const std::vector<Case> cases = {
      {R"({"Seq":7,)" + kRequiredRest + "}", "missing field `seq`"},
      {R"({"seq ":7,)" + kRequiredRest + "}", "missing field `seq`"},
      {without("hub_version"), "missing field `hub_version`"},
      {without("brand"), "missing field `brand`"},
      {without("os"), "missing field `os`"},
      {without("message"), "missing field `message`"},
      {"{}", "missing field `seq`"},
      {R"({"seq":7,"seq":8,)" + kRequiredRest + "}", "duplicate field `seq`"},
      {R"({"seq":1.0,)" + kRequiredRest + "}", "invalid type: floating point `1.0`, expected u64"},
      {R"({"seq":"1",)" + kRequiredRest + "}", "invalid type: string \"1\", expected u64"},
      {R"({"seq":-1,)" + kRequiredRest + "}", "invalid value: integer `-1`, expected u64"},
      {R"({"seq":18446744073709551616,)" + kRequiredRest + "}", ""},
      {R"({"seq":7,"level":3,)" + kRequiredRest + "}", "invalid type: integer `3`, expected a string"},
      {R"({"seq":7,"printer":"Zebra",)" + kRequiredRest + "}",
       "invalid type: string \"Zebra\", expected struct PrinterSnapshot"},
      {R"({"seq":7,"printer":{},)" + kRequiredRest + "}", "missing field `name`"},
      {R"({"seq":7,"skipped":[1,},)" + kRequiredRest + "}", ""},
  };
  for (const auto& c : cases) {
    const std::string error = report_error_of(c.text);
    // Needed beside the prefix check, because an empty expected prefix would also match "ok".
    EXPECT_NE(error, "ok") << c.text;
    EXPECT_THAT(error, StartsWith(c.error)) << c.text;
  }
}

TEST(StoredDiagEvent, ArrayForm) {
  // The position decides the member, so absent optional members need a null to hold their place:
  // here index 4 and indexes 6 to 10.
  const std::string fourteen =
      R"([7,"2026-12-15T00:08:07.123Z","error","print_local",null,"打印失败",null,null,null,null,null,)"
      R"("1.4.0","quillory","linux"])";
  EXPECT_EQ(read_ok(fourteen), required_only());

  const std::string full = R"([7,"t","warning","diag","E1","m","d","j","s","c",["Zebra","ZD421","usb"],"v","b","o"])";
  const StoredDiagEvent event = read_ok(full);
  EXPECT_EQ(event.error_code, "E1");
  EXPECT_EQ(event.camera_id, "c");
  EXPECT_EQ(event.printer, (PrinterSnapshot{"Zebra", "ZD421", "usb"}));

  struct Case {
    std::string text;
    std::string error;
  };
  const std::string expected = ", expected struct StoredDiagEvent with 14 elements";
  // A short array names the next required index. Seven elements end at device_id, and since 7 to
  // 10 are optional the error says 11, the hub version. An empty printer array fails with the
  // printer's own element count, and surplus elements are reported as trailing characters in both
  // the outer and the inner array.
  const std::vector<Case> cases = {
      {R"([7,"t","l","s",null,"m",null,null,null,null,null,"v","b"])", "invalid length 13" + expected},
      {R"([7,"t","l","s",null,"m",null,null,null,null,null,"v","b","o","x"])", "trailing characters"},
      {R"([7,"t","l","s"])", "invalid length 5" + expected},
      {R"([7,"t","l","s",null,"m",null])", "invalid length 11" + expected},
      {"[]", "invalid length 0" + expected},
      {R"([7,"t","l","s",null,"m",null,null,null,null,[],"v","b","o"])",
       "invalid length 0, expected struct PrinterSnapshot with 3 elements"},
      {R"([7,"t","l","s",null,"m",null,null,null,null,["n","m","c","x"],"v","b","o"])", "trailing characters"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(report_error_of(c.text), StartsWith(c.error)) << c.text;
  }
}

TEST(StoredDiagEvent, PrinterGivenAsOneNameArray) {
  const StoredDiagEvent event = read_ok(R"({"seq":7,"printer":["Zebra"],)" + kRequiredRest + "}");
  EXPECT_EQ(event.printer, (PrinterSnapshot{"Zebra", std::nullopt, std::nullopt}));
}

TEST(StoredDiagEvent, WritingLeavesAbsentMembersOut) {
  EXPECT_EQ(codec::write_json(required_only()), R"({"seq":7,)" + kRequiredRest + "}");
  // An event read with nulls is written without them.
  EXPECT_EQ(codec::write_json(read_ok(R"({"seq":7,"printer":null,"error_code":null,)" + kRequiredRest + "}")),
            R"({"seq":7,)" + kRequiredRest + "}");

  // Assigning the optional members later does not affect where they are written: error_code still
  // lands between step and message, and printer before hub_version.
  StoredDiagEvent full = required_only();
  full.error_code = "PRINT_FAILED";
  full.device_id = "usb:1";
  full.job_id = "j1";
  full.session_id = "s1";
  full.camera_id = "c1";
  full.printer = PrinterSnapshot{"Zebra", std::nullopt, "usb"};
  const std::string text = codec::write_json(full);
  EXPECT_EQ(text, R"({"seq":7,"occurred_at":"2026-12-15T00:08:07.123Z","level":"error","step":"print_local",)"
                  R"("error_code":"PRINT_FAILED","message":"打印失败","device_id":"usb:1","job_id":"j1",)"
                  R"("session_id":"s1","camera_id":"c1","printer":{"name":"Zebra","connection":"usb"},)"
                  R"("hub_version":"1.4.0","brand":"quillory","os":"linux"})");
  EXPECT_EQ(read_ok(text), full);
}

TEST(PrinterSnapshot, CompactJson) {
  EXPECT_EQ(write_printer_snapshot_json_for_tests(PrinterSnapshot{"Zebra", std::nullopt, std::nullopt}),
            R"({"name":"Zebra"})");
  EXPECT_EQ(write_printer_snapshot_json_for_tests(PrinterSnapshot{"a\"b", "ZD421", "network"}),
            R"({"name":"a\"b","model":"ZD421","connection":"network"})");
}

// The state file's shape around the tallies (the diagnostics journal's own record).
struct StateWithDaily {
  std::uint64_t next_seq = 0;
  std::vector<DiagDailyCounts> daily;
};
// Argument-dependent lookup finds this overload through the type inside the Tag, so it belongs in
// the same namespace as StateWithDaily. The static keeps the returned reference valid and builds
// the description once.
const codec::RecordInfo& describe(codec::Tag<StateWithDaily>) {
  static const codec::RecordInfo info = codec::record<StateWithDaily>("StateWithDaily", codec::kDefault)
                                            .field("next_seq", &StateWithDaily::next_seq)
                                            .field("daily", &StateWithDaily::daily);
  return info;
}

// Has neither the outer braces nor a final newline, so that one test can embed it in a full state
// and the other can rebuild it piece by piece.
const char* kOneTallyLines =
    "  \"daily\": [\n"
    "    {\n"
    "      \"date\": \"2026-12-15\",\n"
    "      \"device_key\": \"usb:1\",\n"
    "      \"ok\": 3,\n"
    "      \"failed\": 0\n"
    "    }\n"
    "  ]";

TEST(DiagDailyCounts, InsideTheIndentedStateFile) {
  const StateWithDaily one{5, {DiagDailyCounts{"2026-12-15", "usb:1", 3, 0}}};
  EXPECT_EQ(codec::write_json_indented(one), std::string("{\n  \"next_seq\": 5,\n") + kOneTallyLines + "\n}");
  // An empty list stays on its key's line as [] and is not broken over two lines.
  EXPECT_EQ(codec::write_json_indented(StateWithDaily{}), "{\n  \"next_seq\": 0,\n  \"daily\": []\n}");
}

TEST(DiagDailyCounts, AppendedAtADepth) {
  // The same eight lines, built by hand around the appended tally.
  std::string out = "  \"daily\": [\n    ";
  // The opening brace gets no indent because the caller has already written it. With depth 2 the
  // members sit three units in, six spaces, and the closing brace two units in, four spaces.
  write_diag_daily_counts_json_for_tests(DiagDailyCounts{"2026-12-15", "usb:1", 3, 0}, out, "  ", 2);
  out += "\n  ]";
  EXPECT_EQ(out, kOneTallyLines);

  std::string tabbed = "x";
  write_diag_daily_counts_json_for_tests(DiagDailyCounts{"d", "q\"\\\n\x01", 18446744073709551615ull, 1}, tabbed, "\t",
                                         1);
  EXPECT_EQ(tabbed,
            "x{\n\t\t\"date\": \"d\",\n\t\t\"device_key\": \"q\\\"\\\\\\n\\u0001\",\n"
            "\t\t\"ok\": 18446744073709551615,\n\t\t\"failed\": 1\n\t}");
}

TEST(DiagDailyCounts, Reading) {
  EXPECT_EQ(*codec::read_json<DiagDailyCounts>(R"({"failed":0,"ok":3,"x":[{}],"device_key":"k","date":"d"})"),
            (DiagDailyCounts{"d", "k", 3, 0}));
  EXPECT_EQ(*codec::read_json<DiagDailyCounts>(R"(["d","k",3,0])"), (DiagDailyCounts{"d", "k", 3, 0}));
  EXPECT_THAT(codec::read_json<DiagDailyCounts>(R"(["d","k",3])").error().text,
              StartsWith("invalid length 3, expected struct DiagDailyCounts with 4 elements"));
  // A missing count is an error and is not read as zero, in the object form as well as in the
  // array form above.
  EXPECT_THAT(codec::read_json<DiagDailyCounts>(R"({"date":"d","device_key":"k","ok":3})").error().text,
              StartsWith("missing field `failed`"));
}

}  // namespace
