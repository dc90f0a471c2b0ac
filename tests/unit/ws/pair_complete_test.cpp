// `hub.pair_complete` over a real loopback connection, activating against the fake cloud's hub API.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/hash.hpp"
#include "core/base/instant.hpp"
#include "core/env/brand.hpp"
#include "core/ws/actions/pair_actions.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/pairing_state.hpp"
#include "core/ws/ws_server.hpp"
#include "tests/unit/ws/hub_actions_fixture.hpp"

using namespace corvane;
using namespace corvane::ws;
using corvane::testing::HubActionsTest;
using corvane::testing::kPageOrigin;
using corvane::testing::kTestSalt;
using corvane::testing::read_file;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// A second site that paired with this hub earlier.
constexpr const char* kSiteA = "https://app.site-a.example";

// Holds what the hub.pair_complete tests share: a hub that is started and served, a complete
// request to vary, fresh proofs, and access to the activation route of the fake cloud. The
// subclasses replace SetUp because they need other configuration, stored state or server options
// in place before serve().
class PairCompleteTest : public HubActionsTest {
 protected:
  // The tests' backends live on the hosted service's domain, which only the setting admits.
  static config::HubConfig hosted_config() {
    config::HubConfig config = base_config();
    // The backend URLs under supabase.co in these tests depend on this entry; without it they
    // would be refused for their host before reaching the rule under test.
    config.cloud.extra_backend_domains = {"supabase.co"};
    return config;
  }

  // start() comes first because it provides the state that serve() exposes. Subclasses put their
  // seeding between the two calls, so they repeat both instead of calling this one.
  void SetUp() override {
    start(hosted_config());
    serve();
  }

  // Builds a request that succeeds as it stands. Identifiers derive from the row, so "row-1" gives
  // "org-row-1" and "device-token-row-1", which later assertions rebuild by hand. It leaves out
  // origin, so the connection's Origin header counts, and it leaves out supabase_url and
  // supabase_anon_key, so config.toml is not touched unless a test adds them.
  json params(const std::string& row, const std::string& proof) {
    return {{"proof", proof},
            {"org_id", "org-" + row},
            {"hub_row_id", row},
            {"device_token", "device-token-" + row},
            {"brand", "quillory"},
            {"org_name", "Acme"},
            {"api_base", cloud_base()},
            {"warehouse_name", "WH 1"},
            {"kind", "web"},
            {"label", "Desk browser"}};
  }
  // Issues a credential directly, without going through hub.pair_begin. It is bound to kPageOrigin
  // and spent by one attempt, even a refused one, so each request that should get past the proof
  // check needs its own call.
  std::string proof() { return state_->pairing().presence_credentials.issue_presence_credential(kPageOrigin); }

  // The {row} placeholder lets one route serve whatever row a test pairs. Responses are used in
  // order, and a single response also answers a repeated call, which the 401 case of
  // ActivationOutcomes relies on.
  void route_activate(const json& responses) {
    cloud().add_route({{"method", "POST"}, {"path", "/api/corvanes/{row}/activate"}, {"responses", responses}});
  }
  // Returns the activation requests the cloud received for one row as a JSON array. Tests read its
  // size as the number of attempts, and each element's headers and time. An empty array means the
  // hub never asked.
  json activations(const std::string& row) { return cloud_requests("/api/corvanes/" + row + "/activate"); }
};

// Site A's binding relies on the backend coordinates already in config.toml.
class PairOverAnotherSiteTest : public PairCompleteTest {
 protected:
  // The cloud section is filled in before start(), so the running hub and the saved file agree.
  // The binding is seeded before serve(), so site A is already known when the first page connects.
  void SetUp() override {
    config::HubConfig config = hosted_config();
    config.cloud.enabled = true;
    config.cloud.supabase_url = "https://site-a.supabase.co";
    config.cloud.supabase_anon_key = "site-a-key";
    start(config);
    seed_entry("row-site-a", kSiteA, "site-a-token");
    // Writes the live configuration to config.toml, giving the tests a file to compare byte for
    // byte after a refusal.
    ASSERT_TRUE(config::save_config(*state_->config.read_blocking(), sealer_.get()));
    serve();
    route_activate(json::array({{{"status", 200}, {"json", json::object()}}}));
  }
};

