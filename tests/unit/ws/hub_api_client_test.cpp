// The hub API client against the fake cloud's hub-API routes: addresses, headers, refusals and
// reply handling of the roster, the row actions, the activation receipt, the JSON posts and the
// rename.
#include "core/station/hub_api_client.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/unit/ws/ws_server_peers.hpp"

using namespace corvane;
using corvane::testing::FakeCloud;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Runs the client's coroutines to their end against a local fake cloud. A test registers a route
// with canned responses, calls a helper that blocks until the outcome is there, and then reads
// from requests() what the fake received. Failures come back as values, so refusals are checked
// through error().text.
class HubApiClientTest : public ::testing::Test {
 protected:
  // The base ends in two extra slashes, while the paths checked later have a single one, so these
  // calls also show that the client trims the base.
  ws::HubRowTarget target(std::string row = "row-1") {
    return ws::HubRowTarget{cloud_.plain_base_url() + "//", "anon-key", std::move(row), "proof-digest"};
  }
  // Bound to the action name "activate", which is why that word appears in the texts expected for
  // failed and refused receipts.
  Result<json> receipt(ws::HubRowTarget t) {
    return runtime_.block_on(station::post_hub_row_receipt(std::move(t), "activate"));
  }
  // A name of nullopt clears the display name; it is sent as JSON null.
  Result<json> rename(ws::HubRowTarget t, std::optional<std::string> name) {
    return runtime_.block_on(station::rename_hub_in_cloud(std::move(t), std::move(name)));
  }
  Result<ws::RosterReply> roster(ws::HubRowTarget t, std::string hub_local_id = "hub-1",
                                 std::vector<std::string> row_ids = {}, station::HubApiOptions options = {}) {
    return runtime_.block_on(station::fetch_roster(std::move(t), std::move(hub_local_id), std::move(row_ids), options));
  }
  Status action(ws::HubRowTarget t, std::string name, json body) {
    return runtime_.block_on(station::post_hub_row_action(std::move(t), std::move(name), std::move(body)));
  }
  // Takes no body, and the client posts an empty JSON object for it. Like action() it returns a
  // Status, so the caller sees success or an error but no reply body.
  Status send(ws::HubRowTarget t, std::string name) {
    return runtime_.block_on(station::send_hub_row_action(std::move(t), std::move(name)));
  }
  // Works without a row target: base, token and path are given one by one, and the two row headers
  // are not sent.
  Result<json> post_json(std::string base, std::string token, std::string path, json body) {
    return runtime_.block_on(
        station::post_hub_row_action_json(std::move(base), std::move(token), std::move(path), std::move(body)));
  }
  // The value of the first header with the name, as the fake received it.
  static std::optional<std::string> header_of(const json& request, const std::string& name) {
    // Headers are recorded as [name, value] pairs. The name is compared exactly, including its
    // case. The nullopt below means that the header was absent, which differs from a header with
    // an empty value.
    for (const json& header : request["headers"]) {
      if (header[0] == name) return header[1].get<std::string>();
    }
    return std::nullopt;
  }
  // The case loops call this repeatedly for the same method and path and rely on the newest route
  // giving the answer. The responses are a list, and a list with one entry also serves repeated
  // requests.
  void route(const std::string& method, const std::string& path, const json& responses) {
    cloud_.add_route({{"method", method}, {"path", path}, {"responses", responses}});
  }
  // The log grows until clear_log, so a test that sends more than one request has to allow for the
  // earlier ones when it counts.
  json requests() { return cloud_.log({{"kind", "http"}, {"path_prefix", "/api/"}}); }

  // Declared before the runtime and therefore destroyed after it, so the fake is still there while
  // the runtime goes away.
  FakeCloud cloud_;
  runtime::TaskRuntime runtime_{2};
};

