// The identity view over configuration and roster fixtures, and the rename, unbind and forced
// removal commands through the router, the renames against the fake cloud's hub API.
#include "app/commands/identity_commands.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_router.hpp"
#include "app_test_support.hpp"
#include "core/base/instant.hpp"
#include "core/base/toml_codec.hpp"
#include "core/config/config_store.hpp"
#include "core/platform/sealer.hpp"
#include "core/station/hub_api_client.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::app {
namespace {

using corvane::testing::FakeCloud;
using corvane::testing::LogCapture;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ReplyBox;
using ::testing::StartsWith;

// The views use its first eight characters, so the expected texts contain hub-11111111 and
// DESK-7-11111111.
constexpr const char* kHubId = "11111111-2222-4333-8444-555555555555";
constexpr const char* kIdentityShop = "https://shop.example";

// Throws on text that is not a valid RFC 3339 time, so a mistyped fixture fails at once.
WallTime identity_time(std::string_view text) { return parse_rfc3339(text).value(); }

// Builds an entry whose organisation id and name derive from the local key, so an expected "Org
// k2" tells which entry was used. It has no API base; rename tests use cloud_binding() instead.
ws::BindingEntry binding(std::optional<std::string> row, std::string local_key,
                         ws::BindingState state = ws::BindingState::kActive) {
  ws::BindingEntry entry;
  entry.local_key = std::move(local_key);
  entry.hub_row_id = std::move(row);
  entry.origin = kIdentityShop;
  entry.brand = "quillory";
  entry.org_id = "org-" + entry.local_key;
  entry.org_name = "Org " + entry.local_key;
  // Both hashes are 64 hexadecimal digits, the form that the log checks below search for, so a
  // leaked hash would be found.
  entry.local_token_hash = std::string(64, 'a');
  entry.device_token_hash = std::string(64, 'd');
  entry.state = state;
  entry.bound_at = identity_time("2025-03-04T05:06:07Z");
  return entry;
}

// A hub with an identity but no token hash, cloud row or API base. By itself it counts as unbound.
config::HubConfig hub_config() {
  config::HubConfig config;
  config.hub.token_salt = "00112233445566778899aabbccddeeff";
  config.hub.pairing_code = "234567";
  config.hub.hub_id = kHubId;
  return config;
}

// Answers with whatever the test stored in it. The view tests read the two fields directly, while
// the command tests reach them through the coroutines.
class FakeRecorder final : public RecorderStatusReader {
 public:
  std::optional<RecorderStation> record;
  // In the cases below, 1 makes the station line enabled, and 0 and 2 do not.
  std::uint8_t flag = 0;
  boost::asio::awaitable<std::optional<RecorderStation>> station_record() const override { co_return record; }
  boost::asio::awaitable<std::uint8_t> run_flag() const override { co_return flag; }
};

// ---- the identity view ----

TEST(IdentityView, FirstCharsCountsCharactersNotBytes) {
  EXPECT_EQ(first_chars("abcdefghij", 8), "abcdefgh");
  EXPECT_EQ(first_chars("abc", 8), "abc");
  EXPECT_EQ(first_chars("", 8), "");
  // Each of these characters takes three bytes in UTF-8, so cutting at eight bytes would split the
  // third one.
  EXPECT_EQ(first_chars("仓库一号机器甲乙丙丁", 8), "仓库一号机器甲乙");
  // The emoji counts as one character although it takes four bytes: a, b, 仓, 😀, c, d, e and f make
  // eight.
  EXPECT_EQ(first_chars("ab仓😀cdefg", 8), "ab仓😀cdef");
}

// Each case starts from a hub with nothing bound, changes the parts it is about and lists just the
// keys it concerns.
TEST(IdentityView, CasesOverConfigurationAndRoster) {
  struct Case {
    std::string name;
    std::function<void(config::HubConfig&, std::vector<ws::BindingEntry>&, FakeRecorder&)> setup;
    json expected;  // the keys to compare
  };
  // The machine name is the computer's name, a dash and the first eight characters of the hub id.
  // It is also the label while no display name is set.
  const std::string machine = "DESK-7-11111111";
  const Case cases[] = {
      {"nothing bound",
       [](auto&, auto&, auto&) {},
       {{"label", machine},
        {"shortId", "hub-11111111"},
        {"shortIdIsLocal", true},
        {"state", "unbound"},
        {"platform", "Linux"},
        {"machineName", machine},
        {"displayName", nullptr},
        {"renameKey", nullptr},
        {"orgLines", json::array()},
        {"stationLine", nullptr},
        {"dimensioningLine", nullptr}}},
      {"short hub id used whole",
       [](auto& c, auto&, auto&) { c.hub.hub_id = "abc"; },
       {{"label", "DESK-7-abc"}, {"shortId", "hub-abc"}, {"machineName", "DESK-7-abc"}}},
      {"multi-byte hub id",
       [](auto& c, auto&, auto&) { c.hub.hub_id = "仓库一号机器甲乙丙丁"; },
       {{"shortId", "hub-仓库一号机器甲乙"}, {"machineName", "DESK-7-仓库一号机器甲乙"}, {"shortIdIsLocal", true}}},
      {"token hash alone is connected",
       [](auto& c, auto&, auto&) { c.hub.token_hash = std::string(64, 'f'); },
       {{"state", "connected"}, {"renameKey", nullptr}}},
      {"cloud row without bindings",
       [](auto& c, auto&, auto&) {
         // Without bindings the short id comes from the configuration's cloud row, cut to
         // "cloudrow". There is still no rename key, since no entry exists that it could name.
         c.cloud.hub_row_id = "cloudrow-123456";
         c.cloud.org_name = "Cloud Org";
       },
       {{"shortId", "hub-cloudrow"},
        {"shortIdIsLocal", false},
        {"renameKey", nullptr},
        {"orgLines", json::array({{{"org_name", "Cloud Org"}, {"warehouse_name", nullptr}}})}}},
      {"pending binding with a row is primary",
       [](auto& c, auto& e, auto&) {
         // The binding's row takes precedence over the configuration's. A pending entry can be
         // primary and so give the short id and the rename key, but it adds no organisation line
         // and does not make the hub connected.
         c.cloud.hub_row_id = "cloudrow-123456";
         e.push_back(binding("pendrow-99999", "tmp_p", ws::BindingState::kPending));
       },
       {{"shortId", "hub-pendrow-"},
        {"shortIdIsLocal", false},
        {"renameKey", "pendrow-99999"},
        {"state", "unbound"},
        {"orgLines", json::array()}}},
      {"primary without a row renames by local key",
       [](auto&, auto& e, auto&) { e.push_back(binding(std::nullopt, "tmp_local", ws::BindingState::kPending)); },
       {{"shortId", "hub-11111111"}, {"shortIdIsLocal", true}, {"renameKey", "tmp_local"}}},
      {"first active entry wins",
       [](auto&, auto& e, auto&) {
         // The pending entry comes first, yet the first active one becomes primary and gives the
         // short id row-bbbb. Both active entries have an organisation line, in file order.
         e.push_back(binding("row-aaaaaaaa1", "k1", ws::BindingState::kPending));
         e.push_back(binding("row-bbbbbbbb2", "k2"));
         e.back().warehouse_name = "WH 2";
         e.push_back(binding("row-cccccccc3", "k3"));
       },
       {{"shortId", "hub-row-bbbb"},
        {"renameKey", "row-bbbbbbbb2"},
        {"state", "connected"},
        {"orgLines", json::array({{{"org_name", "Org k2"}, {"warehouse_name", "WH 2"}},
                                  {{"org_name", "Org k3"}, {"warehouse_name", nullptr}}})}}},
      {"blank binding name falls to the hub's, kept with its spaces",
       [](auto& c, auto& e, auto&) {
         // Blankness is judged on the trimmed name, but the chosen name is shown untrimmed. The
         // label adds the short id in full-width brackets.
         c.hub.display_name = "  Front desk ";
         e.push_back(binding("row-12345678", "k1"));
         e.back().display_name = "   ";
       },
       {{"displayName", "  Front desk "}, {"label", "  Front desk （hub-row-1234）"}}},
      {"binding name before the hub's",
       [](auto& c, auto& e, auto&) {
         c.hub.display_name = "Hub name";
         e.push_back(binding("row-12345678", "k1"));
         e.back().display_name = "Packing 3";
       },
       {{"displayName", "Packing 3"}, {"label", "Packing 3（hub-row-1234）"}}},
      {"blank names everywhere",
       [](auto& c, auto&, auto&) { c.hub.display_name = " \t "; },
       {{"displayName", nullptr}, {"label", machine}}},
      {"a cloud-missing note is an error even beside an active one",
       [](auto&, auto& e, auto&) {
         e.push_back(binding("row-1", "k1"));
         e.push_back(binding("row-2", "k2", ws::BindingState::kPending));
         // One entry with this note turns the whole hub to error, even though it is not the
         // primary entry and another is active.
         e.back().cloud_missing_note = "gone";
       },
       {{"state", "error"}}},
      {"only revoking with a token hash",
       [](auto& c, auto& e, auto&) {
         // A token hash alone would read as connected, but entries that are all being revoked
         // outweigh it.
         c.hub.token_hash = std::string(64, 'f');
         e.push_back(binding("row-1", "k1", ws::BindingState::kRevoking));
         e.push_back(binding("row-2", "k2", ws::BindingState::kRevoking));
       },
       {{"state", "revoking"}, {"renameKey", "row-1"}, {"orgLines", json::array()}}},
      {"dimensioning off with a station code",
       [](auto& c, auto&, auto&) { c.dimensioning.station_code = "DIM-1"; },
       {{"dimensioningLine", {{"enabled", false}, {"station_code", "DIM-1"}}}}},
      {"dimensioning with a device only",
       [](auto& c, auto&, auto&) { c.dimensioning.device_id = "cam-1"; },
       {{"dimensioningLine", {{"enabled", false}, {"station_code", nullptr}}}}},
      {"station from the recorder",
       [](auto& c, auto&, auto& r) {
         // The names come from the recorder, whereas camera_linked comes from the configured
         // camera id.
         c.lumetra.enabled = true;
         c.lumetra.camera_id = "cam-9";
         r.record = RecorderStation{"Station A", "Cam A"};
         r.flag = 1;
       },
       {{"stationLine",
         {{"enabled", true}, {"station_name", "Station A"}, {"camera_name", "Cam A"}, {"camera_linked", true}}}}},
      {"station named only by a binding, recorder idle",
       [](auto&, auto& e, auto& r) {
         e.push_back(binding("row-1", "k1"));
         e.back().features = ws::BindingFeatures{};
         // Both optional parts have to be created before the station id can be set, as reaching
         // into an empty optional is undefined behaviour.
         e.back().features->lumetra = ws::LumetraFeature{};
         // A station id on the binding is enough for the line to appear. It lends no name, so
         // station_name stays null, and without a configured camera id the camera is not linked.
         e.back().features->lumetra->station_id = "st-1";
         r.record = RecorderStation{std::nullopt, "Cam B"};
         r.flag = 2;
       },
       {{"stationLine",
         {{"enabled", false}, {"station_name", nullptr}, {"camera_name", "Cam B"}, {"camera_linked", false}}}}},
      {"a row id shorter than eight characters is used whole",
       [](auto&, auto& e, auto&) { e.push_back(binding("abcde", "k1")); },
       {{"shortId", "hub-abcde"}, {"shortIdIsLocal", false}, {"renameKey", "abcde"}}},
      {"one revoking and one pending entry without a token hash",
       [](auto&, auto& e, auto&) {
         // A mixture of revoking and pending is neither revoking nor connected, so the state falls
         // to unbound. With no active entry, the first one in the file gives the rename key.
         e.push_back(binding("row-1", "k1", ws::BindingState::kRevoking));
         e.push_back(binding("row-2", "k2", ws::BindingState::kPending));
       },
       {{"state", "unbound"}, {"renameKey", "row-1"}}},
      {"two active entries of one organisation give two lines",
       [](auto&, auto& e, auto&) {
         e.push_back(binding("row-1", "k1"));
         e.push_back(binding("row-2", "k2"));
         // The lines are not merged by organisation or warehouse: two entries give two lines even
         // when the texts are equal.
         for (auto& entry : e) {
           entry.org_name = "Same Org";
           entry.warehouse_name = "WH";
         }
       },
       {{"orgLines", json::array({{{"org_name", "Same Org"}, {"warehouse_name", "WH"}},
                                  {{"org_name", "Same Org"}, {"warehouse_name", "WH"}}})}}},
      {"camera linked without a cloud camera",
       [](auto& c, auto&, auto&) { c.lumetra.camera_id = "cam-1"; },
       {{"stationLine",
         {{"enabled", false}, {"station_name", nullptr}, {"camera_name", nullptr}, {"camera_linked", true}}}}},
      {"a binding's lumetra record without a station builds no line",
       [](auto&, auto& e, auto&) {
         e.push_back(binding("row-1", "k1"));
         e.back().features = ws::BindingFeatures{};
         e.back().features->lumetra = ws::LumetraFeature{};
       },
       {{"stationLine", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::HubConfig config = hub_config();
    std::vector<ws::BindingEntry> entries;
    FakeRecorder recorder;
    c.setup(config, entries, recorder);
    // The computer's name and platform are passed in, so the result does not depend on the machine
    // that runs the test.
    const Json view = identity_view_json(config, entries, OsBaseline{"DESK-7", "Linux"},
                                         RecorderView{recorder.record, recorder.flag});
    // Only the listed keys are compared, and at() throws when one is missing from the view. The
    // conversion to plain json leaves key order out of the comparison of nested objects.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(json(view.at(key)), value) << key;
  }
}

TEST(IdentityView, KeysAndNoRecorder) {
  config::HubConfig config = hub_config();
  // Recording is enabled in the configuration, but the recorder view is empty. The line still
  // appears and reads enabled as false, because that value follows the recorder's run flag and not
  // the setting.
  config.lumetra.enabled = true;
  const Json view = identity_view_json(config, {}, OsBaseline{"pc", "Linux"}, RecorderView{});
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  // ElementsAre also checks the order, so moving or adding a key in the view has to be repeated
  // here.
  EXPECT_THAT(keys, ElementsAre("label", "shortId", "shortIdIsLocal", "state", "platform", "version", "machineName",
                                "displayName", "renameKey", "orgLines", "stationLine", "dimensioningLine"));
  EXPECT_EQ(view["version"], CORVANE_VERSION);
  EXPECT_EQ(json(view["stationLine"]),
            json({{"enabled", false}, {"station_name", nullptr}, {"camera_name", nullptr}, {"camera_linked", false}}));
}

// ---- the commands through the router ----

class IdentityCommands : public ::testing::Test {
 protected:
  // Builds the state with `config` and `entries`, saves both files, binds the commands.
  void start(config::HubConfig config, std::vector<ws::BindingEntry> entries = {}, IdentityCommandDeps deps = {}) {
    // Some tests start several times in a loop. The old router goes before the state it was built
    // from is replaced, and both files are written anew, so nothing carries over between cases.
    router_.reset();
    state_.hub = testing::saved_hub_state(std::move(config), std::move(entries), sealer_);
    router_ = std::make_unique<CommandRouter>(state_);
    // Without a client given by the test, the usual one is used, and its requests travel over HTTP
    // to the fake cloud.
    if (!deps.hub_api) deps.hub_api = station::make_hub_api_client();
    bind_identity_commands(*router_, std::move(deps));
  }

  json call(std::string_view name, json args = json::object()) {
    ReplyBox box;
    EXPECT_TRUE(router_->route(name, std::move(args), box.reply())) << name;
    return box.wait_json();
  }

  // The fake cloud starts on first use, so tests that send nothing go without one.
  FakeCloud& cloud() {
    if (!cloud_) cloud_ = std::make_unique<FakeCloud>();
    return *cloud_;
  }
  // Replies to a rename of any row. Tests add the route again to change the reply and count on the
  // newest one answering; a single response also serves several requests in a row.
  void rename_route(const json& responses) {
    cloud().add_route({{"method", "PATCH"}, {"path", "/api/wms/corvanes/{row}"}, {"responses", responses}});
  }
  json patches() { return cloud().log({{"kind", "http"}, {"method", "PATCH"}}); }

  // An entry whose API base is the fake cloud.
  ws::BindingEntry cloud_binding(std::optional<std::string> row, std::string local_key,
                                 ws::BindingState state = ws::BindingState::kActive) {
    ws::BindingEntry entry = binding(std::move(row), std::move(local_key), state);
    // The address changes with each fake cloud, so it is taken from the running one. Calling this
    // helper therefore also starts the cloud.
    entry.api_base = cloud().plain_base_url();
    return entry;
  }

  std::filesystem::path folder() const { return dir_.path() / "QuilloryHub"; }
  std::string config_bytes() const { return read_file(folder() / "config.toml"); }
  std::string bindings_bytes() const { return read_file(folder() / "bindings.toml"); }
  // Reads back what was written to disk, with the same sealer that the state was saved with. If
  // reading fails, the test is marked as failed and goes on with a default configuration.
  config::HubConfig saved_config() const {
    auto read = codec::read_toml<config::HubConfig>(config_bytes(), sealer_.get());
    EXPECT_TRUE(read) << (read ? "" : read.error().text);
    return read ? *read : config::HubConfig{};
  }
  ws::BindingsFile saved_bindings() const { return ws::load_bindings_file(folder()).value(); }
  // Looks in memory, by row id or local key. The entry is copied while the read lock is held,
  // because the pointer leads into the locked file and must not be used after the lock is gone.
  std::optional<ws::BindingEntry> live(std::string_view key) {
    auto file = state_.hub->roster().file().read_blocking();
    const ws::BindingEntry* entry = ws::find_binding_index(*file, key);
    return entry ? std::optional<ws::BindingEntry>(*entry) : std::nullopt;
  }

  // Comes before the environment and the sealer, whose values are built from its path.
  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  // Fixes the computer's name that appears in the machine name.
  ScopedEnv computer_{"COMPUTERNAME", "DESK-7"};
  std::shared_ptr<const codec::Sealer> sealer_ =
      std::make_shared<platform::SecretSealer>(dir_.path() / "keys" / "secret.key");
  // Records from the start of each test, so that the checks at the end can search all messages for
  // hashes.
  LogCapture log_;
  std::unique_ptr<FakeCloud> cloud_;
  ManagedState state_;
  std::unique_ptr<CommandRouter> router_;
};

// Runs the same view through the router, now with the saved configuration and roster and the
// machine's own facts in place of arguments.
TEST_F(IdentityCommands, TheViewReadsTheLiveStateAndTheMachine) {
  config::HubConfig config = hub_config();
  config.hub.display_name = "Front";
  start(config, {binding("row-12345678", "k1")});
  const json view = call("cmd_get_identity_view");
  EXPECT_EQ(view["machineName"], "DESK-7-11111111");
  EXPECT_EQ(view["platform"], "Linux");
  EXPECT_EQ(view["version"], CORVANE_VERSION);
  EXPECT_EQ(view["label"], "Front（hub-row-1234）");
  EXPECT_EQ(view["state"], "connected");
  // There is no recorder, no camera id and no station on the binding, so no station line is built.
  EXPECT_EQ(view["stationLine"], nullptr);
}

TEST_F(IdentityCommands, AFailedBaselineLeavesItsTextsEmpty) {
  config::HubConfig config = hub_config();
  config.lumetra.camera_id = "cam-1";
  auto recorder = std::make_shared<FakeRecorder>();
  recorder->record = RecorderStation{"Station A", std::nullopt};
  recorder->flag = 1;
  IdentityCommandDeps deps;
  deps.recorder = recorder;
  // When the machine's facts cannot be read, the command still answers. The name and platform
  // become empty, which leaves "-11111111" as machine name and label, and the recorder's part is
  // filled in as usual.
  deps.os_baseline = []() -> OsBaseline { throw std::runtime_error("no facts"); };
  start(config, {}, deps);
  const json view = call("cmd_get_identity_view");
  EXPECT_EQ(view["machineName"], "-11111111");
  EXPECT_EQ(view["label"], "-11111111");
  EXPECT_EQ(view["platform"], "");
  EXPECT_EQ(
      view["stationLine"],
      json({{"enabled", true}, {"station_name", "Station A"}, {"camera_name", nullptr}, {"camera_linked", true}}));
}

// Without a usable key the first active entry is chosen, and if none is active, the first of all.
// With a key, the entries are searched in file order by row id or local key.
TEST_F(IdentityCommands, RenameChoosesTheEntry) {
  struct Case {
    std::string name;
    std::vector<ws::BindingEntry> entries;
    // Null leaves the bindingKey argument out of the call altogether, which differs from the blank
    // text in the third case.
    json key;
    std::string row;  // the row the cloud is asked to rename
  };
  std::vector<Case> cases;
  cases.push_back({"no key: the only active one",
                   {cloud_binding("row-1", "k1", ws::BindingState::kPending), cloud_binding("row-2", "k2")},
                   nullptr,
                   "row-2"});
  cases.push_back({"no key, none active: the first",
                   {cloud_binding("row-1", "k1", ws::BindingState::kPending),
                    cloud_binding("row-2", "k2", ws::BindingState::kRevoking)},
                   nullptr,
                   "row-1"});
  cases.push_back({"blank key counts as none",
                   {cloud_binding("row-1", "k1", ws::BindingState::kPending), cloud_binding("row-2", "k2")},
                   "  \t ",
                   "row-2"});
  // The key row-b fits both entries, the first by its local key and the second by its row id. The
  // first in the file wins, so row-a is renamed; a row id has no precedence over a local key.
  cases.push_back({"row id of one, local key of the other: file order",
                   {cloud_binding("row-a", "row-b"), cloud_binding("row-b", "k-b")},
                   "row-b",
                   "row-a"});
  cases.push_back(
      {"row id of the second", {cloud_binding("row-a", "k-a"), cloud_binding("row-b", "k-b")}, "row-b", "row-b"});
  rename_route(json::array({{{"status", 200}, {"json", {{"display_name", "Desk"}}}}}));
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(hub_config(), std::move(c.entries));
    // Drops the requests of earlier cases, so the count of one below covers this rename alone.
    cloud().clear_log();
    json args = {{"displayName", "Desk"}};
    if (!c.key.is_null()) args["bindingKey"] = c.key;
    EXPECT_EQ(call("cmd_rename_hub", args), json({{"display_name", "Desk"}}));
    const json seen = patches();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], "/api/wms/corvanes/" + c.row);
  }
}

TEST_F(IdentityCommands, RenameSendsTheRowHeadersAndMirrorsTheConfirmedName) {
  config::HubConfig config = hub_config();
  // The space and the slash show whether the row is escaped: the path must carry row%201%2Fx,
  // while the header carries the row as it is. It equals the first entry's row, which ties the
  // hub's own name to that entry.
  config.cloud.hub_row_id = "row 1/x";
  config.cloud.supabase_anon_key = "anon-key";
  config.hub.display_name = "Old";
  ws::BindingEntry first = cloud_binding("row 1/x", "k1");
  first.display_name = "Old";
  ws::BindingEntry second = cloud_binding("row-2", "k2");
  start(config, {first, second});

  // A null name is sent as null; the null reply clears the entry and the hub's name (same row).
  rename_route(json::array({{{"status", 200}, {"json", {{"display_name", nullptr}, {"id", "r1"}}}}}));
  // The cloud's reply is handed on whole, including keys such as id that the command itself does
  // not use.
  EXPECT_EQ(call("cmd_rename_hub", {{"bindingKey", "k1"}}), json({{"display_name", nullptr}, {"id", "r1"}}));
  const json seen = patches();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/api/wms/corvanes/row%201%2Fx");
  EXPECT_EQ(seen[0]["body"], R"({"display_name":null})");
  json headers = json::array();
  for (const json& header : seen[0]["headers"]) {
    const std::string name = header[0].get<std::string>();
    // Keeps just the headers that the command sets, as the HTTP client adds its own. Their order
    // is compared too.
    if (name == "Authorization" || name.starts_with("x-hub") || name == "Content-Type") headers.push_back(header);
  }
  EXPECT_EQ(headers, json::array({{"Authorization", "Bearer anon-key"},
                                  {"x-hub-row-id", "row 1/x"},
                                  {"x-hub-device-proof", std::string(64, 'd')},
                                  {"Content-Type", "application/json"}}));
  // A confirmed name has to reach four places: the entry and the hub's name, each in memory and on
  // disk. Checking only one side would miss a change that is lost at the next start.
  EXPECT_EQ(live("k1")->display_name, std::nullopt);
  EXPECT_EQ(ws::find_binding_index(saved_bindings(), "k1")->display_name, std::nullopt);
  EXPECT_EQ(state_.hub->config.read_blocking()->hub.display_name, std::nullopt);
  EXPECT_EQ(saved_config().hub.display_name, std::nullopt);

  // Another row: only its entry takes the name.
  rename_route(json::array({{{"status", 200}, {"json", {{"display_name", "Desk 9"}}}}}));
  EXPECT_EQ(call("cmd_rename_hub", {{"bindingKey", "row-2"}, {"displayName", "Desk 9"}}),
            json({{"display_name", "Desk 9"}}));
  EXPECT_EQ(json::parse(patches().back()["body"].get<std::string>()), json({{"display_name", "Desk 9"}}));
  EXPECT_EQ(ws::find_binding_index(saved_bindings(), "row-2")->display_name, "Desk 9");
  // Row-2 is not the configuration's row, so the hub's own name stays cleared.
  EXPECT_EQ(saved_config().hub.display_name, std::nullopt);

  // A reply without a text name clears, whatever was asked.
  rename_route(json::array({{{"status", 200}, {"json", {{"display_name", 5}}}}}));
  // The name that is stored comes from the reply, not from the request. The reply holds the number
  // 5, so the entry ends without a name although X was asked for.
  EXPECT_TRUE(call("cmd_rename_hub", {{"bindingKey", "row-2"}, {"displayName", "X"}}).is_object());
  EXPECT_EQ(live("row-2")->display_name, std::nullopt);

  const std::string messages = log_.messages();
  // The device proof sent in the header is a run of 64 hexadecimal digits, and no such run may
  // appear in the log.
  EXPECT_FALSE(std::regex_search(messages, std::regex("[0-9a-fA-F]{64}"))) << messages;
}

// When the key fits no entry, the rename uses the configuration's own row, token hash and API
// base, and the confirmed name goes to the hub instead of an entry.
TEST_F(IdentityCommands, RenameFallsBackToTheConfiguration) {
  config::HubConfig config = hub_config();
  config.cloud.hub_row_id = "cfg-row";
  // The spaces and the final slash must be removed before the path is added, otherwise the request
  // would miss the expected path.
  config.cloud.api_base = "  " + cloud().plain_base_url() + "/ ";
  // Made of another digit than the entries' hashes, so the proof header shows which of the two was
  // sent.
  config.hub.token_hash = std::string(64, 'e');
  start(config, {cloud_binding("row-1", "k1")});
  rename_route(json::array({{{"status", 200}, {"json", {{"display_name", "Front"}}}}}));
  EXPECT_EQ(call("cmd_rename_hub", {{"bindingKey", "no-such-key"}, {"displayName", "Front"}}),
            json({{"display_name", "Front"}}));
  const json seen = patches();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/api/wms/corvanes/cfg-row");
  bool proof_seen = false;
  for (const json& header : seen[0]["headers"]) {
    if (header[0] == "x-hub-device-proof") proof_seen = header[1] == std::string(64, 'e');
  }
  EXPECT_TRUE(proof_seen);
  EXPECT_EQ(saved_config().hub.display_name, "Front");
  // An entry exists, but it was not the one renamed, so its name must stay unset.
  EXPECT_EQ(live("row-1")->display_name, std::nullopt);

  struct Case {
    std::string name;
    std::function<void(config::HubConfig&)> change;
    std::string error;
  };
  // Each case spoils one part of a configuration that has just worked. A missing row or token hash
  // reads as no such binding, and an API base that is missing, blank or refused gives its own
  // message.
  const Case cases[] = {
      {"no cloud row", [](auto& c) { c.cloud.hub_row_id.reset(); }, "绑定条目不存在"},
      {"no token hash", [](auto& c) { c.hub.token_hash.reset(); }, "绑定条目不存在"},
      {"no api base", [](auto& c) { c.cloud.api_base.reset(); }, "缺 api_base，无法调云端改名服务"},
      {"blank api base", [](auto& c) { c.cloud.api_base = "   "; }, "缺 api_base，无法调云端改名服务"},
      {"api base refused by the rule", [](auto& c) { c.cloud.api_base = "http://wms.example.com"; },
       "缺 api_base，无法调云端改名服务"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::HubConfig changed = config;
    c.change(changed);
    // Starts without entries and the call gives no key, so the configuration is all that the
    // command can fall back on.
    start(changed);
    cloud().clear_log();
    EXPECT_EQ(call("cmd_rename_hub", {{"displayName", "Y"}}), json({{"error", c.error}}));
    // The check comes before the request: a refused configuration sends nothing to the cloud.
    EXPECT_TRUE(patches().empty());
  }
}

// A rename changes local data only after the cloud has confirmed it. The cases cover refusals by
// the cloud, a useless reply, a lost connection and entries that cannot be renamed at all.
TEST_F(IdentityCommands, AFailedRenameLeavesBothFilesAsTheyWere) {
  struct Case {
    std::string name;
    json response;  // null: nothing may reach the cloud
    std::function<void(ws::BindingEntry&)> change;
    // Compared as a prefix, because some messages end with details from the JSON parser or the
    // network layer.
    std::string error;  // prefix
  };
  // The reason is found in three shapes of reply: an error text, a message inside an error object,
  // and a message at the top level.
  const Case cases[] = {
      {"error text",
       {{"status", 403}, {"json", {{"error", "not yours"}}}},
       nullptr,
       "改名被拒 403 Forbidden: not yours"},
      {"error object",
       {{"status", 409}, {"json", {{"error", {{"message", "taken"}}}}}},
       nullptr,
       "改名被拒 409 Conflict: taken"},
      {"top-level message",
       {{"status", 400}, {"json", {{"message", "too long"}}}},
       nullptr,
       "改名被拒 400 Bad Request: too long"},
      {"2xx without JSON", {{"status", 200}, {"text", "<html>"}}, nullptr, "改名响应解析失败: "},
      {"dropped connection", {{"drop", "before"}}, nullptr, "改名请求失败（网络不可达，本地未改动）: "},
      {"api base refused by the rule", nullptr, [](auto& e) { e.api_base = "http://wms.example.com"; },
       "该条目缺 api_base，无法调云端改名服务"},
      {"api base with user info", nullptr, [](auto& e) { e.api_base = "http://user:pw@127.0.0.1:1"; },
       "该条目缺 api_base，无法调云端改名服务"},
      {"empty api base", nullptr, [](auto& e) { e.api_base.clear(); }, "该条目缺 api_base，无法调云端改名服务"},
      {"no device credential", nullptr, [](auto& e) { e.device_token_hash.reset(); },
       "该条目尚未落册完成（无云端行/凭证），不能改名"},
      {"no cloud row", nullptr, [](auto& e) { e.hub_row_id.reset(); }, "该条目尚未落册完成（无云端行/凭证），不能改名"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::HubConfig config = hub_config();
    // The configuration names the same row, so a rename applied too early would change the hub's
    // name as well, and the comparison of config.toml would show it.
    config.cloud.hub_row_id = "row-1";
    config.hub.display_name = "Old";
    ws::BindingEntry entry = cloud_binding("row-1", "k1");
    entry.display_name = "Old";
    if (c.change) c.change(entry);
    start(config, {entry});
    if (!c.response.is_null()) rename_route(json::array({c.response}));
    cloud().clear_log();
    // Taken after start() has saved both files and before the call, so that any rewrite with other
    // content is noticed.
    const std::string config_before = config_bytes();
    const std::string bindings_before = bindings_bytes();
    const json reply = call("cmd_rename_hub", {{"bindingKey", "k1"}, {"displayName", "New"}});
    ASSERT_TRUE(reply.contains("error")) << reply;
    EXPECT_THAT(reply["error"].get<std::string>(), StartsWith(c.error));
    // A dropped connection still counts as one request, so the command does not silently try
    // again. Entries that fail the local checks send none.
    EXPECT_EQ(patches().size(), c.response.is_null() ? 0u : 1u);
    EXPECT_EQ(config_bytes(), config_before);
    EXPECT_EQ(bindings_bytes(), bindings_before);
    EXPECT_EQ(live("k1")->display_name, "Old");
  }
}

// An entry with a cloud row cannot simply vanish, as the row still has to be revoked: it turns to
// revoking and queues its row id. An entry without a row has nothing to revoke and is removed at
// once.
TEST_F(IdentityCommands, UnbindQueuesTheRowOrRemovesARowlessEntry) {
  start(hub_config(), {binding("row-1", "k1"), binding(std::nullopt, "tmp_2", ws::BindingState::kPending)});
  EXPECT_EQ(call("cmd_unbind_binding", {{"unbindKey", "k1"}}), json(nullptr));
  // Looks at the copy in memory and the one on disk, found here by row id although the command was
  // given the local key.
  for (const ws::BindingEntry& entry : {*live("row-1"), *ws::find_binding_index(saved_bindings(), "row-1")}) {
    EXPECT_EQ(entry.state, ws::BindingState::kRevoking);
    EXPECT_THAT(entry.pending_revoke_row_ids, ElementsAre("row-1"));
  }
  EXPECT_EQ(call("cmd_unbind_binding", {{"unbindKey", "tmp_2"}}), json(nullptr));
  EXPECT_EQ(live("tmp_2"), std::nullopt);
  EXPECT_EQ(saved_bindings().entries.size(), 1u);
  // The entry is gone by now, and both commands must report that instead of quietly succeeding.
  for (const std::string command : {"cmd_unbind_binding", "cmd_force_remove_binding"}) {
    EXPECT_EQ(call(command, {{"unbindKey", "tmp_2"}}), json({{"error", "绑定条目不存在"}})) << command;
  }
}

// Forced removal takes an entry out without waiting for its revocation to finish; the queued row
// id goes with it.
TEST_F(IdentityCommands, ForceRemoveDropsARevokingEntryWithOneWarning) {
  ws::BindingEntry revoking = binding("row-1", "k1", ws::BindingState::kRevoking);
  revoking.pending_revoke_row_ids = {"row-1"};
  start(hub_config(), {revoking, binding(std::nullopt, "tmp_2")});
  EXPECT_EQ(call("cmd_force_remove_binding", {{"unbindKey", "k1"}}), json(nullptr));
  EXPECT_EQ(live("row-1"), std::nullopt);
  ASSERT_EQ(saved_bindings().entries.size(), 1u);
  EXPECT_EQ(saved_bindings().entries[0].local_key, "tmp_2");
  // Demands exactly one warning, and the text names the origin, brand and state but none of the
  // entry's hashes.
  EXPECT_THAT(
      log_.messages("WARN"),
      ElementsAre(
          "强制移除本地绑定：origin=https://shop.example brand=quillory state=revoking（只清本机，云端行不动）"));
  // An entry without a row goes by its local key.
  EXPECT_EQ(call("cmd_force_remove_binding", {{"unbindKey", "tmp_2"}}), json(nullptr));
  EXPECT_TRUE(saved_bindings().entries.empty());
  const std::string messages = log_.messages();
  EXPECT_FALSE(std::regex_search(messages, std::regex("[0-9a-fA-F]{64}"))) << messages;
}

// Covers the three ways a roster entry is changed or dropped. In each, the command must answer
// with the save error and leave the file as it was.
TEST_F(IdentityCommands, ABlockedRosterSaveIsTheCommandsError) {
  struct Case {
    std::string command;
    std::string key;
  };
  const Case cases[] = {
      {"cmd_unbind_binding", "k1"}, {"cmd_unbind_binding", "tmp_2"}, {"cmd_force_remove_binding", "k1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.key);
    start(hub_config(), {binding("row-1", "k1"), binding(std::nullopt, "tmp_2")});
    const std::string before = bindings_bytes();
    // A directory where the roster's temporary sibling goes.
    std::filesystem::create_directory(folder() / "bindings.toml.new");
    const json reply = call(c.command, {{"unbindKey", c.key}});
    // The directory blocks the temporary file that a save writes first. It is removed right after
    // the call, because the start() of the next case has to save the roster in the same folder.
    std::filesystem::remove_all(folder() / "bindings.toml.new");
    ASSERT_TRUE(reply.contains("error")) << reply;
    EXPECT_THAT(reply["error"].get<std::string>(), StartsWith("写入名册失败"));
    EXPECT_EQ(bindings_bytes(), before);
    // Checked for the entry with a row, whose state would turn to revoking. It must still be
    // active in memory, or the running hub and its file would disagree.
    if (c.command == "cmd_unbind_binding" && c.key == "k1") {
      EXPECT_EQ(live("k1")->state, ws::BindingState::kActive);  // the first step failed: no state change
    }
  }
}

}  // namespace
}  // namespace corvane::app
