// `hub.bindings_list`, `hub.binding_rename`, `hub.binding_activate` and `hub.cloud_bind` over a
// real loopback connection, the cloud calls against the fake cloud's hub API.
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/env/brand.hpp"
#include "core/ws/bindings_store.hpp"
#include "tests/unit/ws/hub_actions_fixture.hpp"

using namespace corvane;
using namespace corvane::ws;
using corvane::testing::HubActionsTest;
using corvane::testing::kPageOrigin;
using corvane::testing::kTestSalt;
using corvane::testing::read_file;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Presented by the page in nearly every call, and seeded into the rows that the page is meant to
// own.
constexpr const char* kToken = "page-token";
// Rows seeded under this origin stand for a different site: list must omit them, rename and
// activate must answer as if they did not exist, and cloud_bind must respect their coordinates.
constexpr const char* kOtherOrigin = "https://other.quillory.com";

// Adds two filtered views of the fake cloud's request log, so that a test can check what was sent
// as well as what the page was told.
class BindingActionsTest : public HubActionsTest {
 protected:
  json rename_requests() { return cloud().log({{"kind", "http"}, {"method", "PATCH"}}); }
  // An empty result is how the refusal tests show that a call was turned down locally, before any
  // request reached the fake cloud's API.
  json all_requests() { return cloud().log({{"kind", "http"}, {"path_prefix", "/api/"}}); }
};

// ---- hub.bindings_list ----

TEST_F(BindingActionsTest, ListShowsOnlyTheOwnOriginInTheRosterForm) {
  // The order matters in all these tests: start() comes before anything that touches state_, and
  // the seeds and roster edits come before serve(), so the first request already sees the prepared
  // roster.
  start();
  BindingEntry first = seed_entry("row-1", kPageOrigin, kToken);
  BindingEntry second = seed_entry("row-2", kPageOrigin, "other-page-token", BindingState::kPending);
  seed_entry("row-3", kOtherOrigin, "third-token");
  {
    // The inner block limits the life of this write access, so it has ended before the server
    // starts answering requests that read the same roster.
    auto file = state_->roster().file().write_blocking();
    BindingEntry& e = file->entries[1];
    // Without a cloud row id the listing has to fall back to the temporary key, so this row is
    // expected as binding_key "tmp_row-2" with a null hub_row_id.
    e.hub_row_id = std::nullopt;
    e.kind = BindingKind::kStandalone;
    e.bound_at = parse_rfc3339("2025-03-04T05:06:07Z").value();
    e.last_seen_at = parse_rfc3339("2025-03-05T00:00:00.123456Z").value();
    // Free text stored here must not reach the page: the reply is expected to carry the fixed code
    // "cloud_missing_pending_cleanup" instead.
    e.cloud_missing_note = "whatever the roster said";
    e.api_base.clear();
    BrowserSlot slot;
    slot.slot_id = "slot-1";
    // A recognisable text in a field that the listing has no business returning; the substring
    // check on the whole reply looks for its beginning.
    slot.token_hash = "slot-digest-that-must-not-leak";
    file->entries[0].browser_slots.push_back(slot);
  }
  serve();
  auto page = client();
  const json reply = call(*page, "hub.bindings_list", json::object(), kToken);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  // The comparison covers the whole array, so row order, an extra member or a missing null all
  // fail the test. Times are written with "+00:00" rather than "Z", and a whole second has no
  // fraction: 05:06:07 stays 05:06:07, while 07.250 keeps three digits.
  const json expected = {
      {{"binding_key", "row-1"},
       {"hub_row_id", "row-1"},
       {"origin", kPageOrigin},
       {"brand", "quillory"},
       {"org_id", "org-row-1"},
       {"org_name", "Org row-1"},
       {"api_base", first.api_base},
       {"kind", "web"},
       {"state", "active"},
       {"bound_at", "2025-03-04T05:06:07.250+00:00"},
       {"last_seen_at", nullptr},
       {"cloud_missing_note", nullptr}},
      {{"binding_key", "tmp_row-2"},
       {"hub_row_id", nullptr},
       {"origin", kPageOrigin},
       {"brand", "quillory"},
       {"org_id", "org-row-2"},
       {"org_name", "Org row-2"},
       {"api_base", ""},
       {"kind", "standalone"},
       {"state", "pending"},
       {"bound_at", "2025-03-04T05:06:07+00:00"},
       {"last_seen_at", "2025-03-05T00:00:00.123456+00:00"},
       {"cloud_missing_note", "cloud_missing_pending_cleanup"}},
  };
  EXPECT_EQ(reply["data"]["bindings"], expected);
  // Searching the serialised reply also catches a leak outside the bindings array, for instance in
  // a sibling member that the comparison above does not look at.
  const std::string text = reply.dump();
  EXPECT_THAT(text, Not(HasSubstr("slot-digest")));
  EXPECT_THAT(text, Not(HasSubstr(hash_token(kTestSalt, kToken))));
  // The copy returned by seed_entry is still good here, because the roster edit above did not
  // change this row's device_token_hash.
  EXPECT_THAT(text, Not(HasSubstr(*second.device_token_hash)));
  EXPECT_THAT(text, Not(HasSubstr("row-3")));
}

