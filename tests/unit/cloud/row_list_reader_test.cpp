// The incremental row list reader: the same rows however the reply is split, rows it cannot keep
// (too long, too deep, broken) skipped to their end and named while the rows around them are kept,
// a cut or broken list keeping its rows before the fault, the row count and the parsed size ending
// the read (a row that would pass it not even parsed), and a reply that is no list not read at all.
#include "core/cloud/row_list_reader.hpp"

#include <optional>
#include <string>
#include <vector>

#include <malloc.h>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "tests/support/proc_tree.hpp"

namespace corvane::cloud {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

constexpr RowListLimits kSmall{3, 40, 1024 * 1024};

// Feeds `text` in pieces of `piece` bytes (0: whole) until the reader wants no more.
Result<RowList> read(std::string_view text, std::size_t piece, bool cut = false, RowListLimits limits = kSmall) {
  RowListReader reader(limits);
  if (piece == 0) piece = text.size() + 1;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    if (!reader.feed(text.substr(at, piece))) break;
  }
  return reader.finish(cut);
}

LeftOutRow too_long(std::string id, std::size_t bytes) { return {std::move(id), bytes, LeftOutReason::too_long, ""}; }

TEST(RowListReader, KeepsTheSameRowsHoweverTheReplyIsSplit) {
  const std::string big(60, 'x');
  struct Case {
    const char* name;
    std::string text;
    json rows;
    std::vector<LeftOutRow> left_out;
    bool past_limit = false;
  };
  const std::vector<Case> cases{
      {"rows",
       R"( [ {"id":"a","n":[1,{"k":"]}"}]} , {"id":"b"} ] )",
       json::parse(R"([{"id":"a","n":[1,{"k":"]}"}]},{"id":"b"}])"),
       {}},
      {"scalars and strings", R"([1, "two\"]", null,true])", json::parse(R"([1,"two\"]",null])"), {}, true},
      {"a long row between two kept ones",
       R"([{"id":"a"},{"note":")" + big + R"(","id":"long-1"},{"id":"c"}])",
       json::parse(R"([{"id":"a"},{"id":"c"}])"),
       {too_long("long-1", 85)}},
      {"ids of long rows: number, escaped key, none, nested id ignored",
       R"([{"id":42,"x":")" + big + R"("},{"i\u0064":"e\"s","x":")" + big + R"("},{"x":{"id":"inner"},"y":")" + big +
           R"("}])",
       json::array(),
       {too_long("42", 76), too_long("e\"s", 85), too_long("", 87)}},
      {"a long scalar", R"([")" + big + R"(", 7])", json::array({7}), {too_long("", 62)}},
      {"the row count stops the read",
       R"([{"id":1},{"id":2},{"id":3},{"id":4}, broken)",
       json::parse(R"([{"id":1},{"id":2},{"id":3}])"),
       {},
       true},
      {"empty", " [ ] ", json::array(), {}},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {0, 1, 2, 7}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const auto list = read(c.text, piece);
      ASSERT_TRUE(list) << list.error().text;
      EXPECT_EQ(list->rows, c.rows);
      EXPECT_EQ(list->left_out, c.left_out);
      EXPECT_EQ(list->left_out_count, c.left_out.size());
      EXPECT_EQ(list->past_limit, c.past_limit);
      EXPECT_FALSE(list->cut);
      EXPECT_FALSE(list->broken) << *list->broken;
    }
  }
}

