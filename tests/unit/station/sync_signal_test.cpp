// The sync-signal subscription's pure parts: the subscription set and hub map, the realtime
// endpoint, the join frame, the refusal detail, the health transition and the signal reader.
#include "core/station/sync_signal.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/cloud/realtime_channel.hpp"
#include "core/station/sync_table_signal.hpp"

namespace corvane::station {
namespace {

using nlohmann::json;

ws::BindingEntry binding(std::string org, std::optional<std::string> row,
                         ws::BindingState state = ws::BindingState::kActive) {
  ws::BindingEntry e;
  e.local_key = "key-" + row.value_or("none");
  e.org_id = std::move(org);
  e.hub_row_id = std::move(row);
  e.state = state;
  return e;
}

config::CloudSection cloud(bool enabled, std::string org, std::optional<std::string> row) {
  config::CloudSection c;
  c.enabled = enabled;
  c.organization_id = std::move(org);
  c.hub_row_id = std::move(row);
  return c;
}

TEST(SyncSubscriptionSetTest, TakesLiveBindingsAndTheEnabledCloudSectionSortedOnce) {
  struct Case {
    const char* what;
    std::vector<ws::BindingEntry> entries;
    config::CloudSection section;
    SyncSubscriptionSet expected;
  };
  const std::vector<Case> cases = {
      {"revoking and row-less bindings are left out",
       {binding("o1", "r1", ws::BindingState::kRevoking), binding("o1", std::nullopt), binding("o1", ""),
        binding("o1", "r2", ws::BindingState::kPending)},
       cloud(false, "o1", "r9"),
       {{"o1", "r2"}}},
      {"cloud pair only when enabled with a row id", {}, cloud(true, "o1", ""), {}},
      {"cloud pair without a row id", {}, cloud(true, "o1", std::nullopt), {}},
      {"cloud pair joins the bindings", {binding("o2", "r1")}, cloud(true, "o1", "r5"), {{"o1", "r5"}, {"o2", "r1"}}},
      {"sorted by org, then row, bytewise",
       {binding("ob", "r2"), binding("oa", "r3"), binding("oa", "R9"), binding("oa", "\xc3\xa9")},
       cloud(true, "oa", "r1"),
       {{"oa", "R9"}, {"oa", "r1"}, {"oa", "r3"}, {"oa", "\xc3\xa9"}, {"ob", "r2"}}},
      {"a pair from a binding and the cloud section once",
       {binding("o1", "r1"), binding("o1", "r1")},
       cloud(true, "o1", "r1"),
       {{"o1", "r1"}}},
      {"one row under two orgs stays twice",
       {binding("o2", "r1")},
       cloud(true, "o1", "r1"),
       {{"o1", "r1"}, {"o2", "r1"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sync_subscription_set_for_tests(c.entries, c.section), c.expected) << c.what;
  }
}

TEST(SyncSubscriptionSetTest, HubMapTakesTheLaterPairOfARow) {
  const std::vector<ws::BindingEntry> entries = {binding("org-b", "r1"), binding("org-a", "r1"),
                                                 binding("org-a", "r2")};
  const auto set = sync_subscription_set_for_tests(entries, cloud(false, "", std::nullopt));
  const auto map = sync_hub_map(set);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("r1"), "org-b");
  EXPECT_EQ(map.at("r2"), "org-a");
}

TEST(SyncSignalEndpointTest, KeepsWhatFollowsTheStrippedSchemes) {
  struct Case {
    std::string base;
    std::string url;
    std::string target;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"https://https://h", "wss://h/realtime/v1/websocket?apikey=K&vsn=1.0.0",
       "/realtime/v1/websocket?apikey=K&vsn=1.0.0", 443},
      {"http://h:1", "wss://h:1/realtime/v1/websocket?apikey=K&vsn=1.0.0", "/realtime/v1/websocket?apikey=K&vsn=1.0.0",
       1},
      {"https://h/", "wss://h//realtime/v1/websocket?apikey=K&vsn=1.0.0", "//realtime/v1/websocket?apikey=K&vsn=1.0.0",
       443},
  };
  for (const auto& c : cases) {
    const auto address = cloud::realtime_address(c.base, "K");
    ASSERT_TRUE(address) << c.base << ": " << address.error().text;
    EXPECT_EQ(address->url, c.url) << c.base;
    EXPECT_EQ(address->host, "h") << c.base;
    EXPECT_EQ(address->port, c.port) << c.base;
    EXPECT_EQ(address->target, c.target) << c.base;
  }
}

TEST(SyncSignalJoinTest, OneInsertEntryPerPairWithEncodedRowIds) {
  const SyncSubscriptionSet set = {{"o1", "8c0e6f8e-3b7a-4f51-9d0a-2f1b7a6c5d4e"}, {"o2", "r&x=1,2"}};
  const json expected = json::parse(R"({
    "topic": "realtime:corvane_sync_signals", "event": "phx_join", "ref": "1", "join_ref": "1",
    "payload": {"config": {
      "broadcast": {"ack": false, "self": false},
      "presence": {"key": ""},
      "postgres_changes": [
        {"event": "INSERT", "schema": "public", "table": "corvane_sync_signals",
         "filter": "hub_id=eq.8c0e6f8e-3b7a-4f51-9d0a-2f1b7a6c5d4e"},
        {"event": "INSERT", "schema": "public", "table": "corvane_sync_signals", "filter": "hub_id=eq.r%26x%3D1%2C2"}]}}})");
  EXPECT_EQ(sync_signal_join_frame(set), expected);
}

TEST(SyncSignalJoinTest, RejectionDetail) {
  // 598 characters, 600 with the quotes of the JSON text.
  const std::string long_text(598, 'x');
  std::string wide;
  for (int i = 0; i < 599; ++i) wide += "\xc3\xa9";  // two bytes per character
  struct Case {
    const char* what;
    json reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"response kept whole", json{{"payload", {{"status", "error"}, {"response", {{"reason", "bad"}}}}}},
       R"({"reason":"bad"})"},
      {"payload without response", json{{"payload", {{"status", "error"}}}}, R"({"status":"error"})"},
      {"no payload", json{{"event", "phx_reply"}}, "（无 payload）"},
      {"600 characters cut to 500", json{{"payload", {{"status", "error"}, {"response", long_text}}}},
       "\"" + long_text.substr(0, 499) + "…（已截断）"},
      {"characters, not bytes", json{{"payload", {{"status", "error"}, {"response", wide}}}},
       "\"" + wide.substr(0, 499 * 2) + "…（已截断）"},
      {"exactly 500 stays", json{{"payload", {{"response", std::string(498, 'y')}}}},
       "\"" + std::string(498, 'y') + "\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_join_rejection(c.reply), c.expected) << c.what;
  }
  EXPECT_EQ(json(long_text).dump().size(), 600u);
}

TEST(SyncSignalHealthTest, OnlyAChangeMakesAnEvent) {
  EXPECT_FALSE(live_wake_transition(false, false));
  EXPECT_FALSE(live_wake_transition(true, true));
  const auto up = live_wake_transition(false, true);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->level, "warning");
  EXPECT_EQ(up->step, "live_wake_health");
  EXPECT_EQ(up->error_code, "LIVE_WAKE_HEALTHY");
  EXPECT_EQ(up->message, "领取面信号通道变迁：healthy=false→true（订阅 join 成功，双领取轮切兜底档）");
  const auto down = live_wake_transition(true, false);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->level, "warning");
  EXPECT_EQ(down->step, "live_wake_health");
  EXPECT_EQ(down->error_code, "LIVE_WAKE_UNHEALTHY");
  EXPECT_EQ(down->message, "领取面信号通道变迁：healthy=true→false（信号通道降级，双领取轮回落 claim_poll 原节奏）");
}