TEST_F(HubApiClientTest, ReceiptRequestShape) {
  route("POST", "/api/corvanes/{row}/activate", json::array({{{"status", 200}, {"json", {{"ok", true}}}}}));
  // The space and the slash tell the two uses of the row id apart. The path carries it
  // percent-encoded as row%20a%2Fb, so the slash can't split the segment, while the x-hub-row-id
  // header carries it unchanged.
  const auto reply = receipt(target("row a/b"));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(*reply, json({{"ok", true}}));
  const json seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/api/corvanes/row%20a%2Fb/activate");
  EXPECT_EQ(seen[0]["method"], "POST");
  // An action without content still posts an empty JSON object, in line with its Content-Type.
  EXPECT_EQ(seen[0]["body"], "{}");
  // Collects the headers the client sets itself; others, such as Host, stay out of the comparison.
  // JSON arrays compare in order, so the order in which the four are sent is checked too.
  json names = json::array();
  for (const json& header : seen[0]["headers"]) {
    const std::string name = header[0].get<std::string>();
    if (name == "Authorization" || name.starts_with("x-hub") || name == "Content-Type") names.push_back(header);
  }
  EXPECT_EQ(names, json::parse(R"([["Authorization","Bearer anon-key"],["x-hub-row-id","row a/b"],
                                   ["x-hub-device-proof","proof-digest"],["Content-Type","application/json"]])"));
}

// The two empty values are treated differently: an empty token drops the Authorization header,
// while an empty proof is still sent as a header without a value. A 204 has no body and reads as
// JSON null.
TEST_F(HubApiClientTest, EmptyTokenSendsNoAuthorizationButEmptyProof) {
  route("POST", "/api/corvanes/{row}/activate", json::array({{{"status", 204}}}));
  ws::HubRowTarget t = target();
  t.token.clear();
  t.device_proof.clear();
  const auto reply = receipt(t);
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_TRUE(reply->is_null());
  const json seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  // Starts false and is set from the header's value, so a missing header and one with content both
  // fail the check at the end.
  bool proof_sent = false;
  for (const json& header : seen[0]["headers"]) {
    EXPECT_NE(header[0], "Authorization");
    if (header[0] == "x-hub-device-proof") proof_sent = header[1] == "";
  }
  EXPECT_TRUE(proof_sent);
}

