// The claim step against the fake cloud's hub API: a real hub state over a private APPDATA, the
// real hub API client, the roster on disk and the hub log.
#include "core/cloud/claim.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/hash.hpp"
#include "core/cloud/cloud_part.hpp"
#include "core/env/identity.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/station/hub_api_client.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::cloud {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kClaimAnonKey = "anon-key-for-claim-tests";
constexpr const char* kPairingCode = "234567";
constexpr const char* kFetchFailed = "claim 认领拉取失败（只记日志，下轮重试）: ";
constexpr const char* kSkippedDelivery = "claim 交付行缺必填字段（bindingId/organizationId/deviceToken），跳过该行";

json delivery(const std::string& id, const std::string& org, const std::string& token) {
  return {{"bindingId", id}, {"organizationId", org}, {"deviceToken", token}};
}

class ClaimTest : public ::testing::Test {
 protected:
  ClaimTest() {
    config::HubConfig config;
    config.hub.hub_id = "hub-local-1";
    config.hub.pairing_code = kPairingCode;
    config.hub.token_salt = "0123456789abcdef0123456789abcdef";
    config.cloud.supabase_anon_key = kClaimAnonKey;
    config.cloud.api_base = cloud_.plain_base_url();
    hub_ = ws::create_hub_state(std::move(config));
    hub_->cloud.set(std::make_shared<CloudPart>(CloudPart::SubmitDiagnostic{}, "https://api.quillory.example"));
  }

  void claim() { runtime_.block_on(claim_hub_deliveries(hub_, api_)); }
  std::optional<std::string> resolve() { return runtime_.block_on(resolve_claim_api_base(hub_)); }

  void route(const std::string& method, const std::string& path, const json& responses) {
    cloud_.add_route({{"method", method}, {"path", path}, {"responses", responses}});
  }
  void claim_reply(const json& response) { route("POST", "/api/corvanes/claim", json::array({response})); }
  void deliveries(const json& list) { claim_reply({{"json", {{"data", {{"deliveries", list}}}}}}); }
  void activate_replies(const json& responses) { route("POST", "/api/corvanes/{row}/activate", responses); }

  // Lines logged since the first `from` ones, as "LEVEL message", without debug lines.
  std::vector<std::string> lines_since(std::size_t from) const {
    std::vector<std::string> out;
    const auto lines = log_.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].level != "DEBUG") out.push_back(lines[i].level + " " + lines[i].message);
    }
    return out;
  }
  json requests(const std::string& prefix = "/") { return cloud_.log({{"kind", "http"}, {"path_prefix", prefix}}); }
  json activations() { return cloud_.log({{"kind", "http"}, {"path", "/api/corvanes/{row}/activate"}}); }

  std::filesystem::path folder() const { return dir_.path() / "QuilloryHub"; }
  ws::BindingsFile on_disk() const {
    auto file = ws::load_bindings_file(folder());
    EXPECT_TRUE(file) << file.error().text;
    return file ? *file : ws::BindingsFile{};
  }
  static const ws::BindingEntry* row(const ws::BindingsFile& file, const std::string& id) {
    return ws::find_binding_by_row_id(file, id);
  }
  void seed(std::vector<ws::BindingEntry> entries) {
    auto file = hub_->roster().file().write_blocking();
    file->entries = std::move(entries);
    ASSERT_TRUE(ws::save_bindings_file(*file));
  }
  ws::BindingEntry entry(const std::string& id, ws::BindingState state, const std::string& org) const {
    ws::BindingEntry e;
    e.local_key = id;
    e.hub_row_id = id;
    e.origin = cloud_.plain_base_url();
    e.org_id = org;
    e.org_name = "Old name";
    e.api_base = cloud_.plain_base_url();
    e.device_token_hash = "old-proof";
    e.state = state;
    return e;
  }

  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  testing::LogCapture log_{"debug"};
  testing::FakeCloud cloud_;
  std::shared_ptr<hub::HubState> hub_;
  std::shared_ptr<ws::HubApi> api_ = station::make_hub_api_client();
  runtime::TaskRuntime runtime_{2};  // last: it ends before what its tasks use
};