// A caller with no origin gets a successful empty list, not an error and not the full roster, even
// though a row exists.
TEST_F(BindingActionsTest, ListWithoutOriginIsEmpty) {
  config::HubConfig config = base_config();
  // The hub-level token lets the caller in without being tied to a seeded row, which separates
  // being admitted from owning bindings.
  config.hub.token_hash = hash_token(kTestSalt, "legacy-token");
  start(config);
  seed_entry("row-1", kPageOrigin, kToken);
  serve();
  auto tool = client(std::nullopt);
  const json reply = call(*tool, "hub.bindings_list", json::object(), "legacy-token");
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["data"], json({{"bindings", json::array()}}));
}

// The stored brand is returned as it is, not recomputed from the origin: the row belongs to the
// page's origin yet must still say "legacy".
TEST_F(BindingActionsTest, ListKeepsStoredBrandAndEveryFractionForm) {
  start();
  seed_entry("row-1", kPageOrigin, kToken);
  {
    auto file = state_->roster().file().write_blocking();
    BindingEntry& e = file->entries[0];
    e.brand = "legacy";
    // Nine significant digits have to survive parsing and formatting; a clock type coarser than
    // nanoseconds would cut this to .123456.
    e.bound_at = parse_rfc3339("2025-03-04T05:06:07.123456789Z").value();
    // The fraction keeps its group of three digits, so .100 must not be shortened to .1.
    e.last_seen_at = parse_rfc3339("2025-03-05T00:00:00.100Z").value();
  }
  serve();
  auto page = client();
  const json rows = call(*page, "hub.bindings_list", json::object(), kToken)["data"]["bindings"];
  // This has to be an ASSERT: rows is const, and indexing a const json array past its end is
  // undefined, so the test must stop here if the list is empty.
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["brand"], "legacy");
  EXPECT_EQ(rows[0]["bound_at"], "2025-03-04T05:06:07.123456789+00:00");
  EXPECT_EQ(rows[0]["last_seen_at"], "2025-03-05T00:00:00.100+00:00");
}

// The counterpart of the call without an origin: here the page does send one, but the only row
// belongs to another site, so the filter leaves nothing.
TEST_F(BindingActionsTest, ListOfAPageWithoutOwnBindingsIsEmpty) {
  config::HubConfig config = base_config();
  config.hub.token_hash = hash_token(kTestSalt, "legacy-token");
  start(config);
  seed_entry("row-3", kOtherOrigin, "third-token");
  serve();
  auto page = client();
  const json reply = call(*page, "hub.bindings_list", json::object(), "legacy-token");
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["data"], json({{"bindings", json::array()}}));
}

// ---- hub.binding_rename ----