TEST_F(HubApiClientTest, ReceiptOutcomes) {
  struct Case {
    std::string name;
    json response;
    // nullopt marks a refusal. A successful reply that is JSON null is written json(nullptr)
    // instead.
    std::optional<json> value;
    std::string error;  // start of the text when refused
  };
  const std::string long_body(300, 'x');
  // A blank body counts as null, so it is a success. 401 and 403 get the prefix "AUTH: ", while
  // the 500 keeps its body, cut from 300 to 200 characters. The oversized reply is 1 MiB plus 10
  // spaces: blank text would read as null, so its size alone makes it fail.
  const Case cases[] = {
      {"empty 200", {{"status", 200}, {"text", " \n"}}, json(nullptr), ""},
      {"receipt",
       {{"status", 200}, {"json", {{"data", {{"bindingState", "pending"}}}}}},
       json({{"data", {{"bindingState", "pending"}}}}),
       ""},
      {"not JSON", {{"status", 200}, {"text", "<html>"}}, std::nullopt, "activate 回执解析失败: "},
      {"401", {{"status", 401}, {"json", {{"error", "bad"}}}}, std::nullopt, "AUTH: activate 被拒 401 Unauthorized"},
      {"403", {{"status", 403}}, std::nullopt, "AUTH: activate 被拒 403 Forbidden"},
      {"500 with a long body",
       {{"status", 500}, {"text", long_body}},
       std::nullopt,
       "activate 被拒 500 Internal Server Error: " + std::string(200, 'x')},
      {"over 1 MiB",
       {{"status", 200}, {"text", std::string(1024 * 1024 + 10, ' ')}},
       std::nullopt,
       "activate 请求失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    route("POST", "/api/corvanes/{row}/activate", json::array({c.response}));
    const auto reply = receipt(target());
    if (c.value) {
      ASSERT_TRUE(reply) << reply.error().text;
      EXPECT_EQ(*reply, *c.value);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_THAT(reply.error().text, StartsWith(c.error));
      // A prefix check would also accept the uncut 300 characters, so the whole text is compared
      // here.
      if (c.name == "500 with a long body") EXPECT_EQ(reply.error().text, c.error);
    }
  }
}

TEST_F(HubApiClientTest, RefusedHeaderValuesSendNothing) {
  struct Case {
    std::string name;
    ws::HubRowTarget target;
    std::string error;
  };
  const std::string base = cloud_.plain_base_url();
  // A line feed, a carriage return and DEL are control characters that a header value must not
  // hold. They sit in a different field each time, and the error says which field it was without
  // repeating its value.
  const Case cases[] = {
      {"token with a line feed", {base, "anon\nkey", "row-1", "p"}, "通道凭证头非法"},
      {"row id with a carriage return", {base, "k", "row\r1", "p"}, "Hub 行 id 头非法"},
      {"proof with DEL", {base, "k", "row-1", "p\x7f"}, "设备自证头非法"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = receipt(c.target);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text, c.error);
    // The rename sends the same three values as headers and has to refuse with the same text.
    const auto renamed = rename(c.target, "n");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().text, c.error);
  }
  // A TAB is allowed.
  route("POST", "/api/corvanes/{row}/activate", json::array({{{"status", 204}}}));
  EXPECT_TRUE(receipt({base, "a\tb", "row-1", "p"}));
  // The log was not cleared in this test, so a single entry means that none of the refused calls
  // above reached the fake.
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(HubApiClientTest, RenameRequestAndRefusals) {
  route("PATCH", "/api/wms/corvanes/{row}", json::array({{{"status", 200}, {"json", {{"display_name", "Desk 2"}}}}}));
  const auto renamed = rename(target("row-9"), "Desk 2");
  ASSERT_TRUE(renamed) << renamed.error().text;
  EXPECT_EQ(*renamed, json({{"display_name", "Desk 2"}}));
  const json seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/api/wms/corvanes/row-9");
  EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>()), json({{"display_name", "Desk 2"}}));

  const auto cleared_route = json::array({{{"status", 200}, {"json", json::object()}}});
  route("PATCH", "/api/wms/corvanes/{row}", cleared_route);
  // Clearing the name sends the member as an explicit null instead of leaving it out, as the body
  // below shows.
  ASSERT_TRUE(rename(target("row-9"), std::nullopt));
  EXPECT_EQ(json::parse(requests().back()["body"].get<std::string>()), json({{"display_name", nullptr}}));

  struct Case {
    std::string name;
    json response;
    std::string error;
  };
  // The detail can be error as text, the message inside an error object, a message at the top or
  // the plain body. A 403 has no "AUTH: " prefix here, unlike the row actions, and an empty 2xx
  // body is a parse failure, where a receipt would read as null.
  const Case cases[] = {
      {"error text", {{"status", 403}, {"json", {{"error", "not yours"}}}}, "改名被拒 403 Forbidden: not yours"},
      {"error object",
       {{"status", 409}, {"json", {{"error", {{"message", "taken"}}}}}},
       "改名被拒 409 Conflict: taken"},
      {"top-level message",
       {{"status", 400}, {"json", {{"message", "too long"}}}},
       "改名被拒 400 Bad Request: too long"},
      {"plain text",
       {{"status", 502}, {"text", std::string(250, 'y')}},
       "改名被拒 502 Bad Gateway: " + std::string(200, 'y')},
      {"2xx without JSON", {{"status", 200}, {"text", ""}}, "改名响应解析失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    route("PATCH", "/api/wms/corvanes/{row}", json::array({c.response}));
    const auto reply = rename(target(), "x");
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().text, StartsWith(c.error));
  }
}

TEST_F(HubApiClientTest, UnreachableHost) {
  // With nothing listening on the port the connection itself fails, so there is no HTTP status to
  // report. The two calls word this differently, and the rename adds that nothing was changed
  // locally.
  const std::string base = "http://127.0.0.1:" + std::to_string(corvane::testing::free_port());
  const auto reply = receipt({base, "k", "row-1", "p"});
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().text, StartsWith("activate 请求失败: "));
  const auto renamed = rename({base, "k", "row-1", "p"}, "n");
  ASSERT_FALSE(renamed);
  EXPECT_THAT(renamed.error().text, StartsWith("改名请求失败（网络不可达，本地未改动）: "));
}

// A checked roster with the rows' ids, the rest of the reply as given.
json roster_reply(json rows, json extra = json::object()) {
  // The count is taken from the rows, so the reply is consistent unless a case changes it. The
  // snapshot has an offset of eight hours.
  json reply = {{"rows", rows}, {"count", rows.size()}, {"snapshot_at", "2024-05-01T08:00:00+08:00"}};
  // Extra members overwrite those already there, so a case can spoil a single one: three rows with
  // {"count": 2} give a reply that claims 2.
  for (auto& [key, value] : extra.items()) reply[key] = value;
  return reply;
}

