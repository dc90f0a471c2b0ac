/*
 * Runs one table of response bodies through read_grant_resp and checks either the record or the
 * error. Accepted bodies all carry the same URL and object key, so the table states only the limit
 * that differs. The object form may leave the limit out, while the array form needs all three
 * elements.
 */
#include "core/records/grant_resp.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace corvane::records;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

struct Case {
  std::string name;
  std::string body;
  // No value covers both an absent and a null max_gz_bytes. Zero is a value of its own and must
  // not turn into "no limit".
  std::optional<std::uint64_t> limit;  // when accepted
  std::string error;                   // empty: accepted; else the start of the error text
};

// The limit is an unsigned 64-bit number: 18446744073709551615 is the largest that fits and is
// kept exactly, and one more is refused. A repeated member is an error, while an unknown one is
// skipped.
TEST(GrantResp, Table) {
  const Case cases[] = {
      {"no limit member", R"({"upload_url":"https://u/x","object_key":"k"})", std::nullopt, ""},
      {"null limit", R"({"upload_url":"https://u/x","object_key":"k","max_gz_bytes":null})", std::nullopt, ""},
      {"zero kept", R"({"object_key":"k","max_gz_bytes":0,"upload_url":"https://u/x"})", 0, ""},
      {"largest unsigned", R"({"upload_url":"https://u/x","object_key":"k","max_gz_bytes":18446744073709551615})",
       18446744073709551615ull, ""},
      {"extra member ignored", R"({"upload_url":"https://u/x","object_key":"k","max_gz_bytes":5,"extra":[1,{}]})", 5,
       ""},
      {"trailing blanks", "{\"upload_url\":\"https://u/x\",\"object_key\":\"k\"} \n\t", std::nullopt, ""},
      {"array of three", R"(["https://u/x","k",7])", 7, ""},
      {"array with null limit", R"(["https://u/x","k",null])", std::nullopt, ""},
      {"negative", R"({"upload_url":"https://u/x","object_key":"k","max_gz_bytes":-1})", {}, "invalid value"},
      {"fraction", R"({"upload_url":"https://u/x","object_key":"k","max_gz_bytes":1.5})", {}, "invalid type"},
      {"too large",
       R"({"upload_url":"https://u/x","object_key":"k","max_gz_bytes":18446744073709551616})",
       {},
       "invalid"},
      {"url twice",
       R"({"upload_url":"https://u/x","upload_url":"https://u/y","object_key":"k"})",
       {},
       "duplicate field `upload_url`"},
      {"empty object", "{}", {}, "missing field `upload_url`"},
      {"object key missing", R"({"upload_url":"https://u/x"})", {}, "missing field `object_key`"},
      {"url not a string", R"({"upload_url":1,"object_key":"k"})", {}, "invalid type"},
      {"array of two", R"(["https://u/x","k"])", {}, "invalid length 2"},
      {"array of four", R"(["https://u/x","k",1,2])", {}, "trailing"},
      {"trailing text", R"({"upload_url":"https://u/x","object_key":"k"} x)", {}, "trailing characters"},
      {"not an object", R"("https://u/x")", {}, "invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_grant_resp(c.body);
    // An empty error string marks an accepted case, so a new refused case must state at least the
    // start of its message.
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().text;
      EXPECT_EQ(read->upload_url, "https://u/x");
      EXPECT_EQ(read->object_key, "k");
      EXPECT_EQ(read->max_gz_bytes, c.limit);
    } else {
      ASSERT_FALSE(read);
      EXPECT_THAT(read.error().text, StartsWith(c.error));
      EXPECT_THAT(read.error().text, HasSubstr(" at line 1 column "));
    }
  }
}

}  // namespace