// Whatever keeps a row from being kept, the row is skipped to its end (its strings and escapes,
// its brackets, matched or not) and the rows around it are kept.
TEST(RowListReader, ARowThatCannotBeKeptIsSkippedToItsEndAndNamed) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string deep_long = R"({"id":"deep-long","x":)" + std::string(300, '[') + std::string(300, ']') + "}";
  const std::string unmatched = R"({"id":"esc\"]}","a":[1,"]}\\"})";
  struct Case {
    const char* name;
    std::string row;
    std::string id;
    LeftOutReason reason;
    std::string detail;
  };
  const std::vector<Case> cases{
      {"nested 200 deep", R"({"id":"deep","x":)" + deep + "}", "deep", LeftOutReason::too_deep, ""},
      {"nested deep and too long", deep_long, "deep-long", LeftOutReason::too_long, ""},
      {"a bad literal", R"({"id":"lit","a":tru})", "lit", LeftOutReason::malformed,
       "expected ident at line 1 column 20"},
      {"no colon", R"({"id":7,"a" 1})", "7", LeftOutReason::malformed, "expected `:` at line 1 column 13"},
      {"a bracket closing what it does not match, after strings with brackets and escapes", unmatched, "esc\"]}",
       LeftOutReason::malformed, fmt::format("expected `,` or `]` at line 1 column {}", unmatched.size())},
      {"a control character in a string", "{\"id\":\"ctl\",\"a\":\"x\ty\"}", "ctl", LeftOutReason::malformed,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 19"},
      {"a scalar", "tru", "", LeftOutReason::malformed, "EOF while parsing a value at line 1 column 3"},
      {"a long scalar", std::string(600, '7'), "", LeftOutReason::too_long, ""},
  };
  for (const Case& c : cases) {
    const std::string text = "[{\"id\":\"a\"},\n" + c.row + ",{\"id\":\"b\"}]";
    for (const std::size_t piece : {0, 1, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const auto list = read(text, piece, false, RowListLimits{3, 500, 1024 * 1024});
      ASSERT_TRUE(list) << list.error().text;
      EXPECT_EQ(list->rows, json::parse(R"([{"id":"a"},{"id":"b"}])"));
      EXPECT_EQ(list->left_out, (std::vector<LeftOutRow>{{c.id, c.row.size(), c.reason, c.detail}}));
      EXPECT_EQ(list->left_out_count, 1u);
      EXPECT_FALSE(list->broken) << *list->broken;
    }
  }
}

// A fault of the list's own syntax ends it there: the rows before it are kept, and where it was is told.
TEST(RowListReader, AListThatBreaksKeepsItsRowsBeforeTheFault) {
  struct Case {
    const char* text;
    json rows;
    const char* broken;
  };
  const Case cases[] = {
      {"[{\"id\":1}\n {\"id\":2}]", json::parse(R"([{"id":1}])"), "expected `,` or `]` at line 2 column 2"},
      {"[{\"id\":1},]", json::parse(R"([{"id":1}])"), "trailing comma at line 1 column 11"},
      {"[,1]", json::array(), "expected value at line 1 column 2"},
      {"[1] x", json::array({1}), "trailing characters at line 1 column 5"},
      // A bracket that closes nothing of its row ends the row there and goes to the list.
      {"[{\"id\":1},{\"id\":2]", json::parse(R"([{"id":1}])"), nullptr},
      {"[{\"id\":1},{\"id\":2}}]", json::parse(R"([{"id":1},{"id":2}])"), "expected `,` or `]` at line 1 column 19"},
      // No closing bracket: the unfinished row is lost, the ones before kept.
      {"[{\"id\":1},{\"id\":2", json::parse(R"([{"id":1}])"), "EOF while parsing a list at line 1 column 17"},
      {"[{\"id\":1},{\"id\":\"2]}", json::parse(R"([{"id":1}])"), "EOF while parsing a list at line 1 column 20"},
      {"[1,2", json::array({1, 2}), "EOF while parsing a list at line 1 column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (const std::size_t piece : {0, 1}) {
      const auto list = read(c.text, piece);
      ASSERT_TRUE(list) << list.error().text;
      EXPECT_EQ(list->rows, c.rows);
      if (c.broken != nullptr) {
        EXPECT_EQ(list->broken, c.broken);
      } else {
        EXPECT_EQ(list->left_out_count, 1u);
        EXPECT_EQ(list->broken, std::nullopt);
      }
      EXPECT_FALSE(list->cut);
    }
  }
}

TEST(RowListReader, ACutReplyKeepsTheRowsCompleteBeforeTheCut) {
  const std::string text = R"([{"id":"a"},{"id":"b","more":[1,2)";
  for (const std::size_t piece : {0, 1, 5}) {
    const auto list = read(text, piece, true);
    ASSERT_TRUE(list) << list.error().text;
    EXPECT_EQ(list->rows, json::parse(R"([{"id":"a"}])"));
    EXPECT_TRUE(list->cut);
    EXPECT_FALSE(list->broken);
  }
  // The same text that simply ends is a broken list with the same rows.
  const auto ended = read(text, 0, false);
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_EQ(ended->rows, json::parse(R"([{"id":"a"}])"));
  EXPECT_FALSE(ended->cut);
  EXPECT_THAT(ended->broken.value_or(""), HasSubstr("EOF while parsing a list at line 1"));
}

TEST(RowListReader, ManyRowsLeftOutAreCountedAndTheFirstNamed) {
  std::string text = "[";
  for (std::size_t i = 0; i < kMaxLeftOutNamed + 4; ++i) {
    text += i % 2 == 0 ? R"({"id":")" + std::to_string(i) + R"(","x":")" + std::string(50, 'x') + R"("},)"
                       : R"({"id":")" + std::to_string(i) + R"(","x":nul},)";
  }
  text += R"({"id":"kept"}])";
  const auto list = read(text, 3);
  ASSERT_TRUE(list) << list.error().text;
  EXPECT_EQ(list->rows, json::parse(R"([{"id":"kept"}])"));
  EXPECT_EQ(list->left_out_count, kMaxLeftOutNamed + 4);
  ASSERT_EQ(list->left_out.size(), kMaxLeftOutNamed);
  EXPECT_EQ(list->left_out.back().id, std::to_string(kMaxLeftOutNamed - 1));
  EXPECT_EQ(list->left_out[0].reason, LeftOutReason::too_long);
  EXPECT_EQ(list->left_out[1].reason, LeftOutReason::malformed);
}

// What a reply is not wanted for is not read: a document that is no list stops the reader at its
// first byte (however long it is), and a text that is no JSON there is a fault with its place.
TEST(RowListReader, AReplyThatIsNoListIsNotRead) {
  for (const std::string& text : {std::string(" {\"message\":\"x\"} "), std::string("\n\"") + std::string(1 << 20, 'a'),
                                  std::string("-1"), std::string("nul")}) {
    SCOPED_TRACE(text.substr(0, 10));
    RowListReader reader(kSmall);
    EXPECT_FALSE(reader.feed(text));
    const auto list = reader.finish(true);
    ASSERT_TRUE(list) << list.error().text;
    EXPECT_TRUE(list->rows.is_null());
    EXPECT_TRUE(list->not_list);
  }
  const auto blank = read(" \r\n", 1);
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->rows.is_null());
  EXPECT_FALSE(blank->not_list);
  const auto html = read(" \n <html>", 1);
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().text, "expected value at line 2 column 2");
}