TEST_F(HubApiClientTest, RosterAddressAndHeaders) {
  // One response serves the requests of all cases, since they differ in what is sent. An empty
  // roster with count 0 is a valid reply.
  route("GET", "/api/corvanes/roster", json::array({{{"json", roster_reply(json::array())}}}));
  struct Case {
    std::string name;
    std::string base_suffix;
    std::string hub_local_id;
    std::vector<std::string> row_ids;
    std::string query;
  };
  // Row ids are trimmed before they are encoded, so " a b " becomes a%20b. Blank ones are dropped,
  // and when none is left the row_ids parameter is missing altogether. The comma between ids stays
  // bare, while a slash inside an id becomes %2F. The letter é is two bytes in UTF-8 and gives
  // %C3%A9. Bases ending in no slash, one or three lead to the same path.
  const Case cases[] = {
      {"row ids trimmed, blank left out, encoded",
       "",
       "hub-1",
       {" a b ", " ", "x/y"},
       "hub_local_id=hub-1&row_ids=a%20b,x%2Fy"},
      {"no row ids", "/", "hub-1", {}, "hub_local_id=hub-1"},
      {"only blank row ids", "///", "hub-1", {"", " \t"}, "hub_local_id=hub-1"},
      {"hub id with a space and a non-ASCII letter", "", "desk 1é", {"r1"}, "hub_local_id=desk%201%C3%A9&row_ids=r1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the earlier cases' requests would still be in the log, and the count of one
    // would fail from the second case on.
    cloud_.clear_log();
    ws::HubRowTarget t{cloud_.plain_base_url() + c.base_suffix, "anon-key", "row-1", "proof-digest"};
    const auto reply = roster(t, c.hub_local_id, c.row_ids);
    ASSERT_TRUE(reply) << reply.error().text;
    const json seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "GET");
    EXPECT_EQ(seen[0]["path"], "/api/corvanes/roster");
    EXPECT_EQ(seen[0]["query"], c.query);
    EXPECT_EQ(header_of(seen[0], "Authorization"), "Bearer anon-key");
    EXPECT_EQ(header_of(seen[0], "x-hub-row-id"), "row-1");
    EXPECT_EQ(header_of(seen[0], "x-hub-device-proof"), "proof-digest");
  }
}

