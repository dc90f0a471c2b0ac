// The standalone table call and the heartbeat throttle read against the fake standalone backend
// over TLS, read back from the fake's request log.
#include "core/standalone/backend/standalone_rest.hpp"

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/text.hpp"
#include "tests/unit/standalone/standalone_cloud_support.hpp"

namespace corvane::standalone {
namespace {

using nlohmann::json;
using ::testing::StartsWith;

// Counts decoded characters, not bytes: each step moves on by the length of the character just
// read. The limit on error text is in characters, so the byte length would not do.
std::size_t chars_of(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += text::decode_utf8(text, pos).len) ++n;
  return n;
}

// Runs the asynchronous calls to their end on a small runtime, so the tests can check the result
// and the request log in plain sequence.
class StandaloneRestTest : public ::testing::Test {
 protected:
  Result<json> call(const StandaloneRestContext& context, std::string method, std::string table, std::string query) {
    return runtime_.block_on(standalone_rest_call(context, std::move(method), std::move(table), std::move(query)));
  }
  std::optional<std::int64_t> throttle(std::optional<std::string> org) {
    return runtime_.block_on(fetch_heartbeat_throttle(backend_.context(), std::move(org)));
  }
  // Stores one throttle value. Without an organisation the column is null, which makes it the
  // global row.
  void config_row(std::optional<std::string> org, json value) {
    backend_.cloud().insert_rows("pack_config", json::array({{{"key", "hub.heartbeat_db_throttle_minutes"},
                                                              {"organization_id", org ? json(*org) : json(nullptr)},
                                                              {"station_id", nullptr},
                                                              {"value", std::move(value)}}}));
  }
  // The organisation filters of the throttle reads, in order ("" for the global read).
  std::vector<std::string> throttle_reads() const {
    std::vector<std::string> out;
    for (const json& entry : backend_.requests({{"method", "GET"}, {"path", "/rest/v1/pack_config"}})) {
      // The question mark stands for a request whose parameters were not logged as a list, so it
      // can't pass for a global read, which is the empty string.
      std::string org = entry["params"].is_array() ? "" : "?";
      for (const json& p : entry["params"]) {
        if (p[0] == "organization_id") org = p[1].get<std::string>();
      }
      out.push_back(org == "is.null" ? "" : org);
    }
    return out;
  }