TEST_F(BindingActionsTest, RenameParameterChecks) {
  start();
  seed_entry("row-1", kPageOrigin, kToken);
  seed_entry("row-9", kOtherOrigin, "their-token");
  serve();
  auto page = client();
  struct Case {
    std::string name;
    json params;
    std::string code;
    std::string message;
  };
  // Both parameters are checked with exact messages. A hub_row_id that is present but not a string
  // is an error in itself: {5, "row-1"} is refused although binding_key alone would have found the
  // row.
  const Case cases[] = {
      {"numeric row id beats binding_key",
       {{"hub_row_id", 5}, {"binding_key", "row-1"}, {"display_name", "x"}},
       "BAD_REQUEST",
       "hub_row_id（或 binding_key）必填"},
      {"blank key", {{"binding_key", "  "}, {"display_name", "x"}}, "BAD_REQUEST", "hub_row_id（或 binding_key）必填"},
      {"no display_name",
       {{"hub_row_id", "row-1"}},
       "BAD_REQUEST",
       "display_name 必填（传 null 表示清空显示名、回落机器名）"},
      {"numeric display_name",
       {{"hub_row_id", "row-1"}, {"display_name", 3}},
       "BAD_REQUEST",
       "display_name 须为字符串或 null"},
      {"unknown key", {{"hub_row_id", "row-404"}, {"display_name", "x"}}, "DEVICE_NOT_FOUND", "绑定条目不存在"},
      {"another origin's key", {{"hub_row_id", "row-9"}, {"display_name", "x"}}, "DEVICE_NOT_FOUND", "绑定条目不存在"},
  };
  // The cases share one connection, so this also shows that a refused call leaves the connection
  // usable for the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json reply = call(*page, "hub.binding_rename", c.params, kToken);
    EXPECT_EQ(reply["error"]["code"], c.code);
    EXPECT_EQ(reply["error"]["message"], c.message);
  }
  // Another origin's row gives the same code and message as an unknown key, so the reply does not
  // reveal that row-9 exists; and none of the six cases got as far as the cloud.
  EXPECT_TRUE(all_requests().empty());
}

// A rename needs both a device credential and an acceptable api_base. Each row here lacks exactly
// one of them, so each refusal can be traced to a single cause.
TEST_F(BindingActionsTest, RenameRefusesEntriesWithoutCloudCoordinates) {
  start();
  seed_entry("row-1", kPageOrigin, kToken);
  seed_entry("row-2", kPageOrigin, kToken);
  seed_entry("row-3", kPageOrigin, kToken);
  {
    auto file = state_->roster().file().write_blocking();
    file->entries[0].device_token_hash = std::nullopt;
    file->entries[1].api_base.clear();
    file->entries[2].api_base = "https://collector.evil.example";  // the proof never goes there
  }
  serve();
  auto page = client();
  const json no_proof = call(*page, "hub.binding_rename", {{"hub_row_id", "row-1"}, {"display_name", "x"}}, kToken);
  EXPECT_EQ(no_proof["error"]["message"], "该条目尚未落册完成（无云端行/凭证），不能改名");
  // An empty api_base and one on a foreign host end in the same refusal, so a host that fails the
  // check is treated as if no address were stored.
  for (const char* row : {"row-2", "row-3"}) {
    const json reply = call(*page, "hub.binding_rename", {{"hub_row_id", row}, {"display_name", "x"}}, kToken);
    EXPECT_EQ(reply["error"]["code"], "BAD_REQUEST");
    EXPECT_EQ(reply["error"]["message"], "该条目缺 api_base，无法调云端改名服务");
  }
  EXPECT_TRUE(all_requests().empty());
}