TEST_F(HubApiClientTest, RosterReader) {
  // Three rows for the cases whose count doesn't fit, by value (2) or by form (-1, 1.5 and 3.0).
  const json rows3 = json::array({{{"id", "a"}}, {{"id", "b"}}, {{"id", "c"}}});
  struct Case {
    std::string name;
    json response;
    std::string error;  // empty: the reply is read; a text ending in ": " is a prefix
    // Set for the cases with an empty error and null for the others. Calling an empty
    // std::function throws, so a new success case needs a check.
    std::function<void(const ws::RosterReply&)> check;
  };
  // A flaw in one row refuses the whole roster. The count must be a non-negative integer in its
  // JSON form, so 3.0 is refused even for three rows. Ids must be unique, so two rows r1 with
  // count 2 fail as well. An id that is present but not text is not replaced by hub_row_id. Of a
  // bad state in row a and a later repeated b, the bad state is reported.
  const std::vector<Case> cases = {
      {"data wrapper, snapshot with an offset, defaults",
       {{"json", {{"data", roster_reply(json::array({{{"id", "r1"}, {"state", "pending"}}}))}}}},
       "",
       [](const ws::RosterReply& r) {
         // The roster sits inside a data member in this case and is read like a bare one.
         ASSERT_EQ(r.rows.size(), 1u);
         EXPECT_EQ(r.rows[0].row_id, "r1");
         EXPECT_EQ(r.rows[0].state, "pending");
         EXPECT_EQ(r.count, 1u);
         // 08:00 at +08:00 is midnight UTC.
         EXPECT_EQ(format_rfc3339(r.snapshot_at), "2024-05-01T00:00:00Z");
         // The reply has no config member, so the defaults hold: 10 minutes, 10 minutes and 4
         // slots.
         EXPECT_EQ(r.roster_grace_minutes, 10);
         EXPECT_EQ(r.pair_pending_ttl_minutes, 10);
         EXPECT_EQ(r.browser_slot_max, 4);
         EXPECT_TRUE(r.rows[0].browser_slot_revoke_requests.empty());
         EXPECT_FALSE(r.rows[0].organization_id);
         // An absent display_name means keep. Null or a number means clear, as the case with three
         // rows shows.
         EXPECT_EQ(r.rows[0].display_name, ws::DisplayNameChange::keep());
       }},
      {"bindings in place of rows, hub_row_id in place of id",
       {{"json",
         {{"bindings", json::array({{{"hub_row_id", "r2"}}})}, {"count", 1}, {"snapshot_at", "2024-05-01T00:00:00Z"}}}},
       "",
       [](const ws::RosterReply& r) {
         // The alternative spelling gives the same result: bindings is read as the rows and
         // hub_row_id as the id. A row without a state counts as active.
         ASSERT_EQ(r.rows.size(), 1u);
         EXPECT_EQ(r.rows[0].row_id, "r2");
         EXPECT_EQ(r.rows[0].state, "active");
       }},
      {"rows not an array though bindings is one",
       {{"json",
         {{"rows", json::object()},
          {"bindings", json::array()},
          {"count", 0},
          {"snapshot_at", "2024-05-01T00:00:00Z"}}}},
       "roster 响应缺 rows 数组",
       nullptr},
      {"neither rows nor bindings",
       {{"json", {{"count", 0}, {"snapshot_at", "2024-05-01T00:00:00Z"}}}},
       "roster 响应缺 rows 数组",
       nullptr},
      {"first present state key decides",
       {{"json", roster_reply(json::array({{{"id", "r1"}, {"binding_state", nullptr}, {"state", "revoked"}},
                                           {{"id", "r2"}, {"binding_state", "suspended"}, {"state", "revoked"}}}))}},
       "",
       [](const ws::RosterReply& r) {
         ASSERT_EQ(r.rows.size(), 2u);
         // binding_state is present, though null, so it decides and "revoked" in state is not
         // looked at. The null then gives the default, active.
         EXPECT_EQ(r.rows[0].state, "active");
         EXPECT_EQ(r.rows[1].state, "suspended");
       }},
      {"a row without a text id",
       {{"json", roster_reply(json::array({{{"id", 7}, {"hub_row_id", "r1"}}}))}},
       "roster 行缺 id",
       nullptr},
      {"count differs from the rows",
       {{"json", roster_reply(rows3, {{"count", 2}})}},
       "roster 行数断言失败：count=2 实收 3 行",
       nullptr},
      {"negative count", {{"json", roster_reply(rows3, {{"count", -1}})}}, "roster 响应缺 count", nullptr},
      {"fractional count", {{"json", roster_reply(rows3, {{"count", 1.5}})}}, "roster 响应缺 count", nullptr},
      {"count written as 3.0", {{"json", roster_reply(rows3, {{"count", 3.0}})}}, "roster 响应缺 count", nullptr},
      {"missing snapshot", {{"json", {{"rows", json::array()}, {"count", 0}}}}, "roster 响应缺 snapshot_at", nullptr},
      {"snapshot not RFC 3339",
       {{"json", roster_reply(json::array(), {{"snapshot_at", "yesterday"}})}},
       "roster snapshot_at 解析失败: ",
       nullptr},
      {"duplicate id with a matching count",
       {{"json", roster_reply(json::array({{{"id", "r1"}}, {{"id", "r1"}}}))}},
       "roster 行 id 重复：r1",
       nullptr},
      {"invalid state reported before a later duplicate",
       {{"json", roster_reply(json::array({{{"id", "a"}, {"state", "gone"}}, {{"id", "b"}}, {{"id", "b"}}}))}},
       "roster 行状态不自洽：a = gone",
       nullptr},
      {"settings: fractions and overflow give the default, negatives stay",
       {{"json", roster_reply(json::array(), {{"config",
                                               {{"browser_slot_max", 1.5},
                                                {"roster_grace_minutes", -5},
                                                {"pair_pending_ttl_minutes", 9223372036854775808ull}}}})}},
       "",
       [](const ws::RosterReply& r) {
         // 1.5 is no integer, and 9223372036854775808 is one more than a signed 64-bit integer can
         // hold, so both give way to the defaults 4 and 10. The -5 is kept although it is
         // negative.
         EXPECT_EQ(r.browser_slot_max, 4);
         EXPECT_EQ(r.roster_grace_minutes, -5);
         EXPECT_EQ(r.pair_pending_ttl_minutes, 10);
       }},
      {"settings within range",
       {{"json",
         roster_reply(json::array(), {{"config", {{"browser_slot_max", 2}, {"pair_pending_ttl_minutes", 0}}}})}},
       "",
       [](const ws::RosterReply& r) {
         EXPECT_EQ(r.browser_slot_max, 2);
         // Zero is taken as a setting of its own and not as a sign for the default.
         EXPECT_EQ(r.pair_pending_ttl_minutes, 0);
       }},
      {"slot revoke requests, organisation and display names",
       {{"json",
         roster_reply(json::array({{{"id", "r1"},
                                    {"organization_id", "org-1"},
                                    {"display_name", "Desk 4"},
                                    {"browser_slot_revoke_requests",
                                     json::array({{{"slot_id", ""}},
                                                  {{"slot_id", "s1"}},
                                                  {{"slot_id", 5}},
                                                  {{"slot_id", "s2"}, {"requested_at", "2024-05-01T00:00:00Z"}},
                                                  "s3"})}},
                                   {{"id", "r2"}, {"display_name", nullptr}, {"organization_id", 3}},
                                   {{"id", "r3"}, {"display_name", 12}, {"browser_slot_revoke_requests", "s1"}}}))}},
       "",
       [](const ws::RosterReply& r) {
         ASSERT_EQ(r.rows.size(), 3u);
         EXPECT_EQ(r.rows[0].organization_id, "org-1");
         EXPECT_EQ(r.rows[0].display_name, ws::DisplayNameChange::set("Desk 4"));
         // Two of the five requests remain. The empty id, the number 5 and the bare text "s3" are
         // skipped without failing the roster. requested_at is optional and is carried over as
         // text.
         EXPECT_EQ(r.rows[0].browser_slot_revoke_requests,
                   (std::vector<ws::SlotRevokeRequest>{{"s1", std::nullopt}, {"s2", "2024-05-01T00:00:00Z"}}));
         // An organization_id that is not text counts as absent.
         EXPECT_FALSE(r.rows[1].organization_id);
         EXPECT_EQ(r.rows[1].display_name, ws::DisplayNameChange::clear());
         EXPECT_EQ(r.rows[2].display_name, ws::DisplayNameChange::clear());
         // Text in place of the array gives no requests and no error.
         EXPECT_TRUE(r.rows[2].browser_slot_revoke_requests.empty());
       }},
      {"401", {{"status", 401}, {"json", {{"error", "no"}}}}, "AUTH: roster 被拒 401 Unauthorized", nullptr},
      {"403", {{"status", 403}}, "AUTH: roster 被拒 403 Forbidden", nullptr},
      {"500 with its body",
       {{"status", 500}, {"text", "down"}},
       "roster 被拒 500 Internal Server Error: down",
       nullptr},
      {"empty body", {{"status", 200}, {"text", ""}}, "roster JSON 解析失败: ", nullptr},
      {"body cut off",
       {{"status", 200}, {"text", std::string(4000, ' ')}, {"drop", "mid_body"}},
       "roster 响应读取失败: ",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    route("GET", "/api/corvanes/roster", json::array({c.response}));
    const auto reply = roster(target());
    // The expected error picks the kind of check: empty means success, an ending ": " makes it a
    // prefix, and otherwise the text must match in full.
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << reply.error().text;
      c.check(*reply);
    } else if (c.error.ends_with(": ")) {
      ASSERT_FALSE(reply);
      EXPECT_THAT(reply.error().text, StartsWith(c.error));
      // The prefix alone is not enough; the cause has to follow it.
      EXPECT_GT(reply.error().text.size(), c.error.size());
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().text, c.error);
    }
  }
}

