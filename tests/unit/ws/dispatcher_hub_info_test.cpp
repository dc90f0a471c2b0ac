// hub.info and the cloud hub id it reports; the module's small shared functions.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/dispatcher.hpp"
#include "core/ws/hub_parts.hpp"
#include "core/ws/pairing_state.hpp"
#include "core/ws/tokens.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::ws;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

namespace {

// Entries made here share one bound_at and have no display name. When two of them compete, the
// choice can therefore rest on their order, state, organisation, origin or row, but not on age.
BindingEntry entry(std::string key, std::optional<std::string> row, std::string org, BindingState state,
                   std::string origin = "") {
  BindingEntry e;
  e.local_key = std::move(key);
  e.hub_row_id = std::move(row);
  e.org_id = std::move(org);
  e.state = state;
  e.origin = std::move(origin);
  e.bound_at = parse_rfc3339("2025-01-01T00:00:00Z").value();
  return e;
}

constexpr auto kActive = BindingState::kActive;
constexpr auto kPending = BindingState::kPending;

// Pins the order in which the cloud row is looked for. Active bindings of the asking origin come
// first, with the last paired organisation choosing among them. Without such a binding the
// configured row counts, provided that the roster does not contradict it. With no configured row,
// a single active row in the roster is the answer, and if nothing decides, there is none.
TEST(ResolveCloudHubId, Table) {
  const std::string o = "https://a.test";
  struct Case {
    std::string name;
    std::optional<std::string> origin;
    std::optional<std::string> configured_row;
    std::string configured_org;
    std::vector<BindingEntry> entries;
    std::optional<std::string> last_paired;
    std::optional<std::string> expected;
  };
  // Both bindings are active for the same origin, so only the last paired organisation can favour
  // the second. With none, or with the unknown "org-9", the first entry wins.
  const std::vector<BindingEntry> two_orgs = {entry("k1", "row-1", "org-1", kActive, o),
                                              entry("k2", "row-2", "org-2", kActive, o)};
  // A configured row that is merely pending gives way to another active row, but only if there is
  // just one: with row-B the answer is row-B, with row-B and row-C it is empty. A configured row
  // missing from the roster is replaced by an active row of the configured organisation and
  // otherwise kept. Rows are counted, not entries: row-B held under two organisations is still one
  // row. An empty row string counts as no row, in the configuration and in entries alike.
  const Case cases[] = {
      {"nothing at all", std::nullopt, std::nullopt, "", {}, std::nullopt, std::nullopt},
      {"origin, last paired org picks the second", o, std::nullopt, "", two_orgs, "org-2", "row-2"},
      {"origin, no last paired org", o, std::nullopt, "", two_orgs, std::nullopt, "row-1"},
      {"origin, last paired org unknown", o, std::nullopt, "", two_orgs, "org-9", "row-1"},
      {"origin without active rows falls through",
       o,
       "row-9",
       "",
       {entry("k1", "row-1", "org-1", kPending, o)},
       std::nullopt,
       "row-9"},
      {"configured row held by an active entry",
       std::nullopt,
       "row-A",
       "",
       {entry("k1", "row-A", "org-1", kActive)},
       std::nullopt,
       "row-A"},
      {"configured row only pending, one other active",
       std::nullopt,
       "row-A",
       "",
       {entry("k1", "row-A", "org-1", kPending), entry("k2", "row-B", "org-1", kActive)},
       std::nullopt,
       "row-B"},
      {"configured row only pending, two others active",
       std::nullopt,
       "row-A",
       "",
       {entry("k1", "row-A", "org-1", kPending), entry("k2", "row-B", "org-1", kActive),
        entry("k3", "row-C", "org-1", kActive)},
       std::nullopt,
       std::nullopt},
      {"configured row unknown, org has an active row",
       std::nullopt,
       "row-A",
       "org-1",
       {entry("k2", "row-B", "org-1", kActive)},
       std::nullopt,
       "row-B"},
      {"configured row unknown, org matches nothing",
       std::nullopt,
       "row-A",
       "org-9",
       {entry("k2", "row-B", "org-1", kActive)},
       std::nullopt,
       "row-A"},
      {"configured row unknown, no configured org",
       std::nullopt,
       "row-A",
       "",
       {entry("k2", "row-B", "org-1", kActive)},
       std::nullopt,
       "row-A"},
      {"configured row unknown, no entries", std::nullopt, "row-A", "org-1", {}, std::nullopt, "row-A"},
      {"empty configured row is none",
       std::nullopt,
       "",
       "",
       {entry("k2", "row-B", "org-1", kActive), entry("k3", "row-B", "org-2", kActive)},
       std::nullopt,
       "row-B"},
      {"active entries without rows do not count",
       std::nullopt,
       std::nullopt,
       "",
       {entry("k2", "", "org-1", kActive), entry("k3", std::nullopt, "org-1", kActive)},
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_cloud_hub_id(c.origin, c.configured_row, c.configured_org, c.entries, c.last_paired), c.expected)
        << c.name;
  }
}

// Drives the dispatcher directly with request text, without a server. A test describes the station
// by a configuration and a roster; start() writes the roster to disk and creates the hub over it,
// and info() sends one hub.info as a caller with a given origin and token.
class HubInfoTest : public ::testing::Test {
 protected:
  // The hub's data folder under the APPDATA value that appdata_ sets. The roster must be saved
  // exactly here for the hub to find it.
  std::filesystem::path folder() const { return dir_.path() / "QuilloryHub"; }

