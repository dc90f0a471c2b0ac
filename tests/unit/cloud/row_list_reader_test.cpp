// The incremental row list reader: the same rows however the reply is split, rows too long left out
// with their id and size, a cut reply keeping its complete rows, the row count ending the read, and
// broken texts told with a position.
#include "core/cloud/row_list_reader.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::cloud {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Feeds `text` in pieces of `piece` bytes (0: whole) until the reader wants no more.
Result<RowList> read(std::string_view text, std::size_t piece, bool cut = false, std::size_t max_rows = 3,
                     std::size_t max_row_bytes = 40) {
  RowListReader reader(max_rows, max_row_bytes);
  if (piece == 0) piece = text.size() + 1;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    if (!reader.feed(text.substr(at, piece))) break;
  }
  return reader.finish(cut);
}

TEST(RowListReader, KeepsTheSameRowsHoweverTheReplyIsSplit) {
  const std::string big(60, 'x');
  struct Case {
    const char* name;
    std::string text;
    json rows;
    std::vector<LeftOutRow> oversized;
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
       {{"long-1", 85}}},
      {"ids of long rows: number, escaped key, none, nested id ignored",
       R"([{"id":42,"x":")" + big + R"("},{"i\u0064":"e\"s","x":")" + big + R"("},{"x":{"id":"inner"},"y":")" + big +
           R"("}])",
       json::array(),
       {{"42", 76}, {"e\"s", 85}, {"", 87}}},
      {"a long scalar", R"([")" + big + R"(", 7])", json::array({7}), {{"", 62}}},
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
      EXPECT_EQ(list->oversized, c.oversized);
      EXPECT_EQ(list->oversized_count, c.oversized.size());
      EXPECT_EQ(list->past_limit, c.past_limit);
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
  }
  // The same text that simply ends is broken.
  const auto ended = read(text, 0, false);
  ASSERT_FALSE(ended);
  EXPECT_THAT(ended.error().text, HasSubstr("EOF while parsing a list at line 1"));
}

TEST(RowListReader, ManyRowsTooLongAreCountedAndTheFirstNamed) {
  std::string text = "[";
  for (std::size_t i = 0; i < kMaxLeftOutNamed + 4; ++i) {
    text += R"({"id":")" + std::to_string(i) + R"(","x":")" + std::string(50, 'x') + R"("},)";
  }
  text += R"({"id":"kept"}])";
  const auto list = read(text, 3);
  ASSERT_TRUE(list) << list.error().text;
  EXPECT_EQ(list->rows, json::parse(R"([{"id":"kept"}])"));
  EXPECT_EQ(list->oversized_count, kMaxLeftOutNamed + 4);
  ASSERT_EQ(list->oversized.size(), kMaxLeftOutNamed);
  EXPECT_EQ(list->oversized.back().id, std::to_string(kMaxLeftOutNamed - 1));
}

TEST(RowListReader, ADocumentThatIsNoListIsReadWhole) {
  const auto object = read(R"( {"message":"x"} )", 2);
  ASSERT_TRUE(object) << object.error().text;
  EXPECT_EQ(object->rows, json::parse(R"({"message":"x"})"));
  const auto blank = read(" \r\n", 1);
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->rows.is_null());
  // The place of a document's fault counts from the reply's first byte.
  const auto broken = read(" \n{\"messa*} ", 1);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().text, HasSubstr("at line 2 column "));
  RowListReader reader(3, 40);
  reader.feed("{\"a\":");
  EXPECT_TRUE(reader.is_document());
}

TEST(RowListReader, BrokenTextsAreToldWithAPlace) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[{\"id\":1}\n {\"id\":2}]", "expected `,` or `]` at line 2 column 2"},
      {"[{\"id\":1},]", "trailing comma at line 1 column 11"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[{\"id\":1]]", "expected `,` or `}` at line 1 column 9"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"[{\"id\":tru}]", "row 1: "},
      {"[1,2,{\"a\" 1}]", "row 3: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (const std::size_t piece : {0, 1}) {
      const auto list = read(c.text, piece);
      ASSERT_FALSE(list);
      EXPECT_THAT(list.error().text, HasSubstr(c.error));
    }
  }
  std::string deep = "[" + std::string(200, '[');
  const auto nested = read(deep, 0, true, 3, 1000);
  ASSERT_FALSE(nested);
  EXPECT_THAT(nested.error().text, HasSubstr("recursion limit exceeded"));
}

}  // namespace
}  // namespace corvane::cloud