TEST_F(HubApiClientTest, RowActionRequestAndOutcomes) {
  // A 200 without a body is enough here, since a row action doesn't need JSON in the reply.
  route("POST", "/api/corvanes/{row}/audit-events", json::array({{{"status", 200}}}));
  ASSERT_TRUE(action(target("a/b"), "audit-events", {{"events", json::array({{{"event_id", "e1"}}})}}));
  json seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/api/corvanes/a%2Fb/audit-events");
  // The fake decodes the row back to a/b, which shows that the encoded slash stayed within one
  // path segment.
  EXPECT_EQ(seen[0]["route_params"]["row"], "a/b");
  EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>()), json({{"events", json::array({{{"event_id", "e1"}}})}}));
  EXPECT_EQ(header_of(seen[0], "x-hub-row-id"), "a/b");
  EXPECT_EQ(header_of(seen[0], "Content-Type"), "application/json");

  struct Case {
    std::string name;
    json response;
    std::string error;  // empty: success
  };
  const std::string long_body(1000, 'z');
  // The status decides about success: a 2xx holds even if its body is no JSON, exceeds the cap or
  // breaks off. For a refusal the body is mere detail, so one that breaks off leaves nothing after
  // the colon, and 1000 characters are cut to 200. A token or proof echoed in the reply is
  // replaced by ***, which keeps it out of the error text.
  const Case cases[] = {
      {"204", {{"status", 204}}, ""},
      {"200 with a body that is no JSON", {{"status", 200}, {"text", "<html>"}}, ""},
      {"2xx with a body past the reply cap", {{"status", 201}, {"text", std::string(1024 * 1024 + 10, 'x')}}, ""},
      {"2xx cut off in its body", {{"status", 200}, {"text", std::string(4000, 'x')}, {"drop", "mid_body"}}, ""},
      {"403", {{"status", 403}, {"json", {{"error", "not yours"}}}}, "AUTH: unbind 被拒 403 Forbidden"},
      {"401", {{"status", 401}}, "AUTH: unbind 被拒 401 Unauthorized"},
      {"500 with 1000 characters",
       {{"status", 500}, {"text", long_body}},
       "unbind 被拒 500 Internal Server Error: " + std::string(200, 'z')},
      {"409 cut off in its body",
       {{"status", 409}, {"text", std::string(4000, 'x')}, {"drop", "mid_body"}},
       "unbind 被拒 409 Conflict: "},
      {"refusal echoing the credentials",
       {{"status", 400}, {"text", "got anon-key and proof-digest"}},
       "unbind 被拒 400 Bad Request: got *** and ***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the audit-events request and those of earlier cases, so that exactly one request is
    // counted per case.
    cloud_.clear_log();
    route("POST", "/api/corvanes/{row}/unbind", json::array({c.response}));
    const Status sent = send(target(), "unbind");
    if (c.error.empty()) {
      EXPECT_TRUE(sent) << sent.error().text;
    } else {
      ASSERT_FALSE(sent);
      // Compared in full, which also pins the cut at 200 characters and the masking.
      EXPECT_EQ(sent.error().text, c.error);
    }
    seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["body"], "{}");
  }
}