  std::shared_ptr<hub::HubState> start(config::HubConfig config, BindingsFile roster = {}) {
    // The roster is taken by value, so setting its folder does not touch the caller's copy. It has
    // to be on disk before the state is created. The check is an EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    roster.folder = folder();
    EXPECT_TRUE(save_bindings_file(roster));
    return create_hub_state(std::move(config));
  }

  WsReply info(const std::shared_ptr<hub::HubState>& state, std::optional<std::string> origin,
               std::optional<std::string> token = std::nullopt) {
    ConnectionContext connection;
    connection.peer_address = "10.0.0.5";  // hub.info is answered from anywhere
    connection.origin = std::move(origin);
    // The token is put into the JSON text without escaping, so it must not contain quotes or
    // backslashes. Without a token the key is left out entirely.
    const std::string request = token ? fmt::format(R"({{"id":"i1","action":"hub.info","token":"{}"}})", *token)
                                      : std::string(R"({"id":"i1","action":"hub.info"})");
    // Blocks until the reply is there, so the local connection and request text outlive the
    // coroutine that uses them.
    return runtime_.block_on(dispatch_ws_action(state, connection, request));
  }
  // The configuration's hub token, for a paired caller.
  static void with_token(config::HubConfig& config, const std::string& token) {
    // The configuration stores the salt and a hash, not the token itself. The same salt must go
    // into hash_token(), or the caller's token would not match.
    config.hub.token_salt = "salt";
    config.hub.token_hash = hash_token("salt", token);
  }

  // The order of these members matters: appdata_ takes its value from dir_, and both variables are
  // set before a test can create a hub. "desk-7" is the host name that a paired caller is expected
  // to see.
  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  ScopedEnv host_{"COMPUTERNAME", "desk-7"};
  runtime::TaskRuntime runtime_;
};

TEST_F(HubInfoTest, WithoutBindingsAnswersTheConfiguredIdentity) {
  config::HubConfig config;
  config.hub.hub_id = "4b0c7a52-1f7e-4c1e-9d3a-2a4e8f0c9b11";
  // The quotes in the name check that the reply is escaped properly as JSON.
  config.hub.display_name = "Desk \"7\"";
  const std::string token = generate_local_token();
  with_token(config, token);
  auto state = start(config);
  const WsReply reply = info(state, std::nullopt, token);
  // Compares the complete text, so an added, missing or renamed key fails, as does a null turned
  // into an absent key. The doubled braces are fmt's way of writing a single one. The platform
  // value ties this expectation to Linux.
  EXPECT_EQ(
      write_reply(reply),
      fmt::format(R"({{"id":"i1","ok":true,"data":{{"app":"quillory-corvane","capabilities":["document_print",)"
                  R"("scale_serial","lumetra","lumetra_play","dimensioning"],"cloud_hub_id":null,)"
                  R"("display_name":"Desk \"7\"","hostname":"desk-7",)"
                  R"("hub_local_id":"4b0c7a52-1f7e-4c1e-9d3a-2a4e8f0c9b11","platform":"linux","version":"{}"}}}})",
                  CORVANE_VERSION));

  // start() took a copy, so the configuration can be changed and used for a second hub. A missing
  // name must be reported as null, with the key still present.
  config.hub.display_name.reset();
  auto unnamed = start(config);
  EXPECT_TRUE(info(unnamed, "https://x.test").data->at("display_name").is_null());
}