// The local API's deadline for a first request, short here; the pairing page waits on its user.
class PairPastTheDeadlineTest : public PairCompleteTest {
 protected:
  // Each wait_past_the_deadline() lasts about this long, so a larger value slows the tests
  // directly, while a much smaller one could close a page before its first request is in.
  static constexpr auto kDeadline = std::chrono::seconds(2);
  void SetUp() override {
    start(hosted_config());
    // Registered before serve(), so the pairing actions exist by the time a connection can call
    // them.
    ASSERT_TRUE(ws::register_pairing_actions(*state_));
    serve(ws::WsServerOptions{.request_deadline = kDeadline});
  }
  // Returns once a connection accepted now has been closed for sending nothing: the deadline of
  // every older connection has passed as well.
  void wait_past_the_deadline() {
    // This connection must be opened after the one under test. Its deadline then ends later, and
    // its closing proves that the older one's has ended too, without a fixed sleep.
    auto silent = client();
    // An empty read stands for a closed connection. The log line checked next shows that the
    // deadline was the reason, not some other disconnect.
    EXPECT_EQ(silent->read(), "");
    EXPECT_TRUE(log_.contains("WS 连接在期限内未发出完整请求，已关闭"));
  }
};

// The page asks hub.info, its user takes longer than the deadline to read the code, and it pairs.
TEST_F(PairPastTheDeadlineTest, APageThatWaitsAfterHubInfoStillPairs) {
  route_activate(json::array({{{"status", 200}, {"json", json::object()}}}));
  auto page = client();
  // A complete first request is what satisfies the deadline. After it the connection may stay
  // idle, which the wait below puts to the test.
  EXPECT_EQ(call(*page, "hub.info", json::object())["ok"], true);
  wait_past_the_deadline();
  // The proof comes from hub.pair_begin here, so the test covers the whole sequence a page runs
  // over a single connection, not a proof issued behind its back.
  const json begun = call(*page, "hub.pair_begin", {{"code", "234567"}});
  ASSERT_EQ(begun["ok"], true) << begun;
  const json done = call(*page, "hub.pair_complete", params("row-w", begun["data"]["proof"].get<std::string>()));
  ASSERT_EQ(done["ok"], true) << done;
  EXPECT_TRUE(done["data"]["token"].is_string());
}

// A page's first request is still being answered at the deadline (the cloud's activation is slow):
// the connection stays and the reply arrives, with the binding it stored.
TEST_F(PairPastTheDeadlineTest, APairCompleteInFlightAtTheDeadlineGetsItsReply) {
  // "hold" makes the cloud keep its answer back until release_stalls(), so the activation stays
  // open for as long as the test needs.
  route_activate(json::array({{{"hold", true}, {"status", 200}, {"json", json::object()}}}));
  auto page = client();
  // Sent without waiting, because call() would block on a reply that cannot come before the
  // activation is released.
  page->send(json{{"id", "r1"}, {"action", "hub.pair_complete"}, {"params", params("row-f", proof())}}.dump());
  // Waits until the activation has reached the cloud. Without this the deadline could pass before
  // the request was truly in flight, and the test would prove less than it says.
  ASSERT_EQ(cloud().wait_log({{"kind", "http"}, {"path", "/api/corvanes/row-f/activate"}}).size(), 1u);
  wait_past_the_deadline();
  cloud().release_stalls();
  // Read after the release, since the reply depends on the activation's result. An empty text
  // would mean the connection was closed at the deadline and the reply dropped.
  const std::string text = page->read();
  ASSERT_FALSE(text.empty()) << "the reply was lost";
  const json reply = json::parse(text);
  EXPECT_EQ(reply["ok"], true) << reply;
  EXPECT_TRUE(reply["data"]["token"].is_string());
  EXPECT_TRUE(live_entry("row-f"));
}