TEST_F(HubApiClientTest, JsonPostRequestAndOutcomes) {
  route("POST", "/api/corvanes/claim", json::array({{{"json", {{"deliveries", json::array()}}}}}));
  // The base ends in two slashes and the path begins with none; they must meet in a single slash.
  const auto reply =
      post_json(cloud_.plain_base_url() + "//", "anon-key", "api/corvanes/claim", {{"pairing_code", "234567"}});
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(*reply, json({{"deliveries", json::array()}}));
  const json seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/api/corvanes/claim");
  EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>()), json({{"pairing_code", "234567"}}));
  EXPECT_EQ(header_of(seen[0], "Authorization"), "Bearer anon-key");
  EXPECT_EQ(header_of(seen[0], "Content-Type"), "application/json");
  // This call is given no row, so neither of the row headers may appear, not even empty.
  EXPECT_FALSE(header_of(seen[0], "x-hub-row-id"));
  EXPECT_FALSE(header_of(seen[0], "x-hub-device-proof"));

  struct Case {
    std::string name;
    json response;
    std::optional<json> value;
    std::string error;  // a text ending in ": " is a prefix
  };
  // A 401 keeps its body here and has no "AUTH: " prefix, unlike the row actions. Three failures
  // have texts of their own: no answer at all, a body that breaks off and a complete body that is
  // no JSON. The broken-off body is made of spaces, so it also shows that part of a reply is not
  // taken for a blank one, which would read as null.
  const Case cases[] = {
      {"blank reply", {{"status", 200}, {"text", " \r\n"}}, json(nullptr), ""},
      {"401 without the credential prefix",
       {{"status", 401}, {"text", "bad key"}},
       std::nullopt,
       "api/corvanes/claim 被拒 401 Unauthorized: bad key"},
      {"no JSON", {{"status", 200}, {"text", "{"}}, std::nullopt, "api/corvanes/claim 响应解析失败: "},
      {"cut off",
       {{"status", 200}, {"text", std::string(4000, ' ')}, {"drop", "mid_body"}},
       std::nullopt,
       "api/corvanes/claim 响应读取失败: "},
      {"no answer", {{"drop", "before"}}, std::nullopt, "api/corvanes/claim 请求失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    route("POST", "/api/corvanes/claim", json::array({c.response}));
    const auto got = post_json(cloud_.plain_base_url(), "anon-key", "api/corvanes/claim", json::object());
    if (c.value) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, *c.value);
    } else if (c.error.ends_with(": ")) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().text, StartsWith(c.error));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