TEST_F(ClaimTest, NothingIsAskedWithoutHubIdOrPairingCode) {
  deliveries(json::array({delivery("r1", "org-1", "tok")}));
  for (const bool blank_code : {true, false}) {
    SCOPED_TRACE(blank_code ? "no pairing code" : "no hub id");
    {
      auto config = hub_->config.write_blocking();
      config->hub.pairing_code = blank_code ? "" : kPairingCode;
      config->hub.hub_id = blank_code ? "hub-local-1" : "";
    }
    claim();
    EXPECT_THAT(log_.messages("DEBUG"), Contains(std::string("claim 跳过：hub_local_id 或配对码未就绪")));
  }
  EXPECT_THAT(requests(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(folder() / "bindings.toml"));
}

TEST_F(ClaimTest, TheClaimRequestAndRepliesWithoutDeliveries) {
  struct Case {
    std::string name;
    json response;
    std::optional<std::string> warning;  // none: nothing is logged
  };
  const json stray = json::array({delivery("r1", "org-1", "tok")});
  const Case cases[] = {
      {"empty body", {{"text", ""}}, std::string(kFetchFailed) + "claim 响应缺 deliveries 数组"},
      {"empty object", {{"json", json::object()}}, std::string(kFetchFailed) + "claim 响应缺 deliveries 数组"},
      {"empty data",
       {{"json", {{"data", json::object()}}}},
       std::string(kFetchFailed) + "claim 响应缺 deliveries 数组"},
      {"data without deliveries beside a top-level list",
       {{"json", {{"data", {{"x", 1}}}, {"deliveries", stray}}}},
       std::string(kFetchFailed) + "claim 响应缺 deliveries 数组"},
      {"deliveries not a list",
       {{"json", {{"deliveries", "r1"}}}},
       std::string(kFetchFailed) + "claim 响应缺 deliveries 数组"},
      {"refused",
       {{"status", 401}, {"text", "no"}},
       std::string(kFetchFailed) + "api/corvanes/claim 被拒 401 Unauthorized: no"},
      {"refusal echoing the pairing code",
       {{"status", 400}, {"text", std::string("bad code ") + kPairingCode}},
       std::string(kFetchFailed) + "api/corvanes/claim 被拒 400 Bad Request: bad code ***"},
      {"empty list at the top level", {{"json", {{"deliveries", json::array()}}}}, std::nullopt},
      {"empty list inside data", {{"json", {{"data", {{"deliveries", json::array()}}}}}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.clear_log();
    const std::size_t lines_before = log_.lines().size();
    claim_reply(c.response);
    claim();
    const json seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "POST");
    EXPECT_EQ(seen[0]["path"], "/api/corvanes/claim");
    EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>()),
              json({{"hub_local_id", "hub-local-1"}, {"pairing_code", kPairingCode}}));
    json headers = json::array();
    for (const json& header : seen[0]["headers"]) {
      const std::string name = header[0].get<std::string>();
      if (name == "Authorization" || name.starts_with("x-hub") || name == "Content-Type") headers.push_back(header);
    }
    EXPECT_EQ(headers, json::array({{"Authorization", std::string("Bearer ") + kClaimAnonKey},
                                    {"Content-Type", "application/json"}}));
    const std::vector<std::string> added = lines_since(lines_before);
    if (c.warning) {
      EXPECT_THAT(added, ElementsAre("WARN " + *c.warning));
    } else {
      EXPECT_THAT(added, IsEmpty());
    }
  }
  EXPECT_FALSE(std::filesystem::exists(folder() / "bindings.toml"));
}

