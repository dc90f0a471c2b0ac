// The hub API client against the fake cloud's hub-API routes: addresses, headers, refusals and
// reply handling of the activation receipt and the rename.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/runtime/task_runtime.hpp"
#include "core/station/hub_api_client.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/unit/ws/ws_server_peers.hpp"

using namespace corvane;
using corvane::testing::FakeCloud;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using nlohmann::json;

namespace {

class HubApiClientTest : public ::testing::Test {
 protected:
  ws::HubRowTarget target(std::string row = "row-1") {
    return ws::HubRowTarget{cloud_.plain_base_url() + "//", "anon-key", std::move(row), "proof-digest"};
  }
  Result<json> receipt(ws::HubRowTarget t) {
    return runtime_.block_on(station::post_hub_row_receipt(std::move(t), "activate"));
  }
  Result<json> rename(ws::HubRowTarget t, std::optional<std::string> name) {
    return runtime_.block_on(station::rename_hub_in_cloud(std::move(t), std::move(name)));
  }
  void route(const std::string& method, const std::string& path, const json& responses) {
    cloud_.add_route({{"method", method}, {"path", path}, {"responses", responses}});
  }
  json requests() { return cloud_.log({{"kind", "http"}, {"path_prefix", "/api/"}}); }

  FakeCloud cloud_;
  runtime::TaskRuntime runtime_{2};
};

TEST_F(HubApiClientTest, ReceiptRequestShape) {
  route("POST", "/api/corvanes/{row}/activate", json::array({{{"status", 200}, {"json", {{"ok", true}}}}}));
  const auto reply = receipt(target("row a/b"));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(*reply, json({{"ok", true}}));
  const json seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/api/corvanes/row%20a%2Fb/activate");
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["body"], "{}");
  json names = json::array();
  for (const json& header : seen[0]["headers"]) {
    const std::string name = header[0];
    if (name == "Authorization" || name.starts_with("x-hub") || name == "Content-Type") names.push_back(header);
  }
  EXPECT_EQ(names, json::parse(R"([["Authorization","Bearer anon-key"],["x-hub-row-id","row a/b"],
                                   ["x-hub-device-proof","proof-digest"],["Content-Type","application/json"]])"));
}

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
    std::optional<json> value;
    std::string error;  // start of the text when refused
  };
  const std::string long_body(300, 'x');
  const Case cases[] = {
      {"empty 200", {{"status", 200}, {"text", " \n"}}, json(nullptr), ""},
      {"receipt", {{"status", 200}, {"json", {{"data", {{"bindingState", "pending"}}}}}}, json({{"data", {{"bindingState", "pending"}}}}), ""},
      {"not JSON", {{"status", 200}, {"text", "<html>"}}, std::nullopt, "activate 回执解析失败: "},
      {"401", {{"status", 401}, {"json", {{"error", "bad"}}}}, std::nullopt, "AUTH: activate 被拒 401 Unauthorized"},
      {"403", {{"status", 403}}, std::nullopt, "AUTH: activate 被拒 403 Forbidden"},
      {"500 with a long body", {{"status", 500}, {"text", long_body}}, std::nullopt,
       "activate 被拒 500 Internal Server Error: " + std::string(200, 'x')},
      {"over 1 MiB", {{"status", 200}, {"text", std::string(1024 * 1024 + 10, ' ')}}, std::nullopt, "activate 请求失败: "},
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
    const auto renamed = rename(c.target, "n");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().text, c.error);
  }
  // A TAB is allowed.
  route("POST", "/api/corvanes/{row}/activate", json::array({{{"status", 204}}}));
  EXPECT_TRUE(receipt({base, "a\tb", "row-1", "p"}));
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
  ASSERT_TRUE(rename(target("row-9"), std::nullopt));
  EXPECT_EQ(json::parse(requests().back()["body"].get<std::string>()), json({{"display_name", nullptr}}));

  struct Case {
    std::string name;
    json response;
    std::string error;
  };
  const Case cases[] = {
      {"error text", {{"status", 403}, {"json", {{"error", "not yours"}}}}, "改名被拒 403 Forbidden: not yours"},
      {"error object", {{"status", 409}, {"json", {{"error", {{"message", "taken"}}}}}}, "改名被拒 409 Conflict: taken"},
      {"top-level message", {{"status", 400}, {"json", {{"message", "too long"}}}}, "改名被拒 400 Bad Request: too long"},
      {"plain text", {{"status", 502}, {"text", std::string(250, 'y')}}, "改名被拒 502 Bad Gateway: " + std::string(200, 'y')},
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
  const std::string base = "http://127.0.0.1:" + std::to_string(corvane::testing::free_port());
  const auto reply = receipt({base, "k", "row-1", "p"});
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().text, StartsWith("activate 请求失败: "));
  const auto renamed = rename({base, "k", "row-1", "p"}, "n");
  ASSERT_FALSE(renamed);
  EXPECT_THAT(renamed.error().text, StartsWith("改名请求失败（网络不可达，本地未改动）: "));
}

}  // namespace