TEST_F(BindingActionsTest, RenameClearsTheNameAndMirrorsOnlyTheConfiguredRow) {
  config::HubConfig config = base_config();
  // Makes row-1 the hub's own row. Only a rename of this row may also change hub.display_name in
  // the configuration.
  config.cloud.hub_row_id = "row-1";
  config.cloud.supabase_anon_key = "anon-key";
  config.hub.display_name = "Old hub name";
  start(config);
  seed_entry("row-1", kPageOrigin, kToken);
  // The space and the slash are there to test path encoding: a raw slash would split the id into
  // two path segments.
  seed_entry("row 2/b", kPageOrigin, kToken);
  {
    auto file = state_->roster().file().write_blocking();
    file->entries[0].display_name = "Old";
    file->entries[1].display_name = "Old too";
  }
  serve();
  auto page = client();

  // Another row: the cloud confirms a name; the configuration is left alone.
  cloud().add_route(
      {{"method", "PATCH"},
       {"path", "/api/wms/corvanes/{row}"},
       {"responses", json::array({{{"status", 200}, {"json", {{"display_name", "Desk 2"}, {"id", "x"}}}}})}});
  // The row that is not configured goes first on purpose: the check that no config file exists
  // only means something before the second rename saves one.
  const json second =
      call(*page, "hub.binding_rename", {{"binding_key", "row 2/b"}, {"display_name", "Desk 2"}}, kToken);
  ASSERT_EQ(second["ok"], true) << second.dump();
  // The cloud's JSON is handed to the page unchanged, including members such as id that the rename
  // itself does not need.
  EXPECT_EQ(second["data"], json({{"display_name", "Desk 2"}, {"id", "x"}}));
  EXPECT_EQ(live_entry("row 2/b")->display_name, "Desk 2");
  EXPECT_FALSE(std::filesystem::exists(config_file()));
  json seen = rename_requests();
  ASSERT_EQ(seen.size(), 1u);
  // "row 2/b" becomes "row%202%2Fb": the space turns into %20 and the slash into %2F, which keeps
  // the id in one segment.
  EXPECT_EQ(seen[0]["path"], "/api/wms/corvanes/row%202%2Fb");
  EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>()), json({{"display_name", "Desk 2"}}));
  EXPECT_THAT(seen[0]["headers"].dump(), HasSubstr(R"(["Authorization","Bearer anon-key"])"));

  // The configured row: null asked, no name in the reply -> cleared here and in [hub].
  cloud().add_route({{"method", "PATCH"},
                     {"path", "/api/wms/corvanes/{row}"},
                     {"responses", json::array({{{"status", 200}, {"json", {{"ok", true}}}}})}});
  // An explicit null is a valid request to clear the name, unlike a missing display_name, which is
  // refused. As the reply names no new value, the stored result has to follow the request.
  const json first = call(*page, "hub.binding_rename", {{"hub_row_id", "row-1"}, {"display_name", nullptr}}, kToken);
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["data"], json({{"ok", true}}));
  EXPECT_EQ(live_entry("row-1")->display_name, std::nullopt);
  seen = rename_requests();
  // The log accumulates over the test, so the second rename is entry 1 and entry 0 is still the
  // one for "row 2/b".
  ASSERT_EQ(seen.size(), 2u);
  // The null must be sent as a member; an empty object would not tell the cloud to clear anything.
  EXPECT_EQ(json::parse(seen[1]["body"].get<std::string>()), json({{"display_name", nullptr}}));
  EXPECT_EQ(saved_config().hub.display_name, std::nullopt);
  // The live roster was checked above; this reads the file back to show that both renames were
  // persisted, and that saving the second did not lose the first.
  const auto on_disk = load_bindings_file(dir_.path() / "QuilloryHub");
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(find_binding_index(*on_disk, "row-1")->display_name, std::nullopt);
  EXPECT_EQ(find_binding_index(*on_disk, "row 2/b")->display_name, "Desk 2");
}

// The cloud decides first and the local copy follows: after a 403 neither the roster in memory nor
// the file may show the new name.
TEST_F(BindingActionsTest, RenameRefusedByTheCloudChangesNothing) {
  start();
  seed_entry("row-1", kPageOrigin, kToken);
  {
    auto file = state_->roster().file().write_blocking();
    file->entries[0].display_name = "Old";
  }
  serve();
  cloud().add_route({{"method", "PATCH"},
                     {"path", "/api/wms/corvanes/{row}"},
                     {"responses", json::array({{{"status", 403}, {"json", {{"error", "not your row"}}}}})}});
  auto page = client();
  const json reply = call(*page, "hub.binding_rename", {{"hub_row_id", "row-1"}, {"display_name", "New"}}, kToken);
  EXPECT_EQ(reply["error"]["code"], "INTERNAL");
  // The message is put together from the status, its reason phrase and the error member of the
  // cloud's reply.
  EXPECT_EQ(reply["error"]["message"], "改名被拒 403 Forbidden: not your row");
  EXPECT_EQ(live_entry("row-1")->display_name, "Old");
  // Seeding fills only the roster in memory, so the mere existence of this file would prove that
  // the refused rename had saved something.
  EXPECT_FALSE(std::filesystem::exists(bindings_file()));
}