TEST_F(ClaimTest, ANewDeliveryIsStoredPendingThenActivated) {
  const std::string token = "device-token-3f9a61c0-never-stored";
  deliveries(json::array({{{"bindingId", " r1 "},
                           {"organizationId", "\u3000org-1 "},
                           {"deviceToken", token},
                           {"orgName", " Org One "},
                           {"warehouseName", "WH-2"}}}));
  activate_replies(json::array({{{"status", 200}, {"json", {{"ok", true}}}}}));
  claim();

  const json seen = activations();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/api/corvanes/r1/activate");
  EXPECT_EQ(seen[0]["body"], "{}");
  json headers = json::array();
  for (const json& header : seen[0]["headers"]) {
    const std::string name = header[0].get<std::string>();
    if (name == "Authorization" || name.starts_with("x-hub") || name == "Content-Type") headers.push_back(header);
  }
  EXPECT_EQ(headers, json::array({{"Authorization", std::string("Bearer ") + kClaimAnonKey},
                                  {"x-hub-row-id", "r1"},
                                  {"x-hub-device-proof", sha256_hex(token)},
                                  {"Content-Type", "application/json"}}));

  const ws::BindingsFile file = on_disk();
  ASSERT_EQ(file.entries.size(), 1u);
  const ws::BindingEntry& e = file.entries[0];
  EXPECT_EQ(e.local_key, "r1");
  EXPECT_EQ(e.hub_row_id, "r1");
  EXPECT_EQ(e.origin, cloud_.plain_base_url());
  EXPECT_EQ(e.brand, "");
  EXPECT_EQ(e.org_id, "org-1");
  EXPECT_EQ(e.org_name, "Org One");
  EXPECT_EQ(e.warehouse_name, "WH-2");
  EXPECT_EQ(e.api_base, cloud_.plain_base_url());
  EXPECT_EQ(e.kind, ws::BindingKind::kWeb);
  EXPECT_EQ(e.state, ws::BindingState::kActive);
  EXPECT_TRUE(e.last_seen_at);
  EXPECT_EQ(e.device_token_hash, sha256_hex(token));
  EXPECT_EQ(e.local_token_hash.size(), 64u);
  EXPECT_FALSE(e.credential_missing);

  EXPECT_THAT(log_.messages("INFO"),
              Contains(std::string("claim 落册：hub_row_id=r1（state=pending，待 activate 转正）")));
  EXPECT_THAT(log_.messages("INFO"), Contains(std::string("claim 转正：hub_row_id=r1 已 active")));
  // The device token is in no file and no log line; nor are the other credentials.
  for (const auto& path : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (path.is_regular_file()) EXPECT_THAT(testing::read_file(path.path()), Not(HasSubstr(token))) << path.path();
  }
  const std::string log_text = log_.text() + log_.output();
  for (const std::string& secret : {token, sha256_hex(token), std::string(kClaimAnonKey), std::string(kPairingCode)}) {
    EXPECT_THAT(log_text, Not(HasSubstr(secret)));
  }
}

TEST_F(ClaimTest, ARefusedActivationLeavesThePendingEntryWithItsProof) {
  deliveries(json::array({delivery("r1", "org-1", "tok-1")}));
  activate_replies(json::array({{{"status", 403}}}));
  claim();
  const ws::BindingsFile file = on_disk();
  ASSERT_EQ(file.entries.size(), 1u);
  EXPECT_EQ(file.entries[0].state, ws::BindingState::kPending);
  EXPECT_EQ(file.entries[0].device_token_hash, sha256_hex("tok-1"));
  EXPECT_FALSE(file.entries[0].last_seen_at);
  EXPECT_THAT(log_.messages("WARN"),
              ElementsAre("claim activate 未成（保持 pending 待重试）: AUTH: activate 被拒 403 Forbidden"));
}

TEST_F(ClaimTest, DeliveriesMissingATextAreSkipped) {
  deliveries(json::array({
      {{"bindingId", 5}, {"binding_id", "r0"}, {"organizationId", "org-0"}, {"deviceToken", "t0"}},
      {{"bindingId", " \t"}, {"organizationId", "org-9"}, {"deviceToken", "t9"}},
      {{"bindingId", "r8"}, {"organizationId", "org-8"}},
      "r7",
      {{"binding_id", "r2"}, {"organization_id", "org-2"}, {"device_token", "t2"}, {"org_name", "Two"}},
  }));
  activate_replies(json::array({{{"status", 204}}}));
  claim();
  EXPECT_THAT(log_.messages("WARN"),
              ElementsAre(kSkippedDelivery, kSkippedDelivery, kSkippedDelivery, kSkippedDelivery));
  const ws::BindingsFile file = on_disk();
  ASSERT_EQ(file.entries.size(), 1u);
  EXPECT_EQ(file.entries[0].hub_row_id, "r2");
  EXPECT_EQ(file.entries[0].org_name, "Two");
  EXPECT_EQ(file.entries[0].device_token_hash, sha256_hex("t2"));
  EXPECT_EQ(activations().size(), 1u);
}