// Covers a refusal that depends on two fields together: the address belongs to a known brand, but
// not to the one the request names. The refusal must leave no binding and still use up the proof.
TEST_F(PairCompleteTest, ForeignBrandApiBaseIsRefusedAndSpendsTheProof) {
  // An https address on a real brand's domain passes the general api_base check seen in
  // EarlyChecks, so the comparison with the request's brand is what refuses it.
  const std::string foreign = fmt::format("https://wms.{}", *env::brand_web_domain("ombrak"));
  auto page = client();
  // Kept in a variable because the same proof is sent a second time below.
  const std::string p = proof();
  json request = params("row-b", p);
  request["brand"] = "tavrin";
  request["api_base"] = foreign;
  const json reply = call(*page, "hub.pair_complete", request);
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"]["code"], "BAD_REQUEST");
  EXPECT_EQ(reply["error"]["message"], "api_base 与绑定品牌不一致，未落册（D139 §4.5 按条目校验）");
  const std::string text = log_.text();
  EXPECT_THAT(text, HasSubstr("pair_complete 拒绝落册：api_base 与绑定品牌不一致"));
  EXPECT_THAT(text, HasSubstr(R"(code="PAIR_API_BASE_BRAND_MISMATCH")"));
  EXPECT_THAT(text, HasSubstr(R"(brand="tavrin")"));
  EXPECT_THAT(text, HasSubstr(fmt::format(R"(api_base="{}")", foreign)));

  // Apart from the proof this request is valid: brand and api_base are back to the matching
  // defaults. INVALID_TOKEN can therefore only come from the first attempt having spent the proof.
  const json retry = call(*page, "hub.pair_complete", params("row-b", p));
  EXPECT_EQ(retry["error"]["code"], "INVALID_TOKEN");
  EXPECT_EQ(retry["error"]["message"], "在场凭据无效或已过期，请重新输入配对码");
  EXPECT_TRUE(state_->roster().file().read_blocking()->entries.empty());
}