// Any page may ask before pairing: it gets every key, but not the host name and not the station's
// cloud row (only a row its own Origin is bound to); a token gives the whole answer.
TEST_F(HubInfoTest, WithoutATokenNeitherTheHostNameNorTheStationsRowIsGiven) {
  config::HubConfig config;
  config.cloud.hub_row_id = "row-station";
  const std::string token = generate_local_token();
  with_token(config, token);
  BindingsFile roster;
  // The station's own row is bound to the shop's origin alone. So the same row can be hidden from
  // strangers and shown to that page within one test.
  roster.entries.push_back(entry("k1", "row-station", "org-1", kActive, "https://shop.test"));
  auto state = start(config, roster);

  for (const std::optional<std::string>& origin :
       {std::optional<std::string>{}, std::optional<std::string>("https://evil.test")}) {
    const WsReply stranger = info(state, origin);
    ASSERT_TRUE(stranger.data);
    // The fixed word takes the place of "desk-7", so a stranger still finds the key but learns
    // nothing from it.
    EXPECT_EQ(stranger.data->at("hostname"), "unknown");
    EXPECT_TRUE(stranger.data->at("cloud_hub_id").is_null());
    EXPECT_EQ(stranger.data->at("app"), "quillory-corvane");
    EXPECT_EQ(stranger.data->at("version"), CORVANE_VERSION);
    for (const char* key : {"platform", "hub_local_id", "display_name", "capabilities"})
      EXPECT_TRUE(stranger.data->contains(key));
  }
  // A wrong token is not refused with an error; the caller is answered like one without a token.
  EXPECT_TRUE(info(state, "https://evil.test", "not-the-token").data->at("cloud_hub_id").is_null());
  EXPECT_EQ(info(state, "https://shop.test").data->at("cloud_hub_id"), "row-station");  // its own binding
  // This caller has no origin, so the row comes from the configuration: row-station is configured
  // and held by an active entry.
  const WsReply paired = info(state, std::nullopt, token);
  EXPECT_EQ(paired.data->at("hostname"), "desk-7");
  EXPECT_EQ(paired.data->at("cloud_hub_id"), "row-station");
}

TEST_F(HubInfoTest, NameOfTheResolvedBindingWinsOverTheHubName) {
  const std::string origin = "https://a.test";
  config::HubConfig config;
  config.hub.display_name = "Hub name";
  BindingsFile roster;
  roster.entries.push_back(entry("k1", "row-1", "org-1", kActive, origin));
  roster.entries.push_back(entry("k2", "row-2", "org-2", kActive, origin));
  // Only the second binding gets a name, so the name in the reply also shows which binding was
  // chosen.
  roster.entries[1].display_name = "Second binding";
  auto state = start(config, roster);

  WsReply reply = info(state, origin);
  EXPECT_EQ(reply.data->at("cloud_hub_id"), "row-1");
  EXPECT_EQ(reply.data->at("display_name"), "Hub name");  // row-1 has no name of its own

  // Set on the running hub, without a restart. The next reply must move from row-1 to row-2, and
  // the name moves with it.
  state->pairing().last_paired_org_id.set("org-2");
  reply = info(state, origin);
  EXPECT_EQ(reply.data->at("cloud_hub_id"), "row-2");
  EXPECT_EQ(reply.data->at("display_name"), "Second binding");
  EXPECT_FALSE(reply.data->contains("token"));
}