TEST_F(ClaimTest, KnownEntries) {
  ws::BindingEntry pending = entry("r1", ws::BindingState::kPending, "org-1");
  ws::BindingEntry active = entry("r2", ws::BindingState::kActive, "org-2");
  ws::BindingEntry revoking = entry("r3", ws::BindingState::kRevoking, "org-3");
  seed({pending, active, revoking});
  deliveries(json::array(
      {{{"bindingId", "r1"}, {"organizationId", "org-1"}, {"deviceToken", "new-1"}, {"orgName", "New name"}},
       delivery("r2", "org-2", "new-2"),
       delivery("r3", "org-3", "new-3")}));
  activate_replies(json::array({{{"status", 200}}}));
  const std::size_t lines_before = log_.lines().size();
  claim();

  const json seen = activations();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["path"], "/api/corvanes/r1/activate");
  EXPECT_EQ(seen[1]["path"], "/api/corvanes/r3/activate");

  const ws::BindingsFile file = on_disk();
  ASSERT_EQ(file.entries.size(), 3u);
  // The pending entry: only its proof changed, then it was activated.
  ws::BindingEntry expected = pending;
  expected.device_token_hash = sha256_hex("new-1");
  expected.state = ws::BindingState::kActive;
  const ws::BindingEntry* r1 = row(file, "r1");
  ASSERT_TRUE(r1);
  EXPECT_TRUE(r1->last_seen_at);
  expected.last_seen_at = r1->last_seen_at;
  EXPECT_EQ(*r1, expected);
  // The active entry is left alone.
  EXPECT_EQ(*row(file, "r2"), active);
  // The revoking entry is replaced by the new binding.
  const ws::BindingEntry* r3 = row(file, "r3");
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->state, ws::BindingState::kActive);
  EXPECT_EQ(r3->device_token_hash, sha256_hex("new-3"));
  EXPECT_NE(r3->local_token_hash, "");

  EXPECT_THAT(lines_since(lines_before),
              ElementsAre("INFO claim 转正（凭证刷新后重试）：hub_row_id=r1 已 active",
                          "INFO claim 落册：hub_row_id=r3（state=pending，待 activate 转正）",
                          "INFO claim 转正：hub_row_id=r3 已 active"));
}

TEST_F(ClaimTest, ARefusedRetryKeepsTheNewProof) {
  seed({entry("r1", ws::BindingState::kPending, "org-1")});
  deliveries(json::array({delivery("r1", "org-1", "new-1")}));
  activate_replies(json::array({{{"status", 500}, {"text", "busy"}}}));
  claim();
  const ws::BindingsFile file = on_disk();
  ASSERT_EQ(file.entries.size(), 1u);
  EXPECT_EQ(file.entries[0].state, ws::BindingState::kPending);
  EXPECT_EQ(file.entries[0].device_token_hash, sha256_hex("new-1"));
  EXPECT_THAT(
      log_.messages("WARN"),
      ElementsAre("claim activate 重试未成（保持 pending 下轮再试）: activate 被拒 500 Internal Server Error: busy"));
}