// Each case breaks one member of an otherwise valid request and expects its own error. The roster
// and config.toml are checked once at the end, which covers every case.
TEST_F(PairCompleteTest, EarlyChecks) {
  // One connection carries all the cases, so the test also relies on a refusal leaving the
  // connection usable.
  auto page = client();
  struct Case {
    std::string name;
    json change;  // members replaced (null removes)
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"other origin",
       {{"origin", "https://other.example"}},
       "BAD_REQUEST",
       "origin 与连接 Origin 不一致（D139 §5 丙段校验）"},
      {"no proof", {{"proof", "  "}}, "BAD_REQUEST", "缺少 proof（在场凭据）"},
      {"wrong proof", {{"proof", std::string(64, 'a')}}, "INVALID_TOKEN", "在场凭据无效或已过期，请重新输入配对码"},
      {"no device token",
       {{"device_token", nullptr}},
       "BAD_REQUEST",
       "org_id / hub_row_id / device_token 必填（乙段签发结果，D139 §5）"},
      {"foreign api base",
       {{"api_base", "https://evil.example"}},
       "BAD_REQUEST",
       "api_base 未通过校验（须为四品牌域名且 https，localhost 除外）"},
      {"no api base",
       {{"api_base", nullptr}},
       "BAD_REQUEST",
       "api_base 未通过校验（须为四品牌域名且 https，localhost 除外）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh proof per case keeps an earlier refusal from turning the next one into
    // INVALID_TOKEN.
    json request = params("row-e", proof());
    for (const auto& [key, value] : c.change.items()) {
      // A null in the table erases the member instead of sending JSON null, so these cases test a
      // missing field.
      if (value.is_null())
        request.erase(key);
      else
        request[key] = value;
    }
    const json reply = call(*page, "hub.pair_complete", request);
    EXPECT_EQ(reply["error"]["code"], c.code);
    EXPECT_EQ(reply["error"]["message"], c.message);
  }
  // Without an Origin header and without an `origin` parameter there is no one to bind.
  auto bare = client(std::nullopt);
  const json reply = call(*bare, "hub.pair_complete", params("row-e", proof()));
  EXPECT_EQ(reply["error"]["message"], "缺少 origin（D139 §5 丙段）");
  EXPECT_TRUE(state_->roster().file().read_blocking()->entries.empty());
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

// Checks which backend coordinates are accepted and in what form they are stored. A URL without a
// key still pairs but saves nothing; a malformed URL or key refuses the whole pairing, so no
// binding is left either.
TEST_F(PairCompleteTest, BackendCoordinates) {
  route_activate(json::array({{{"status", 200}, {"json", json::object()}}}));
  auto page = client();
  struct Case {
    std::string name;
    std::optional<std::string> url;
    std::optional<std::string> key;
    std::optional<std::string> stored;  // none: config.toml not written
    bool refused = false;
  };
  // The order matters: the case that writes config.toml must stay last, because the cases before
  // it assert that the file does not exist.
  const Case cases[] = {
      {"url without key", "https://abc.supabase.co", std::nullopt, std::nullopt},
      {"user info", "https://me@abc.supabase.co", "anon", std::nullopt, true},
      {"query", "https://abc.supabase.co/?a=1", "anon", std::nullopt, true},
      {"space", "https://abc.supabase.co/a b", "anon", std::nullopt, true},
      {"plain http off this machine", "http://abc.supabase.co", "anon", std::nullopt, true},
      {"key with a blank", "https://abc.supabase.co", "an on", std::nullopt, true},
      {"trailing slash", "https://abc.supabase.co/", " anon-key ", "https://abc.supabase.co"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row per case, from row-s0 to row-s6, keeps live_entry() and activations() from finding the
    // result of another case.
    const std::string row = fmt::format("row-s{}", n++);
    json request = params(row, proof());
    if (c.url) request["supabase_url"] = *c.url;
    if (c.key) request["supabase_anon_key"] = *c.key;
    const json reply = call(*page, "hub.pair_complete", request);
    if (c.refused) {
      EXPECT_EQ(reply["error"]["code"], "BAD_REQUEST");
      // The key with an inner blank gets this same message, although it names only supabase_url.
      EXPECT_EQ(reply["error"]["message"], "supabase_url 未通过校验（须为 https，localhost 除外），未落册");
      EXPECT_FALSE(live_entry(row));
    } else {
      EXPECT_EQ(reply["ok"], true) << reply.dump();
    }
    if (!c.stored) {
      EXPECT_FALSE(std::filesystem::exists(config_file()));
    } else {
      const config::HubConfig saved = saved_config();
      EXPECT_EQ(saved.cloud.supabase_url, *c.stored);
      EXPECT_EQ(saved.cloud.supabase_anon_key, "anon-key");
      EXPECT_TRUE(saved.cloud.enabled);
      // The key stored just before is the one the activation carries.
      const json seen = activations(row);
      ASSERT_EQ(seen.size(), 1u);
      // Headers are dumped as name and value pairs, so the search string has to match that exact
      // JSON form, including the missing space after the comma.
      EXPECT_THAT(seen[0]["headers"].dump(), HasSubstr(R"(["Authorization","Bearer anon-key"])"));
    }
  }
}

// Follows one successful pairing through its results: the reply, the bindings file on disk, the
// browser slot with its audit record, the activation request, and finally use of the new token.
TEST_F(PairCompleteTest, SuccessStoresTheBindingSlotAndAudit) {
  route_activate(json::array({{{"status", 200}, {"json", {{"ok", true}}}}}));
  {
    // A credential-less shell of the same row, left by an earlier roster pass.
    auto file = state_->roster().file().write_blocking();
    // The shell has the same hub_row_id as the request, so pairing has to replace it; appending
    // would leave two entries for row-1. The enclosing braces end the write access before the page
    // calls the hub.
    file->entries.push_back(create_shell_binding("row-1", "org-row-1"));
  }
  auto page = client();
  json request = params("row-1", proof());
  // Shows that trimming comes before cutting. The 130 letters between blanks become 120 letters;
  // cutting to 120 first would keep two blanks and leave only 118 letters.
  request["label"] = "  " + std::string(130, 'L') + "  ";
  const json reply = call(*page, "hub.pair_complete", request);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const std::string token = reply["data"]["token"].get<std::string>();
  EXPECT_EQ(token.size(), 64u);
  // Compares the whole object, so an extra member such as activate_pending would fail the test. A
  // completed activation adds none.
  EXPECT_EQ(reply["data"], json({{"token", token}, {"hub_row_id", "row-1"}}));

  // Loaded from disk, not from the live roster, to prove that the binding was really persisted.
  const auto stored = load_bindings_file(dir_.path() / "QuilloryHub");
  ASSERT_TRUE(stored) << stored.error().text;
  ASSERT_EQ(stored->entries.size(), 1u);  // the shell is gone
  const BindingEntry& entry = stored->entries[0];
  EXPECT_EQ(entry.hub_row_id, "row-1");
  EXPECT_EQ(entry.origin, kPageOrigin);
  EXPECT_EQ(entry.org_id, "org-row-1");
  EXPECT_EQ(entry.org_name, "Acme");
  EXPECT_EQ(entry.brand, "quillory");
  EXPECT_EQ(entry.api_base, cloud_base());
  EXPECT_EQ(entry.warehouse_name, "WH 1");
  EXPECT_EQ(entry.device_token_hash, sha256_hex("device-token-row-1"));
  // The page gets the token in clear once, in the reply; the entry keeps a salted hash. The device
  // token is kept as a plain SHA-256 because that same digest is sent to the cloud as the device
  // proof, checked below.
  EXPECT_EQ(entry.local_token_hash, hash_token(kTestSalt, token));
  EXPECT_EQ(entry.state, BindingState::kActive);
  ASSERT_EQ(entry.browser_slots.size(), 1u);
  EXPECT_EQ(entry.browser_slots[0].token_hash, entry.local_token_hash);
  EXPECT_EQ(entry.browser_slots[0].label, std::string(120, 'L'));
  ASSERT_EQ(entry.pending_grant_audits.size(), 1u);
  const PendingGrantAudit& audit = entry.pending_grant_audits[0];
  EXPECT_EQ(audit.action, "browser_grant_issued");
  EXPECT_EQ(audit.via, "pair_complete");
  EXPECT_EQ(audit.origin, kPageOrigin);
  // The audit record points at the slot by its id, so the grant can be traced to the browser that
  // received it.
  EXPECT_EQ(audit.slot_id, entry.browser_slots[0].slot_id);
  EXPECT_EQ(state_->pairing().last_paired_org_id.get(), "org-row-1");

  const json seen = activations("row-1");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0]["headers"].dump(),
              HasSubstr(fmt::format(R"(["x-hub-device-proof","{}"])", sha256_hex("device-token-row-1"))));

  // The new token opens the page's own actions.
  const json listed = call(*page, "hub.bindings_list", json::object(), token);
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  ASSERT_EQ(listed["data"]["bindings"].size(), 1u);
  EXPECT_EQ(listed["data"]["bindings"][0]["state"], "active");
}