// ---- hub.binding_activate ----

TEST_F(BindingActionsTest, ActivateAnActiveEntryCallsNobody) {
  start();
  // Seeded without a state, the entry is active, which is what makes the call below a no-op.
  seed_entry("row-1", kPageOrigin, kToken);
  serve();
  auto page = client();
  const json reply = call(*page, "hub.binding_activate", {{"binding_key", "row-1"}}, kToken);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  // The already member lets the page tell this no-op from a fresh activation, which answers with
  // active alone.
  EXPECT_EQ(reply["data"], json({{"active", true}, {"already", true}}));
  EXPECT_TRUE(all_requests().empty());
}

// Each refusal comes before any cloud request, although row-1 and row-2 are pending and would
// otherwise be candidates for activation.
TEST_F(BindingActionsTest, ActivateChecks) {
  start();
  seed_entry("row-1", kPageOrigin, kToken, BindingState::kPending);
  seed_entry("row-2", kPageOrigin, kToken, BindingState::kPending);
  seed_entry("row-9", kOtherOrigin, "their-token", BindingState::kPending);
  {
    auto file = state_->roster().file().write_blocking();
    file->entries[1].device_token_hash = std::nullopt;
  }
  serve();
  auto page = client();
  // Presence decides here too: a null hub_row_id is not skipped in favour of the valid binding_key
  // beside it.
  EXPECT_EQ(call(*page, "hub.binding_activate", {{"hub_row_id", nullptr}, {"binding_key", "row-1"}},
                 kToken)["error"]["message"],
            "hub_row_id（或 binding_key）必填");
  const json other = call(*page, "hub.binding_activate", {{"hub_row_id", "row-9"}}, kToken);
  EXPECT_EQ(other["error"]["code"], "DEVICE_NOT_FOUND");
  EXPECT_EQ(other["error"]["message"], "绑定条目不存在");
  const json no_proof = call(*page, "hub.binding_activate", {{"hub_row_id", "row-2"}}, kToken);
  EXPECT_EQ(no_proof["error"]["code"], "BAD_REQUEST");
  EXPECT_EQ(no_proof["error"]["message"], "条目缺云端行 id 或设备凭证，无法转正");
  EXPECT_TRUE(all_requests().empty());
}

// A 200 from the cloud is not enough by itself: if the reply names a bindingState, that state
// counts; if it names none, the activation is taken as done.
TEST_F(BindingActionsTest, ActivateReceipts) {
  start();
  seed_entry("row-1", kPageOrigin, kToken, BindingState::kPending);
  seed_entry("row-2", kPageOrigin, kToken, BindingState::kPending);
  serve();
  auto page = client();
  cloud().add_route(
      {{"method", "POST"},
       {"path", "/api/corvanes/row-1/activate"},
       {"responses", json::array({{{"status", 200}, {"json", {{"data", {{"bindingState", "suspended"}}}}}}})}});
  cloud().add_route({{"method", "POST"},
                     {"path", "/api/corvanes/row-2/activate"},
                     {"responses", json::array({{{"status", 200}, {"json", {{"ok", true}}}}})}});
  const json diverged = call(*page, "hub.binding_activate", {{"hub_row_id", "row-1"}}, kToken);
  ASSERT_EQ(diverged["ok"], true) << diverged.dump();
  EXPECT_EQ(diverged["data"], json({{"active", false}, {"binding_state", "suspended"}}));
  // The local state stays pending while the cloud's differing answer is kept separately in
  // cloud_state, so neither overwrites the other.
  EXPECT_EQ(live_entry("row-1")->state, BindingState::kPending);
  EXPECT_EQ(live_entry("row-1")->cloud_state, "suspended");

  const json settled = call(*page, "hub.binding_activate", {{"hub_row_id", "row-2"}}, kToken);
  ASSERT_EQ(settled["ok"], true) << settled.dump();
  EXPECT_EQ(settled["data"], json({{"active", true}}));
  EXPECT_EQ(live_entry("row-2")->state, BindingState::kActive);
  const json seen = cloud().log({{"kind", "http"}, {"path", "/api/corvanes/row-2/activate"}});
  ASSERT_EQ(seen.size(), 1u);
  // The request must carry the device proof in its own header; the expected value is 64 times the
  // letter d.
  EXPECT_THAT(seen[0]["headers"].dump(),
              HasSubstr(fmt::format(R"(["x-hub-device-proof","{}"])", std::string(64, 'd'))));
}