  // Declared before the runtime and so destroyed after it: the runtime's threads are gone before
  // the backend they talk to.
  test::StandaloneBackend backend_;
  runtime::TaskRuntime runtime_{2};
};

// Three outcomes are told apart: an empty table is an empty array, a blank body is a success with
// a null value, and an error status is a failure with a shortened text.
TEST_F(StandaloneRestTest, CallBuildsOneUrlAndReadsBlankAndRefusedReplies) {
  const StandaloneRestContext context = new_standalone_rest_context(backend_.section("///"));
  // The query comes with its own question mark, and the section above was made with extra slashes;
  // the logged path and query must show neither doubled.
  Result<json> rows = call(context, "GET", "pack_config", "?select=value");
  ASSERT_TRUE(rows) << rows.error().text;
  EXPECT_EQ(*rows, json::array());
  json seen = backend_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/rest/v1/pack_config");
  EXPECT_EQ(seen[0]["query"], "select=value");

  // A body of nothing but white space is not valid JSON, so it has to be recognised before parsing
  // or this call would fail.
  backend_.fault("GET", "corvanes", {{"status", 200}, {"text", " \r\n\t "}}, nullptr);
  Result<json> blank = call(context, "GET", "corvanes", "");
  ASSERT_TRUE(blank) << blank.error().text;
  EXPECT_TRUE(blank->is_null());

  // Each of these characters takes three bytes in UTF-8, so the body is 3000 bytes long.
  std::string chinese;
  for (int i = 0; i < 1000; ++i) chinese += "冲";
  backend_.fault("POST", "pack_event_inbox", {{"status", 409}, {"text", chinese}});
  Result<json> refused = call(context, "POST", "pack_event_inbox", "");
  ASSERT_FALSE(refused);
  const std::string prefix = "Supabase 409 Conflict: ";
  ASSERT_THAT(refused.error().text, StartsWith(prefix));
  const std::string detail = refused.error().text.substr(prefix.size());
  // 300 characters are 900 bytes here. A cut at 300 bytes would leave only 100 characters.
  EXPECT_EQ(chars_of(detail), 300u);
  // The kept part must be the untouched beginning of the body, with no character split at the cut.
  EXPECT_EQ(detail, chinese.substr(0, detail.size()));
}

// Accepts a JSON integer or a text holding one, with white space around it or a single plus sign,
// and only above zero. There is no rounding: 2.5 gives nothing, not 2.
TEST(StandalonePositiveMinutes, TakesWholePositiveNumbersOnly) {
  // The limit is the signed 64-bit range. 9223372036854775807 is its largest value and is taken as
  // text, while the unsigned maximum 18446744073709551615 and the twenty-digit text do not fit and
  // give nothing instead of wrapping.
  const struct {
    json value;
    std::optional<std::int64_t> want;
  } cases[] = {
      {15, 15},
      {" 15 ", 15},
      {"+7", 7},
      {"\t42\n", 42},
      {0, std::nullopt},
      {-3, std::nullopt},
      {"-3", std::nullopt},
      {2.5, std::nullopt},
      {"2.5", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"+-4", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {json::array({5}), std::nullopt},
      {json::parse("18446744073709551615"), std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"9223372036854775807", 9223372036854775807LL},
  };
  for (const auto& c : cases) EXPECT_EQ(positive_minutes_value(c.value), c.want) << c.value.dump();
}

// An organisation's row is final even when its value is unusable. Zero, null or "abc" there gives
// no throttle, and the global row is not asked.
TEST_F(StandaloneRestTest, ThrottleOrganisationRowDecidesWithoutGlobalRead) {
  const struct {
    json value;
    std::optional<std::int64_t> want;
  } cases[] = {{" 15 ", 15},          {0, std::nullopt},    {-3, std::nullopt},     {2.5, std::nullopt},
               {"abc", std::nullopt}, {true, std::nullopt}, {nullptr, std::nullopt}};
  // With 30 stored globally, a wrong fall-through would show up as 30 instead of no value.
  config_row(std::nullopt, 30);
  for (const auto& c : cases) {
    // Drops the row of the previous case, so that exactly one row of this organisation exists for
    // each read.
    backend_.cloud().delete_rows("pack_config", {{"organization_id", "org-1"}});
    backend_.cloud().clear_log();
    config_row("org-1", c.value);
    EXPECT_EQ(throttle("org-1"), c.want) << c.value.dump();
    EXPECT_EQ(throttle_reads(), std::vector<std::string>{"eq.org-1"}) << c.value.dump();
  }
}

TEST_F(StandaloneRestTest, ThrottleFallsBackToTheGlobalRow) {
  // No row is an ordinary answer and gives no value.
  EXPECT_EQ(throttle("org-1"), std::nullopt);  // no rows at all
  config_row(std::nullopt, 30);
  // Another organisation's 9 must not reach org-1, which has no row of its own.
  config_row("org-2", 9);
  backend_.cloud().clear_log();
  EXPECT_EQ(throttle("org-1"), 30);
  // The order is part of the check: the organisation is asked first, the global row only after it
  // found nothing.
  EXPECT_EQ(throttle_reads(), (std::vector<std::string>{"eq.org-1", ""}));

  backend_.cloud().clear_log();
  // An empty organisation id is treated like a missing one, so there is one global read and no
  // filter on an empty value.
  EXPECT_EQ(throttle(""), 30);
  EXPECT_EQ(throttle_reads(), std::vector<std::string>{""});
  backend_.cloud().clear_log();
  EXPECT_EQ(throttle(std::nullopt), 30);
  EXPECT_EQ(throttle_reads(), std::vector<std::string>{""});

  // The organisation read failing falls through to the global read.
  backend_.fault("GET", "pack_config", {{"status", 503}, {"json", {{"message", "down"}}}},
                 {{"organization_id", "eq.org-2"}});
  backend_.cloud().clear_log();
  // The row of org-2 holds 9 but can't be read, so the global 30 applies. The fault is limited to
  // the organisation's filter, which lets the second read through.
  EXPECT_EQ(throttle("org-2"), 30);
  EXPECT_EQ(throttle_reads(), (std::vector<std::string>{"eq.org-2", ""}));
}

TEST_F(StandaloneRestTest, ThrottleOrganisationIdIsOneEncodedValue) {
  // The id contains the characters that separate query parameters. Pasted in unencoded, it would
  // add a second organization_id filter to the request.
  const std::string org = "o&organization_id=is.null,x)";
  config_row(std::nullopt, 30);
  config_row(org, 11);
  // 11 is the row stored under the odd id itself; 30 would mean the global row had answered.
  EXPECT_EQ(throttle(org), 11);
  json first = backend_.requests()[0];
  // Checks the raw query, since the decoded parameters would not show whether the ampersand was
  // encoded.
  EXPECT_EQ(first["query"].get<std::string>().find('&' + std::string("organization_id=is.null")), std::string::npos);
}

}  // namespace
}  // namespace corvane::standalone