// The kept rows hold at most their bound once parsed: rows of empty objects, which hold thirty
// times their text, stop the read where the next one would pass it.
TEST(RowListReader, KeptRowsAreBoundedByWhatTheyHoldOnceParsed) {
  std::string row = R"({"id":"r","detect_config":[)";
  for (int i = 0; i < 20000; ++i) row += i > 0 ? ",{}" : "{}";
  row += "]}";
  const std::size_t one = codec::json_value_bytes(json::parse(row));
  ASSERT_GT(one, 25 * row.size());
  std::string text = "[";
  for (int i = 0; i < 10; ++i) text += (i > 0 ? "," : "") + row;
  text += R"(,{"id":"small"}])";
  const RowListLimits limits{1000, 64 * 1024, 4 * one + one / 2};
  const auto list = read(text, 4096, false, limits);
  ASSERT_TRUE(list) << list.error().text;
  EXPECT_EQ(list->rows.size(), 4u);
  EXPECT_TRUE(list->past_values);
  EXPECT_EQ(list->value_bytes, 4 * one);
  EXPECT_LE(list->value_bytes, limits.max_value_bytes);
  // Without that bound every row is kept.
  const auto all = read(text, 4096, false, RowListLimits{1000, 64 * 1024, 100 * one});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->rows.size(), 11u);
  EXPECT_FALSE(all->past_values);
}

// A row whose text shows that it would pass the bound on its own is not parsed: 4 MiB of empty
// objects within the row bound (some 130 MiB once parsed) cost the reader little more than their
// text, its resident memory read from /proc; the read ends there as at any row past the bound.
TEST(RowListReader, ARowThatWouldPassTheBoundIsNotParsed) {
  std::string text = R"([{"id":"a"},{"id":"huge","pad":[)";
  while (text.size() < 4 * 1024 * 1024) text += "{},";
  text += R"({}]},{"id":"after"}])";
  const testing::RssMeter meter("self");
  const auto list = read(text, 64 * 1024, false, RowListLimits{1000, 8 * 1024 * 1024, 16 * 1024 * 1024});
  const testing::RssCost cost = meter.cost();
  ASSERT_TRUE(list) << list.error().text;
  EXPECT_EQ(list->rows, json::parse(R"([{"id":"a"}])"));
  EXPECT_TRUE(list->past_values);
  EXPECT_LE(cost.peak_over_kib, 32u * 1024) << "peak over the level before";
}

#if !defined(CORVANE_SANITIZE_ASAN) && !defined(CORVANE_SANITIZE_TSAN)
// The count of what a value holds is the allocator's own: a value of each shape, parsed, holds
// what its count says, within a few percent (in the plain run: a sanitizer's allocator keeps its
// own books).
TEST(JsonValueBytes, CountsWhatTheAllocatorHolds) {
  const auto in_use = [] {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  std::string objects = "[";
  std::string strings = "[";
  std::string members = "{";
  std::string points = "[";
  for (int i = 0; i < 50000; ++i) {
    const char* comma = i > 0 ? "," : "";
    objects += fmt::format("{}{{}}", comma);
    strings += fmt::format(R"({}"zone-name-number-{}")", comma, i);
    members += fmt::format(R"({}"k{}":{})", comma, i, i);
    points += fmt::format("{}[{},{}.5]", comma, i, i);
  }
  for (const std::string& text : {objects + "]", strings + "]", members + "}", points + "]"}) {
    SCOPED_TRACE(text.substr(0, 20));
    const std::size_t before = in_use();
    auto value = std::make_unique<json>(*codec::parse_json(text));
    const std::size_t held = in_use() - before;
    const std::size_t counted = codec::json_value_bytes(*value);
    EXPECT_GT(counted, held - held / 20) << held;
    EXPECT_LT(counted, held + held / 20) << held;
  }
}
#endif

}  // namespace
}  // namespace corvane::cloud