// Failing to reach the cloud is not an error for the page: the call succeeds with activate_pending
// set, and the entry keeps its pending state so that activation can be tried again.
TEST_F(BindingActionsTest, ActivateWithTheCloudDownIsPending) {
  start();
  seed_entry("row-1", kPageOrigin, kToken, BindingState::kPending);
  seed_entry("row-2", kPageOrigin, kToken, BindingState::kPending);
  {
    auto file = state_->roster().file().write_blocking();
    // A free local port is used as an address where no server is expected to answer, so the
    // request fails in transport.
    file->entries[0].api_base = fmt::format("http://127.0.0.1:{}", corvane::testing::free_port());
    file->entries[1].api_base = "https://collector.evil.example";
  }
  serve();
  auto page = client();
  const json down = call(*page, "hub.binding_activate", {{"hub_row_id", "row-1"}}, kToken);
  ASSERT_EQ(down["ok"], true) << down.dump();
  EXPECT_EQ(down["data"]["active"], false);
  EXPECT_EQ(down["data"]["activate_pending"], true);
  // Only the prefix is compared, because the rest of the text depends on how the connection
  // failed.
  EXPECT_THAT(down["data"]["error"].get<std::string>(), StartsWith("activate 请求失败: "));
  EXPECT_EQ(live_entry("row-1")->state, BindingState::kPending);

  // An api_base that fails validation is reported in the same form as an outage. Here the text
  // after the prefix is fixed, so the test can tell the two apart.
  const json refused = call(*page, "hub.binding_activate", {{"hub_row_id", "row-2"}}, kToken);
  ASSERT_EQ(refused["ok"], true) << refused.dump();
  EXPECT_EQ(refused["data"]["activate_pending"], true);
  EXPECT_THAT(refused["data"]["error"].get<std::string>(), StartsWith("activate 请求失败: api_base 未通过校验"));
}

// ---- hub.cloud_bind ----

class CloudBindTest : public BindingActionsTest {
 protected:
  // The tests' backends live on the hosted service's domain, which only the setting admits.
  static config::HubConfig base_config() {
    // This function hides the inherited one of the same name, so the qualified call is needed;
    // without it the function would call itself.
    config::HubConfig config = HubActionsTest::base_config();
    config.cloud.extra_backend_domains = {"supabase.co"};
    return config;
  }
  // The values are untidy on purpose, with two trailing slashes on the URL and spaces around the
  // key, so the stored result shows whether they were normalised.
  json bind_params() {
    return {{"supabase_url", "https://abc.supabase.co//"},
            {"supabase_anon_key", " anon-key "},
            {"organization_id", "org-1"},
            {"warehouse_id", "wh-1"},
            {"org_name", "Acme"},
            {"warehouse_name", "Main"}};
  }
  // Each call opens its own connection, which lets a test bind several times in a row without
  // sharing a client.
  json bind(const json& params) {
    auto page = client();
    return call(*page, "hub.cloud_bind", params, kToken);
  }
};

TEST_F(CloudBindTest, StoresTheBackendCoordinates) {
  start(base_config());
  seed_entry("row-1", kPageOrigin, kToken);
  serve();
  json params = bind_params();
  params["brand"] = "tavrin";
  // The domain comes from the brand table rather than a literal, so the address stays valid for
  // the brand if the table changes. Its trailing slash must be gone once stored.
  params["api_base"] = fmt::format("https://wms.{}/", *env::brand_web_domain("tavrin"));
  const json reply = bind(params);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["data"], json({{"enabled", true}}));
  const config::HubConfig saved = saved_config();
  EXPECT_TRUE(saved.cloud.enabled);
  EXPECT_EQ(saved.cloud.supabase_url, "https://abc.supabase.co");
  EXPECT_EQ(saved.cloud.supabase_anon_key, "anon-key");
  EXPECT_EQ(saved.cloud.organization_id, "org-1");
  EXPECT_EQ(saved.cloud.warehouse_id, "wh-1");
  EXPECT_EQ(saved.cloud.org_name, "Acme");
  EXPECT_EQ(saved.cloud.warehouse_name, "Main");
  EXPECT_EQ(saved.cloud.api_base, fmt::format("https://wms.{}", *env::brand_web_domain("tavrin")));
  // The brand is stored in the hub section, while the other parameters of this call go to the
  // cloud section.
  EXPECT_EQ(saved.hub.brand, "tavrin");
}