// A page without a token learns the row of its own Origin's bindings. The answer must equal the
// resolution over the Origin's own entries alone (the definition), on rosters that mix states,
// origins, rows and organisations.
TEST_F(HubInfoTest, WithoutATokenTheRowEqualsTheResolutionOverTheOriginsOwnBindings) {
  const std::string page = "https://page.test";
  const std::string other = "https://other.test";
  struct Case {
    const char* name;
    std::vector<BindingEntry> entries;
    std::optional<std::string> last_paired;
  };
  // Most rosters hold something that a careless lookup would return. In "own pending, other
  // active", resolving over the whole roster would find row-a as the single active row, while the
  // page's own entries give nothing.
  const std::vector<Case> cases = {
      {"nothing bound", {}, std::nullopt},
      {"only another origin", {entry("a", "row-a", "org-1", kActive, other)}, std::nullopt},
      {"own pending, other active",
       {entry("p", "row-p", "org-1", kPending, page), entry("a", "row-a", "org-1", kActive, other)},
       std::nullopt},
      {"own without a row",
       {entry("n", std::nullopt, "org-1", kActive, page), entry("e", "", "org-1", kActive, page)},
       std::nullopt},
      {"own first of two",
       {entry("a", "row-a", "org-1", kActive, other), entry("1", "row-1", "org-1", kActive, page),
        entry("2", "row-2", "org-2", kActive, page)},
       std::nullopt},
      {"own of the last paired org",
       {entry("1", "row-1", "org-1", kActive, page), entry("2", "row-2", "org-2", kActive, page),
        entry("x", "row-x", "org-2", kActive, other)},
       "org-2"},
      {"last paired org only elsewhere",
       {entry("1", "row-1", "org-1", kActive, page), entry("x", "row-x", "org-3", kActive, other)},
       "org-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::HubConfig config;
    // Both station values are set so that falling back on them would be visible: "row-station" is
    // not in any roster, and org-1 has active rows of another origin in several cases.
    config.cloud.hub_row_id = "row-station";
    config.cloud.organization_id = "org-1";
    BindingsFile roster;
    roster.entries = c.entries;
    auto state = start(config, roster);
    // Has to follow start(), because the last paired organisation belongs to the running state and
    // not to the configuration or the roster.
    if (c.last_paired) state->pairing().last_paired_org_id.set(*c.last_paired);
    std::vector<BindingEntry> own;
    for (const BindingEntry& e : c.entries) {
      if (e.origin == page) own.push_back(e);
    }
    // The expected value sees neither the configured row nor the organisation, only the page's own
    // entries. For "last paired org only elsewhere", org-3 is not among those, so the first own
    // entry decides and the answer is row-1.
    const std::optional<std::string> expected = resolve_cloud_hub_id(page, std::nullopt, {}, own, c.last_paired);
    const WsReply reply = info(state, page);
    ASSERT_TRUE(reply.data);
    const nlohmann::json& got = reply.data->at("cloud_hub_id");
    if (expected) {
      EXPECT_EQ(got, *expected);
    } else {
      EXPECT_TRUE(got.is_null()) << got.dump();
    }
  }
}

// The two values are read independently, and one that is missing or has the wrong type comes back
// empty without an error. Parameters that are not an object, such as null or an array, give two
// empty values.
TEST(ReadStrAndUintParams, Table) {
  struct Case {
    nlohmann::json params;
    std::optional<std::string> text;
    std::optional<std::int64_t> integer;
  };
  // Negative integers are accepted, despite the function's name: -5 stays -5. The JSON type
  // decides, so 12.0, "5000" and true are not integers. The upper limit is that of a signed 64-bit
  // value: 9223372036854775807 is read, and one more gives nothing instead of wrapping round to a
  // negative number.
  const Case cases[] = {
      {{{"cloud_path_a", "s3://x"}, {"captured_at_ms_a", 5000}}, "s3://x", 5000},
      {{{"cloud_path_a", "s3://x"}, {"captured_at_ms_a", -5}}, "s3://x", -5},
      {{{"captured_at_ms_a", "5000"}}, std::nullopt, std::nullopt},
      {{{"captured_at_ms_a", 5000.5}}, std::nullopt, std::nullopt},
      {{{"captured_at_ms_a", 12.0}}, std::nullopt, std::nullopt},
      {{{"captured_at_ms_a", 9223372036854775807LL}}, std::nullopt, 9223372036854775807LL},
      {{{"captured_at_ms_a", 9223372036854775808ULL}}, std::nullopt, std::nullopt},
      {{{"cloud_path_a", 7}, {"captured_at_ms_a", true}}, std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
      {nlohmann::json::array({"cloud_path_a"}), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const StrAndIntParams got = read_str_and_uint_params(c.params, "cloud_path_a", "captured_at_ms_a");
    EXPECT_EQ(got.text, c.text) << c.params.dump();
    EXPECT_EQ(got.integer, c.integer) << c.params.dump();
  }
}

// Whitespace at both ends and letter case are ignored, and then only "edge" counts. Whatever else
// comes in, including an empty text and "edge-box", becomes "local", so the function has no
// failure result. Whitespace inside the word is not removed, which is why "ed ge" is "local".
TEST(NormalizeInferenceMode, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"  EDGE  ", "edge"},  {"Edge\n", "edge"},  {"edge", "edge"},   {"", "local"},      {"   ", "local"},
      {"edge-box", "local"}, {"remote", "local"}, {"LOCAL", "local"}, {"ed ge", "local"}, {"\tedge\r\n", "edge"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_inference_mode(in), out) << "'" << in << "'";
}

TEST(WriteSelfCheckProbe, WritesAndRemovesTheProbe) {
  TempDir dir;
  EXPECT_TRUE(write_self_check_probe(dir.path()));
  // The probe must not stay behind after a successful check, or the folder would collect a stray
  // file.
  EXPECT_FALSE(std::filesystem::exists(dir / ".hub-selfcheck-probe"));

  const std::filesystem::path nested = dir / "a" / "b";
  // Neither "a" nor "b" exists yet: missing parent folders are created, and they remain after the
  // probe is gone.
  EXPECT_TRUE(write_self_check_probe(nested));
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_TRUE(std::filesystem::is_empty(nested));

  corvane::testing::write_file(dir / "file", "x");
  // A regular file stands where a folder is needed, so the folder cannot be created. The function
  // reports this as false.
  EXPECT_FALSE(write_self_check_probe(dir / "file" / "below"));

  // A directory already has the probe's name, so opening a file there fails even though the folder
  // itself can be written to.
  std::filesystem::create_directories(dir / "c" / ".hub-selfcheck-probe");  // the probe cannot be written
  EXPECT_FALSE(write_self_check_probe(dir / "c"));
}

}  // namespace