TEST_F(ClaimTest, OneIdTwiceInAReply) {
  struct Case {
    std::string name;
    json activate_responses;
    std::size_t activations;
    std::string proof;
  };
  const Case cases[] = {
      {"first activated: the second has nothing to do", json::array({{{"status", 200}}}), 1u, sha256_hex("first")},
      {"first refused: the second refreshes and activates", json::array({{{"status", 503}}, {{"status", 200}}}), 2u,
       sha256_hex("second")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed({});
    cloud_.clear_log();
    deliveries(json::array({delivery("r1", "org-1", "first"), delivery("r1", "org-1", "second")}));
    activate_replies(c.activate_responses);
    claim();
    EXPECT_EQ(activations().size(), c.activations);
    const ws::BindingsFile file = on_disk();
    ASSERT_EQ(file.entries.size(), 1u);
    EXPECT_EQ(file.entries[0].state, ws::BindingState::kActive);
    EXPECT_EQ(file.entries[0].device_token_hash, c.proof);
  }
}

TEST_F(ClaimTest, AnApiBaseWithPortAndPath) {
  {
    auto config = hub_->config.write_blocking();
    config->cloud.api_base = cloud_.plain_base_url() + "/hub-api/";
  }
  route("POST", "/hub-api/api/corvanes/claim",
        json::array({{{"json", {{"deliveries", json::array({delivery("r1", "org-1", "tok")})}}}}}));
  route("POST", "/hub-api/api/corvanes/{row}/activate", json::array({{{"status", 200}}}));
  claim();
  const ws::BindingsFile file = on_disk();
  ASSERT_EQ(file.entries.size(), 1u);
  EXPECT_EQ(file.entries[0].origin, cloud_.plain_base_url());
  EXPECT_EQ(file.entries[0].api_base, cloud_.plain_base_url() + "/hub-api");
  EXPECT_EQ(file.entries[0].state, ws::BindingState::kActive);
}

TEST_F(ClaimTest, TheClaimApiBase) {
  const std::string local = cloud_.plain_base_url();
  struct Case {
    std::string name;
    std::vector<std::string> entry_bases;
    std::optional<std::string> configured;
    std::optional<std::string> default_base;  // none: no cloud part
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"first entry whose base passes",
       {"ftp://x", "https://evil.invalid", local + "/a//", "http://localhost:1"},
       "http://localhost:2",
       "https://api.quillory.example",
       local + "/a"},
      {"else the configured base",
       {"", "http://evil.invalid"},
       " http://localhost:2/ ",
       "https://api.quillory.example",
       "http://localhost:2"},
      {"else the default", {}, "https://evil.invalid", "https://api.quillory.example/", "https://api.quillory.example"},
      {"a default that fails the check", {}, std::nullopt, "https://evil.invalid", std::nullopt},
      {"no cloud part", {}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ws::BindingEntry> entries;
    for (std::size_t i = 0; i < c.entry_bases.size(); ++i) {
      ws::BindingEntry e = entry("r" + std::to_string(i), ws::BindingState::kActive, "org-" + std::to_string(i));
      e.api_base = c.entry_bases[i];
      entries.push_back(std::move(e));
    }
    seed(std::move(entries));
    hub_->config.write_blocking()->cloud.api_base = c.configured;
    hub_->cloud.set(c.default_base ? std::make_shared<CloudPart>(CloudPart::SubmitDiagnostic{}, *c.default_base)
                                   : nullptr);
    EXPECT_EQ(resolve(), c.expected);
  }
  // Without a base, the claim is skipped with its debug line.
  claim();
  EXPECT_THAT(log_.messages("DEBUG"), Contains(std::string("claim 跳过：无可用 api_base（从未绑定、无品牌上下文）")));
  EXPECT_THAT(requests(), IsEmpty());
}

TEST(ClaimApiBase, TheBuiltInDefaultPassesTheApiBaseRule) {
  const std::string base = built_in_default_api_base();
  EXPECT_THAT(base, StartsWith("https://"));
  EXPECT_EQ(env::normalize_api_base(base), base);
}

TEST(ClaimApiBase, OriginOfUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.quillory.example:8443/v1/x?y#z", "https://api.quillory.example:8443"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9"},
      {"HTTPS://Api.Example?q", "HTTPS://Api.Example"},
      {"https://h#frag", "https://h"},
      {"api.quillory.example/v1", ""},
      {"https:///path", ""},
      {"://host", ""},
      {"", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(origin_of_url(url), origin) << url;
}

}  // namespace
}  // namespace corvane::cloud