// A bad api_base does not fail the bind. It alone is dropped, the earlier value stays, the other
// coordinates are saved, and diag_api_base_rejected tells the page what happened.
TEST_F(CloudBindTest, PlainHttpApiBaseIsDropped) {
  config::HubConfig config = base_config();
  config.cloud.api_base = "https://kept.example";
  start(config);
  seed_entry("row-1", kPageOrigin, kToken);
  serve();
  json params = bind_params();
  // The host belongs to the brand, so the http scheme is the only thing left to object to.
  params["api_base"] = fmt::format("http://wms.{}", *env::brand_web_domain("quillory"));
  const json reply = bind(params);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["data"], json({{"enabled", true}, {"diag_api_base_rejected", true}}));
  const config::HubConfig saved = saved_config();
  EXPECT_EQ(saved.cloud.api_base, "https://kept.example");
  EXPECT_EQ(saved.cloud.supabase_url, "https://abc.supabase.co");
}

// Leaving out an optional member does not mean the same for each one: a missing warehouse_id
// clears the old "wh-old", while a missing org_name keeps "Old name".
TEST_F(CloudBindTest, OrganisationAndOptionalMembers) {
  config::HubConfig config = base_config();
  config.cloud.organization_id = "org-1";
  config.cloud.hub_row_id = "row-1";
  config.cloud.warehouse_id = "wh-old";
  config.cloud.org_name = "Old name";
  start(config);
  seed_entry("row-1", kPageOrigin, kToken);
  serve();

  json same = bind_params();
  same.erase("warehouse_id");
  same.erase("org_name");
  ASSERT_EQ(bind(same)["ok"], true);
  config::HubConfig saved = saved_config();
  // The organisation is still org-1, so the row id registered under it remains valid and must
  // survive.
  EXPECT_EQ(saved.cloud.hub_row_id, "row-1");
  EXPECT_EQ(saved.cloud.warehouse_id, std::nullopt);
  EXPECT_EQ(saved.cloud.org_name, "Old name");

  json moved = bind_params();
  // Moving to org-2 has to drop hub_row_id: it would otherwise point at a row from the previous
  // organisation.
  moved["organization_id"] = "org-2";
  ASSERT_EQ(bind(moved)["ok"], true);
  saved = saved_config();
  EXPECT_EQ(saved.cloud.organization_id, "org-2");
  EXPECT_EQ(saved.cloud.hub_row_id, std::nullopt);
}

TEST_F(CloudBindTest, RefusalsWriteNothing) {
  config::HubConfig config = base_config();
  // This one setting is what turns the otherwise valid bind into a refusal that asks the user to
  // pair again.
  config.format_version = 1;
  start(config);
  seed_entry("row-1", kPageOrigin, kToken);
  serve();
  const json moved_on = bind(bind_params());
  EXPECT_EQ(moved_on["error"]["code"], "BAD_REQUEST");
  EXPECT_EQ(moved_on["error"]["message"],
            "这台 Hub 已改用新配对方式：请刷新网页，在页头 Corvane 面板或设备中心里重新配对。");
  EXPECT_FALSE(std::filesystem::exists(config_file()));
  // The configuration in memory is checked as well as the file, since an update made before the
  // refusal would show only here.
  EXPECT_EQ(state_->config.read_blocking()->cloud.supabase_url, "");
}