json message(json record, std::string type = "INSERT", std::string event = "postgres_changes") {
  return {{"event", event}, {"payload", {{"data", {{"type", type}, {"record", std::move(record)}}}}}};
}

TEST(ParseSyncSignalTest, OnlyInsertedRowsWithTextHubAndDomain) {
  const json row = {{"hub_id", "h1"}, {"domain", "hub.upgrade"}};
  struct Case {
    const char* what;
    json value;
  };
  const std::vector<Case> refused = {
      {"update", message(row, "UPDATE")},
      {"delete", message(row, "DELETE")},
      {"other event", message(row, "INSERT", "broadcast")},
      {"numeric hub id", message({{"hub_id", 7}, {"domain", "hub.upgrade"}})},
      {"numeric domain", message({{"hub_id", "h1"}, {"domain", 1}})},
      {"no hub id", message({{"domain", "hub.upgrade"}})},
      {"no domain", message({{"hub_id", "h1"}})},
      {"record not an object", message("h1")},
      {"no record", json{{"event", "postgres_changes"}, {"payload", {{"data", {{"type", "INSERT"}}}}}}},
      {"no data", json{{"event", "postgres_changes"}, {"payload", json::object()}}},
      {"type not text", json{{"event", "postgres_changes"}, {"payload", {{"data", {{"type", 1}, {"record", row}}}}}}},
      {"not an object", json::array({1, 2})},
  };
  for (const auto& c : refused) EXPECT_FALSE(parse_sync_signal(c.value)) << c.what;

  const auto full =
      parse_sync_signal(message({{"hub_id", "h1"},
                                 {"domain", "vision.session"},
                                 {"trace_id", " t-1 "},
                                 {"payload", {{"change", ""}, {"camera_id", "cam-1"}, {"session_id", " s1"}}}}));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->hub_id, "h1");
  EXPECT_EQ(full->domain, "vision.session");
  EXPECT_EQ(full->trace_id, " t-1 ");
  EXPECT_EQ(full->change, "");
  EXPECT_EQ(full->camera_id, "cam-1");
  EXPECT_EQ(full->session_id, " s1");

  const auto bare =
      parse_sync_signal(message({{"hub_id", "h1"},
                                 {"domain", "x"},
                                 {"trace_id", " \t\u3000"},
                                 {"payload", {{"change", 5}, {"camera_id", nullptr}, {"session_id", "  "}}}}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->trace_id, std::nullopt);
  EXPECT_EQ(bare->change, std::nullopt);
  EXPECT_EQ(bare->camera_id, std::nullopt);
  EXPECT_EQ(bare->session_id, std::nullopt);

  const auto no_payload = parse_sync_signal(message({{"hub_id", "h1"}, {"domain", "x"}, {"payload", "text"}}));
  ASSERT_TRUE(no_payload);
  EXPECT_EQ(no_payload->change, std::nullopt);
}

}  // namespace
}  // namespace corvane::station