// Maps the cloud's answers to the stored state and the extra reply members. Pairing itself
// succeeds in every case: a failed or unfinished activation leaves the binding pending instead of
// undoing it.
TEST_F(PairCompleteTest, ActivationOutcomes) {
  struct Case {
    std::string name;
    json responses;
    json extra;  // reply members beside token and hub_row_id
    BindingState state;
    std::size_t calls;
  };
  // The state in a receipt is recognized at the top level or under "data", and as binding_state or
  // bindingState. A success without a state counts as active. A suspended receipt keeps the entry
  // pending but does not set activate_pending, unlike a pending receipt or two failures.
  const Case cases[] = {
      {"refused then accepted", json::array({{{"status", 503}}, {{"status", 200}, {"json", {{"ok", true}}}}}),
       json::object(), BindingState::kActive, 2},
      {"receipt says pending",
       json::array({{{"status", 200}, {"json", {{"data", {{"bindingState", "pending"}}}}}}}),
       {{"binding_state", "pending"}, {"activate_pending", true}},
       BindingState::kPending,
       1},
      {"receipt says suspended",
       json::array({{{"status", 200}, {"json", {{"binding_state", "suspended"}}}}}),
       {{"binding_state", "suspended"}},
       BindingState::kPending,
       1},
      {"receipt says active", json::array({{{"status", 200}, {"json", {{"data", {{"binding_state", "active"}}}}}}}),
       json::object(), BindingState::kActive, 1},
      {"empty receipt", json::array({{{"status", 204}}}), json::object(), BindingState::kActive, 1},
      {"two failures", json::array({{{"status", 401}}}), {{"activate_pending", true}}, BindingState::kPending, 2},
  };
  auto page = client();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Remembers where the log ends now, so the checks below see this case alone. Otherwise the
    // retry line from the first case would make later ones look retried.
    const std::size_t log_from = log_.text().size();
    const std::string row = fmt::format("row-a{}", n++);
    // Adds the route again for the same path; the newest one has to win for each case to get its
    // own responses.
    route_activate(c.responses);
    const json reply = call(*page, "hub.pair_complete", params(row, proof()));
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    json expected = c.extra;
    // The token differs on each run, so it is copied from the reply; the comparison then checks
    // the other members and that nothing else was added.
    expected["token"] = reply["data"]["token"];
    expected["hub_row_id"] = row;
    EXPECT_EQ(reply["data"], expected);
    const auto entry = live_entry(row);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->state, c.state);
    const json seen = activations(row);
    ASSERT_EQ(seen.size(), c.calls);
    const std::string log = log_since(log_from);
    const bool retried = log.contains("pair_complete activate 短退避后重试（第 2 次）");
    EXPECT_EQ(retried, c.calls == 2);
    if (c.calls == 2) {
      // One pause of about a second between the attempts.
      EXPECT_GE(seen[1]["time"].get<double>() - seen[0]["time"].get<double>(), 0.9);
    }
    // These extra checks are chosen by the case's name, so renaming the case in the table would
    // silently skip them. The same holds for the cloud_state check below.
    if (c.name == "two failures") {
      EXPECT_THAT(
          log, HasSubstr("pair_complete activate 未成（保持 pending 待重试）: AUTH: activate 被拒 401 Unauthorized"));
      EXPECT_THAT(log, HasSubstr("step=activate"));
    }
    if (c.name == "receipt says pending") EXPECT_EQ(entry->cloud_state, "pending");
    EXPECT_FALSE(log.contains("device-token-" + row));
    EXPECT_FALSE(log.contains(std::string(reply["data"]["token"])));
    // The digest must stay out of the log as well as the token, because it is what the hub sends
    // as x-hub-device-proof.
    EXPECT_FALSE(log.contains(sha256_hex("device-token-" + row)));
  }
}