TEST_F(CloudBindTest, ParameterRefusals) {
  start(base_config());
  seed_entry("row-1", kPageOrigin, kToken);
  serve();
  json missing = bind_params();
  // A value made only of spaces counts as missing.
  missing["organization_id"] = "  ";
  EXPECT_EQ(bind(missing)["error"]["message"], "supabase_url / supabase_anon_key / organization_id 必填");
  // One fault for each address, all on an admitted host: plain http, user info before the host,
  // and a query string. They share a message that differs from the one for a foreign host.
  for (const char* url : {"http://abc.supabase.co", "https://me@abc.supabase.co", "https://abc.supabase.co/?x"}) {
    SCOPED_TRACE(url);
    json params = bind_params();
    params["supabase_url"] = url;
    const json reply = bind(params);
    EXPECT_EQ(reply["error"]["code"], "BAD_REQUEST");
    EXPECT_EQ(reply["error"]["message"], "supabase_url 未通过校验（须为 https，localhost 除外），未落盘");
  }
  const std::string brand = std::string(env::brand_backend_domains("quillory").front());
  // Lookalike hosts: an unrelated one, the brand domain as a mere prefix, the brand domain glued
  // on after "evil-", and the admitted extra domain as a prefix. A plain substring or suffix
  // comparison would let some through; the match has to end the host and begin at a dot.
  for (const std::string& url : {std::string("https://collector.evil.example"), "https://" + brand + ".evil.net",
                                 "https://evil-" + brand, std::string("https://supabase.co.evil.net")}) {
    SCOPED_TRACE(url);
    json params = bind_params();
    params["supabase_url"] = url;
    const json reply = bind(params);
    EXPECT_EQ(reply["error"]["code"], "BAD_REQUEST");
    EXPECT_EQ(reply["error"]["message"], "supabase_url 的主机不在品牌后端域名内，未落盘");
  }
  // Checked once after all the attempts, so a single refusal that saved anything would be enough
  // to fail it.
  EXPECT_FALSE(std::filesystem::exists(config_file()));
  EXPECT_EQ(state_->config.read_blocking()->cloud.supabase_url, "");
}

TEST_F(CloudBindTest, TheHostedServiceNeedsTheSetting) {
  // Uses the fixture's plain configuration, without the extra domain. The same parameters that
  // other tests bind successfully are then refused because of the host.
  start(HubActionsTest::base_config());
  seed_entry("row-1", kPageOrigin, kToken);
  serve();
  EXPECT_EQ(bind(bind_params())["error"]["message"], "supabase_url 的主机不在品牌后端域名内，未落盘");
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

// Another site's binding talks to the cloud with the coordinates config.toml holds.
TEST_F(CloudBindTest, AnotherSitesCoordinatesAreKept) {
  config::HubConfig config = base_config();
  config.cloud.enabled = true;
  config.cloud.supabase_url = "https://site-a.supabase.co";
  config.cloud.supabase_anon_key = "site-a-key";
  start(config);
  seed_entry("row-1", kPageOrigin, kToken);
  // This row is what makes the stored coordinates belong to someone else: its binding depends on
  // the URL and key that the page is about to replace.
  seed_entry("row-o", kOtherOrigin, "other-token");
  // Writes the file up front, so that the refusal can be checked by comparing the content before
  // and after, not just by the file's absence.
  ASSERT_TRUE(config::save_config(*state_->config.read_blocking(), sealer_.get()));
  serve();
  const std::string before = read_file(config_file());
  const json refused = bind(bind_params());
  EXPECT_EQ(refused["error"]["code"], "BAD_REQUEST");
  EXPECT_EQ(refused["error"]["message"],
            "本机云配置（supabase_url / supabase_anon_key）正由其他站点的绑定使用，未覆盖，未落盘");
  EXPECT_EQ(read_file(config_file()), before);
  EXPECT_EQ(state_->config.read_blocking()->cloud.supabase_url, "https://site-a.supabase.co");

  // With the URL and key equal to the stored ones nothing is taken from the other site, so the
  // bind goes through and may still set the organisation.
  json same = bind_params();
  same["supabase_url"] = "https://site-a.supabase.co";
  same["supabase_anon_key"] = "site-a-key";
  ASSERT_EQ(bind(same)["ok"], true);
  EXPECT_EQ(saved_config().cloud.organization_id, "org-1");
  EXPECT_EQ(saved_config().cloud.supabase_url, "https://site-a.supabase.co");
}

}  // namespace