TEST_F(HubApiClientTest, NothingIsSentForRefusedInputs) {
  struct Case {
    std::string name;
    ws::HubRowTarget target;
    std::string error;
  };
  const std::string base = cloud_.plain_base_url();
  // The first three rows spoil a header value, the others the API base, which is checked before
  // the device proof is sent. Plain http passes for the local fake but not for the domain, user
  // info is refused even with a loopback address, and an empty base has no fallback.
  const Case cases[] = {
      {"token with a line feed", {base, "anon\nkey", "row-1", "p"}, "通道凭证头非法"},
      {"row id with a carriage return", {base, "k", "row\r1", "p"}, "Hub 行 id 头非法"},
      {"proof with DEL", {base, "k", "row-1", "p\x7f"}, "设备自证头非法"},
      {"API base of a foreign host",
       {"https://attacker.invalid", "k", "row-1", "p"},
       "api_base 未通过校验，未发送设备自证"},
      {"API base over plain http to a brand domain",
       {"http://quillory.example", "k", "row-1", "p"},
       "api_base 未通过校验，未发送设备自证"},
      {"API base with user info",
       {"http://user:pw@127.0.0.1:9", "k", "row-1", "p"},
       "api_base 未通过校验，未发送设备自证"},
      {"empty API base", {"", "k", "row-1", "p"}, "api_base 未通过校验，未发送设备自证"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Four calls that take a row target are tried in turn and have to refuse with the same text,
    // whatever their method or body.
    const auto fetched = roster(c.target);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().text, c.error);
    const Status posted = action(c.target, "audit-events", json::object());
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error().text, c.error);
    const Status sent = send(c.target, "activate");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text, c.error);
    const auto receipt_reply = receipt(c.target);
    ASSERT_FALSE(receipt_reply);
    EXPECT_EQ(receipt_reply.error().text, c.error);
  }
  // No row id or proof is passed here, so the token is the one header value from the caller that
  // is left to check.
  const auto posted = post_json(base, "anon\nkey", "api/corvanes/claim", json::object());
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().text, "通道凭证头非法");
  // Counts the whole HTTP log, not just the /api/ part that requests() returns. It was not cleared
  // in this test, so it covers the calls of the loop as well.
  EXPECT_EQ(cloud_.log({{"kind", "http"}}).size(), 0u);
}

TEST_F(HubApiClientTest, TheRequestLimitIsTheCallers) {
  // The fake holds its answer back, so the call has to end through the time limit.
  route("GET", "/api/corvanes/roster", json::array({{{"stall", true}}}));
  // The limit of 500 ms is passed in the options of this one call. When it runs out, the text is
  // that of a failed request, the same form as for a host that can't be reached.
  const auto reply = roster(target(), "hub-1", {}, station::HubApiOptions{.timeout = std::chrono::milliseconds(500)});
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().text, StartsWith("roster 请求失败: "));
  // Lets go of the request the fake still holds before the fixture is torn down.
  cloud_.release_stalls();
}

}  // namespace