// Fixes the order of the steps: the binding is stored, then the configuration saved, then the
// cloud asked. A failure in the middle reports INTERNAL, leaves the pending binding in place and
// never reaches activation.
TEST_F(PairCompleteTest, FailedConfigurationSaveStopsBeforeActivation) {
  // The route would accept the activation, so the pending state below is due to the hub stopping,
  // not to a refusal by the cloud.
  route_activate(json::array({{{"status", 200}, {"json", json::object()}}}));
  // A folder where config.toml goes makes the save fail, also for root.
  std::filesystem::create_directories(config_file());
  auto page = client();
  json request = params("row-c", proof());
  request["supabase_url"] = "https://abc.supabase.co";
  request["supabase_anon_key"] = "anon-key";
  const json reply = call(*page, "hub.pair_complete", request);
  EXPECT_EQ(reply["error"]["code"], "INTERNAL");
  EXPECT_THAT(reply["error"]["message"].get<std::string>(), StartsWith("保存云配置失败: "));
  EXPECT_TRUE(activations("row-c").empty());
  const auto entry = live_entry("row-c");
  ASSERT_TRUE(entry);  // the binding stays stored
  EXPECT_EQ(entry->state, BindingState::kPending);
  EXPECT_EQ(entry->browser_slots.size(), 1u);
}

// A paired page names a backend of its own: the station's cloud would follow it, and every
// binding's device proof and data with it.
TEST_F(PairCompleteTest, BackendOutsideTheDomainsIsRefusedAndNothingSaved) {
  auto page = client();
  const std::string brand = std::string(env::brand_backend_domains("quillory").front());
  // Besides an unrelated host, these are near misses: an allowed domain as the tail of a longer
  // label ("evil-" in front, no dot) and an allowed domain followed by another one. A plain suffix
  // or substring test would let some of them through.
  for (const std::string& url : {std::string("https://collector.evil.example"), "https://evil-" + brand,
                                 "https://" + brand + ".evil.net", std::string("https://supabase.co.evil.net")}) {
    SCOPED_TRACE(url);
    const std::size_t log_from = log_.text().size();
    json request = params("row-x", proof());
    request["supabase_url"] = url;
    request["supabase_anon_key"] = "evil-key";
    const json reply = call(*page, "hub.pair_complete", request);
    EXPECT_EQ(reply["error"]["code"], "BAD_REQUEST");
    EXPECT_EQ(reply["error"]["message"], "supabase_url 的主机不在品牌后端域名内，未落册");
    EXPECT_THAT(log_since(log_from), HasSubstr(R"(code="PAIR_BACKEND_HOST_NOT_ALLOWED")"));
  }
  // All four URLs used row-x, so one look at the end covers them all.
  EXPECT_FALSE(live_entry("row-x"));
  EXPECT_FALSE(std::filesystem::exists(config_file()));
  EXPECT_FALSE(std::filesystem::exists(bindings_file()));
  // The live configuration is checked besides the file, since a refused URL kept in memory would
  // still be used by the running hub.
  EXPECT_EQ(state_->config.read_blocking()->cloud.supabase_url, "");
  EXPECT_TRUE(activations("row-x").empty());
}

TEST_F(PairCompleteTest, BackendOfABrandDomainIsTaken) {
  route_activate(json::array({{{"status", 200}, {"json", json::object()}}}));
  auto page = client();
  // A subdomain of a brand's backend domain is accepted. The request keeps the brand quillory
  // while the host is taken from tavrin's list.
  const std::string url = "https://db." + std::string(env::brand_backend_domains("tavrin").front());
  json request = params("row-t", proof());
  request["supabase_url"] = url;
  request["supabase_anon_key"] = "anon-key";
  const json reply = call(*page, "hub.pair_complete", request);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(saved_config().cloud.supabase_url, url);
}

TEST_F(PairOverAnotherSiteTest, DifferentCoordinatesAreRefusedAndSiteAKeepsItsSection) {
  const std::string before = read_file(config_file());
  auto page = client();  // site B
  // The second pair differs from site A's in the key alone, showing that URL and key are protected
  // together.
  for (const auto& [url, key] : std::vector<std::pair<std::string, std::string>>{
           {"https://site-b.supabase.co", "site-b-key"}, {"https://site-a.supabase.co", "site-b-key"}}) {
    SCOPED_TRACE(url + " " + key);
    const std::size_t log_from = log_.text().size();
    json request = params("row-b", proof());
    request["supabase_url"] = url;
    request["supabase_anon_key"] = key;
    const json reply = call(*page, "hub.pair_complete", request);
    EXPECT_EQ(reply["error"]["code"], "BAD_REQUEST");
    EXPECT_EQ(reply["error"]["message"],
              "本机云配置（supabase_url / supabase_anon_key）正由其他站点的绑定使用，未覆盖，未落册");
    EXPECT_THAT(log_since(log_from), HasSubstr(R"(code="PAIR_CLOUD_SECTION_IN_USE")"));
  }
  EXPECT_EQ(read_file(config_file()), before);
  const config::CloudSection live = state_->config.read_blocking()->cloud;
  EXPECT_EQ(live.supabase_url, "https://site-a.supabase.co");
  EXPECT_EQ(live.supabase_anon_key, "site-a-key");
  EXPECT_FALSE(live_entry("row-b"));
  // The seeded entry was never written to this file, so its existence would mean the refused
  // pairing had saved the roster.
  EXPECT_FALSE(std::filesystem::exists(bindings_file()));
  EXPECT_TRUE(activations("row-b").empty());
}

TEST_F(PairOverAnotherSiteTest, TheSameCoordinatesOrNoneStillPair) {
  auto page = client();  // site B, on the backend site A uses
  json request = params("row-b", proof());
  // The trailing slash is dropped before the comparison, so this counts as the URL site A already
  // uses and not as a change.
  request["supabase_url"] = "https://site-a.supabase.co/";
  request["supabase_anon_key"] = "site-a-key";
  const json same = call(*page, "hub.pair_complete", request);
  ASSERT_EQ(same["ok"], true) << same.dump();
  // A request without coordinates asks for no change to the cloud section, so there is nothing to
  // conflict with site A.
  const json none = call(*page, "hub.pair_complete", params("row-c", proof()));
  ASSERT_EQ(none["ok"], true) << none.dump();
  EXPECT_TRUE(live_entry("row-b"));
  EXPECT_TRUE(live_entry("row-c"));
  EXPECT_EQ(saved_config().cloud.supabase_url, "https://site-a.supabase.co");
  EXPECT_EQ(saved_config().cloud.supabase_anon_key, "site-a-key");
}

TEST_F(PairOverAnotherSiteTest, SiteAMovesItsOwnSectionWhileNoOtherSiteReliesOnIt) {
  auto page = client(std::string(kSiteA));
  // proof() would issue for kPageOrigin; the credential has to belong to the origin this page
  // connects from.
  const std::string p = state_->pairing().presence_credentials.issue_presence_credential(kSiteA);
  // The existing binding belongs to the same origin as this request, so no other site depends on
  // the old coordinates and they may be replaced, even though the row is a new one.
  json request = params("row-a2", p);
  request["supabase_url"] = "https://site-a-new.supabase.co";
  request["supabase_anon_key"] = "site-a-new-key";
  const json reply = call(*page, "hub.pair_complete", request);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(saved_config().cloud.supabase_url, "https://site-a-new.supabase.co");
}

}  // namespace
