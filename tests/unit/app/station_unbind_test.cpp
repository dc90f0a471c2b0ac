// The station unbind and factory reset through the window's command router, on a temp APPDATA
// with real configuration, roster and station files, and the fake cloud's hub API on loopback.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_router.hpp"
#include "app/feature_wiring.hpp"
#include "app_test_support.hpp"
#include "core/base/instant.hpp"
#include "core/base/secret_text.hpp"
#include "core/base/toml_codec.hpp"
#include "core/config/config_store.hpp"
#include "core/config/dimensioning_section.hpp"
#include "core/platform/sealer.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/config_files.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FakeCloud;
using corvane::testing::LogCapture;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ReplyBox;
using ::testing::StartsWith;

constexpr const char* kUnbindHubId = "11111111-2222-4333-8444-555555555555";
const std::string kProof(64, 'd');
// sha256(" t1 "), the proof of the device token " t1 " as stored.
constexpr const char* kTokenProof = "5317b08d268bab2cd6f8b7ebdf37d179735597dec1da7d17b56af00ab53d3bae";

// The station files in the order the reset deletes them.
const std::vector<std::string> kStationFiles = {
    "dimensioning-history.jsonl",
    "dimensioning-calibration-log.jsonl",
    "dimensioning-queue.jsonl",
    "dimensioning-queue.bad.jsonl",
    "dimensioning-deadletter.jsonl",
    "dimensioning-evidence-queue.jsonl",
    "dimensioning-evidence-queue.bad.jsonl",
    "dimensioning-evidence-deadletter.jsonl",
    "dimensioning-stats.json",
    "dimensioning-sync-state.json",
    "dimensioning-station-settings.json",
};

config::HubConfig hub_config() {
  config::HubConfig config;
  config.hub.token_salt = "00112233445566778899aabbccddeeff";
  config.hub.pairing_code = "234567";
  config.hub.hub_id = kUnbindHubId;
  config.cloud.supabase_anon_key = "anon-key-1";
  config.dimensioning.enabled = true;
  config.dimensioning.station_code = "DIM-1";
  config.dimensioning.device_id = "cam-a";
  config.dimensioning.scene_type = "dock";
  config.dimensioning.valid_days = 45;
  return config;
}

class StationUnbind : public ::testing::Test {
 protected:
  void TearDown() override {
    // No token, proof or other 64-hex value ever reaches the log.
    const std::string messages = log_.messages();
    EXPECT_FALSE(std::regex_search(messages, std::regex("[0-9a-fA-F]{64}"))) << messages;
    EXPECT_THAT(messages, ::testing::Not(HasSubstr(" t1 ")));
    EXPECT_THAT(messages, ::testing::Not(HasSubstr("anon-key-1")));
  }

  // Builds the state with `config` and `entries`, saves both files, binds the program's commands.
  void start(config::HubConfig config, std::vector<ws::BindingEntry> entries = {}) {
    router_.reset();
    state_.hub = testing::saved_hub_state(std::move(config), std::move(entries), sealer_);
    router_ = std::make_unique<CommandRouter>(state_);
    wire_features(*router_);
  }

  json call(std::string_view name, json args = json::object()) {
    ReplyBox box;
    EXPECT_TRUE(router_->route(name, std::move(args), box.reply())) << name;
    return box.wait_json();
  }
  json reset(json params) { return call("cmd_station_factory_reset", {{"params", std::move(params)}}); }

  FakeCloud& cloud() {
    if (!cloud_) cloud_ = std::make_unique<FakeCloud>();
    return *cloud_;
  }
  void unbind_route(const json& responses) {
    cloud().add_route({{"method", "POST"}, {"path", "/api/corvanes/{row}/unbind"}, {"responses", responses}});
  }
  json notices() { return cloud().log({{"kind", "http"}, {"method", "POST"}}); }
  // The headers of a logged request that the hub API reads, in the order received.
  static json hub_headers(const json& request) {
    json out = json::array();
    for (const json& header : request["headers"]) {
      const std::string name = header[0].get<std::string>();
      if (name == "Authorization" || name.starts_with("x-hub") || name == "Content-Type") out.push_back(header);
    }
    return out;
  }

  // The station's binding (brand "varnello") with the fake cloud as its API base.
  ws::BindingEntry station(std::optional<std::string> row, std::optional<std::string> name = std::nullopt,
                           ws::BindingState state = ws::BindingState::kActive) {
    ws::BindingEntry entry;
    entry.local_key = "tmp_station";
    entry.hub_row_id = std::move(row);
    entry.origin = "https://varnello.example";
    entry.brand = "varnello";
    entry.org_id = "org-1";
    entry.org_name = "Org 1";
    entry.api_base = cloud().plain_base_url();
    entry.device_token_hash = kProof;
    entry.display_name = std::move(name);
    entry.state = state;
    entry.bound_at = parse_rfc3339("2025-03-04T05:06:07Z").value();
    return entry;
  }
  // Another brand's binding, which no station command touches.
  static ws::BindingEntry shop_binding() {
    ws::BindingEntry entry;
    entry.local_key = "tmp_shop";
    entry.hub_row_id = "shop-row";
    entry.origin = "https://quillory.example";
    entry.brand = "quillory";
    entry.org_id = "org-2";
    entry.org_name = "Org 2";
    entry.display_name = "Shop desk";
    entry.state = ws::BindingState::kActive;
    entry.bound_at = parse_rfc3339("2025-03-04T05:06:07Z").value();
    return entry;
  }

  fs::path folder() const { return dir_.path() / "QuilloryHub"; }
  std::string config_bytes() const { return read_file(folder() / "config.toml"); }
  std::string bindings_bytes() const { return read_file(folder() / "bindings.toml"); }
  config::HubConfig saved_config() const {
    auto read = codec::read_toml<config::HubConfig>(config_bytes(), sealer_.get());
    EXPECT_TRUE(read) << (read ? "" : read.error().text);
    return read ? *read : config::HubConfig{};
  }
  std::vector<ws::BindingEntry> saved_entries() const { return ws::load_bindings_file(folder()).value().entries; }
  std::vector<ws::BindingEntry> live_entries() { return state_.hub->roster().file().read_blocking()->entries; }
  config::HubConfig live_config() { return config::clone_hub_config(*state_.hub->config.read_blocking()); }

  void write_station_files(const std::vector<std::string>& names) {
    for (const std::string& name : names) write_file(folder() / name, name + " content\n");
  }
  std::vector<std::string> present(const std::vector<std::string>& names) const {
    std::vector<std::string> out;
    for (const std::string& name : names) {
      if (fs::exists(fs::symlink_status(folder() / name))) out.push_back(name);
    }
    return out;
  }

  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  ScopedEnv computer_{"COMPUTERNAME", "DESK-7"};
  std::shared_ptr<const codec::Sealer> sealer_ =
      std::make_shared<platform::SecretSealer>(dir_.path() / "keys" / "secret.key");
  LogCapture log_;
  std::unique_ptr<FakeCloud> cloud_;
  ManagedState state_;
  std::unique_ptr<CommandRouter> router_;
};

// ---- the reset's confirmation ----

TEST_F(StationUnbind, TheResetChecksItsConfirmationBeforeAnything) {
  struct Case {
    std::string name;
    std::optional<std::string> binding_name;  // none: no station binding
    std::optional<std::string> hub_name;
    json params;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"label with spaces around it", "Packer 1", std::nullopt, {{"confirm_label", "  Packer 1  "}}, ""},
      {"label in another case",
       "Packer 1",
       std::nullopt,
       {{"confirm_label", "packer 1"}},
       "factory_reset_label_mismatch"},
      {"the tick does not stand in for the label",
       "Packer 1",
       std::nullopt,
       {{"confirm_checked", true}},
       "factory_reset_label_mismatch"},
      {"label not a string", "Packer 1", std::nullopt, {{"confirm_label", 1}}, "factory_reset_label_mismatch"},
      {"params not an object", "Packer 1", std::nullopt, "Packer 1", "factory_reset_label_mismatch"},
      {"hub name is the label without a binding", std::nullopt, "Desk 3", {{"confirm_label", "Desk 3\t"}}, ""},
      {"blank binding name takes the tick, even with a hub name",
       "   ",
       "Desk 3",
       {{"confirm_label", "Desk 3"}},
       "factory_reset_not_confirmed"},
      {"blank binding name, ticked", "   ", "Desk 3", {{"confirm_checked", true}}, ""},
      {"no label: the tick as a string",
       std::nullopt,
       std::nullopt,
       {{"confirm_checked", "true"}},
       "factory_reset_not_confirmed"},
      {"no label: ticked false",
       std::nullopt,
       std::nullopt,
       {{"confirm_checked", false}},
       "factory_reset_not_confirmed"},
      {"no label: ticked", std::nullopt, std::nullopt, {{"confirm_checked", true}}, ""},
  };
  unbind_route(json::array({{{"status", 204}}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::HubConfig config = hub_config();
    config.hub.display_name = c.hub_name;
    std::vector<ws::BindingEntry> entries{shop_binding()};
    if (c.binding_name) entries.push_back(station("row-1", c.binding_name));
    start(config, entries);
    write_station_files({"dimensioning-queue.jsonl"});
    cloud().clear_log();
    const std::string config_before = config_bytes();
    const std::string bindings_before = bindings_bytes();

    const json reply = reset(c.params);
    if (!c.error.empty()) {
      EXPECT_EQ(reply, json({{"error", c.error}}));
      EXPECT_TRUE(notices().empty());
      EXPECT_EQ(config_bytes(), config_before);
      EXPECT_EQ(bindings_bytes(), bindings_before);
      EXPECT_EQ(present({"dimensioning-queue.jsonl"}).size(), 1u);
      EXPECT_EQ(live_config().dimensioning, config.dimensioning);
      continue;
    }
    EXPECT_EQ(reply["reset"], true) << reply;
    EXPECT_EQ(reply["removed_files"], json::array({"dimensioning-queue.jsonl"}));
    EXPECT_EQ(notices().size(), c.binding_name ? 1u : 0u);
  }
}

// ---- the cloud notice ----

TEST_F(StationUnbind, TheNoticeAndTheBindingItLeaves) {
  struct Case {
    std::string name;
    json responses;  // null: no route
    std::function<void(config::HubConfig&, std::vector<ws::BindingEntry>&)> setup;
    std::optional<std::string> proof_sent;  // none: nothing may reach the cloud
    bool accepted;
    std::optional<ws::BindingState> left;  // the station binding afterwards; none: removed
  };
  const json ok_204 = json::array({{{"status", 204}}});
  const std::string base = cloud().plain_base_url();
  const Case cases[] = {
      {"204", ok_204, [&](auto&, auto& e) { e.push_back(station("row-1")); }, kProof, true, std::nullopt},
      {"403", json::array({{{"status", 403}}}), [&](auto&, auto& e) { e.push_back(station("row-1")); }, kProof, false,
       ws::BindingState::kRevoking},
      {"500", json::array({{{"status", 500}, {"text", "busy"}}}),
       [&](auto&, auto& e) { e.push_back(station("row-1")); }, kProof, false, ws::BindingState::kRevoking},
      {"dropped connection", json::array({{{"drop", "before"}}}),
       [&](auto&, auto& e) { e.push_back(station("row-1")); }, kProof, false, ws::BindingState::kRevoking},
      {"no hub_row_id", ok_204, [&](auto&, auto& e) { e.push_back(station(std::nullopt)); }, std::nullopt, false,
       std::nullopt},
      {"no device proof", ok_204,
       [&](auto&, auto& e) {
         e.push_back(station("row-1"));
         e.back().device_token_hash.reset();
       },
       std::nullopt, false, ws::BindingState::kRevoking},
      {"http to a host that is not loopback", ok_204,
       [&](auto&, auto& e) {
         e.push_back(station("row-1"));
         e.back().api_base = "http://wms.example.com";
       },
       std::nullopt, false, ws::BindingState::kRevoking},
      {"a pending station binding is the station's too", ok_204,
       [&](auto&, auto& e) { e.push_back(station("row-1", std::nullopt, ws::BindingState::kPending)); }, kProof, true,
       std::nullopt},
      {"no binding: the token's proof, untrimmed", ok_204,
       [&](auto& c, auto&) {
         c.dimensioning.api_base = base;
         c.dimensioning.device_token = SecretText(" t1 ");
         c.cloud.hub_row_id = "row-1";
       },
       kTokenProof, true, std::nullopt},
      {"no binding: the cloud's base without the station's", ok_204,
       [&](auto& c, auto&) {
         c.cloud.api_base = base;
         c.dimensioning.device_token = SecretText(" t1 ");
         c.cloud.hub_row_id = "row-1";
       },
       kTokenProof, true, std::nullopt},
      {"no binding: a blank station base wins over the cloud's", ok_204,
       [&](auto& c, auto&) {
         c.dimensioning.api_base = "  ";
         c.cloud.api_base = base;
         c.dimensioning.device_token = SecretText("t1");
         c.cloud.hub_row_id = "row-1";
       },
       std::nullopt, false, std::nullopt},
      {"no binding: a blank token", ok_204,
       [&](auto& c, auto&) {
         c.dimensioning.api_base = base;
         c.dimensioning.device_token = SecretText(" \t");
         c.cloud.hub_row_id = "row-1";
       },
       std::nullopt, false, std::nullopt},
      {"no binding: a token that could not be unsealed", ok_204,
       [&](auto& c, auto&) {
         c.dimensioning.api_base = base;
         c.dimensioning.device_token = SecretText::unopened("sealed:v1:AAAA");
         c.cloud.hub_row_id = "row-1";
       },
       std::nullopt, false, std::nullopt},
      {"no binding: no cloud row", ok_204,
       [&](auto& c, auto&) {
         c.dimensioning.api_base = base;
         c.dimensioning.device_token = SecretText("t1");
       },
       std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::HubConfig config = hub_config();
    std::vector<ws::BindingEntry> entries{shop_binding()};
    c.setup(config, entries);
    start(config, entries);
    cloud().clear_routes();
    if (!c.responses.is_null()) unbind_route(c.responses);
    cloud().clear_log();

    const json reply = call("cmd_station_unbind");
    EXPECT_EQ(reply, json({{"cloud_revoked", c.accepted}, {"pending_cloud_revoke", !c.accepted}, {"unbound", true}}));
    const json seen = notices();
    ASSERT_EQ(seen.size(), c.proof_sent ? 1u : 0u);
    if (c.proof_sent) {
      EXPECT_EQ(seen[0]["path"], "/api/corvanes/row-1/unbind");
      json proof = nullptr;
      for (const json& header : seen[0]["headers"]) {
        if (header[0] == "x-hub-device-proof") proof = header[1];
      }
      EXPECT_EQ(proof, *c.proof_sent);
    }

    for (const auto& listed : {live_entries(), saved_entries()}) {
      ASSERT_EQ(listed.size(), c.left ? 2u : 1u);
      EXPECT_EQ(listed[0].local_key, "tmp_shop");
      EXPECT_EQ(listed[0].state, ws::BindingState::kActive);
      if (c.left) {
        EXPECT_EQ(listed[1].state, *c.left);
        EXPECT_THAT(listed[1].pending_revoke_row_ids, ElementsAre("row-1"));
      }
    }
  }
}

TEST_F(StationUnbind, TheNoticeRequestOnTheWire) {
  config::HubConfig config = hub_config();
  config.cloud.supabase_anon_key.clear();
  start(config, {station("a/b c")});
  unbind_route(json::array({{{"status", 200}, {"json", {{"ok", true}}}}}));
  EXPECT_EQ(call("cmd_station_unbind")["cloud_revoked"], true);
  const json seen = notices();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/api/corvanes/a%2Fb%20c/unbind");
  EXPECT_EQ(seen[0]["body"], "{}");
  EXPECT_EQ(
      hub_headers(seen[0]),
      json::array({{"x-hub-row-id", "a/b c"}, {"x-hub-device-proof", kProof}, {"Content-Type", "application/json"}}));

  // With an anon key the bearer header leads.
  config.cloud.supabase_anon_key = "anon-key-1";
  start(config, {station("row-1")});
  cloud().clear_log();
  EXPECT_EQ(call("cmd_station_unbind")["cloud_revoked"], true);
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(hub_headers(notices()[0]), json::array({{"Authorization", "Bearer anon-key-1"},
                                                    {"x-hub-row-id", "row-1"},
                                                    {"x-hub-device-proof", kProof},
                                                    {"Content-Type", "application/json"}}));
}

// ---- the unbind ----

TEST_F(StationUnbind, UnbindSwitchesTheStationOffAndKeepsItsFiles) {
  config::HubConfig config = hub_config();
  config.dimensioning.api_base = cloud().plain_base_url();
  config.dimensioning.device_token = SecretText("tok-secret-1");
  config.hub.display_name = "Packer 1";
  config.cloud.api_base = cloud().plain_base_url();
  config.cloud.hub_row_id = "row-1";
  start(config, {shop_binding(), station("row-1", "Packer 1")});
  unbind_route(json::array({{{"status", 204}}}));
  write_station_files(kStationFiles);
  fs::create_directories(folder() / "dimensioning-captures" / "a");
  write_file(folder() / "dimensioning-captures" / "a" / "c.npy", "npy");
  const std::string history_before = read_file(folder() / "dimensioning-history.jsonl");

  EXPECT_EQ(call("cmd_station_unbind"),
            json({{"cloud_revoked", true}, {"pending_cloud_revoke", false}, {"unbound", true}}));
  config::DimensioningSection expected = config.dimensioning;
  expected.enabled = false;
  expected.api_base.reset();
  expected.device_token.reset();
  EXPECT_EQ(live_config().dimensioning, expected);
  EXPECT_EQ(saved_config().dimensioning, expected);
  EXPECT_EQ(saved_config().hub.display_name, std::nullopt);  // equal to the label
  EXPECT_EQ(saved_config().cloud, config.cloud);
  EXPECT_EQ(present(kStationFiles), kStationFiles);
  EXPECT_EQ(read_file(folder() / "dimensioning-history.jsonl"), history_before);
  EXPECT_TRUE(fs::exists(folder() / "dimensioning-captures" / "a" / "c.npy"));
  EXPECT_THAT(config_bytes(), ::testing::Not(HasSubstr("tok-secret-1")));

  // A second unbind finds neither binding nor token: nothing is sent.
  cloud().clear_log();
  EXPECT_EQ(call("cmd_station_unbind"),
            json({{"cloud_revoked", false}, {"pending_cloud_revoke", true}, {"unbound", true}}));
  EXPECT_TRUE(notices().empty());
  ASSERT_EQ(saved_entries().size(), 1u);
  EXPECT_EQ(saved_entries()[0].local_key, "tmp_shop");
}

TEST_F(StationUnbind, TheHubNameGoesOnlyWhenItIsTheLabel) {
  struct Case {
    std::string name;
    std::optional<std::string> binding_name;  // none: no station binding
    std::optional<std::string> hub_name;
    std::optional<std::string> hub_name_after;
  };
  const Case cases[] = {
      {"equal to the binding's name", "Packer 1", "Packer 1", std::nullopt},
      {"differs from the binding's name", "Packer 1", "Packer 2", "Packer 2"},
      {"differs by a space", "Packer 1", "Packer 1 ", "Packer 1 "},
      {"the label itself without a binding", std::nullopt, "Desk 3", std::nullopt},
      {"blank, and the label", std::nullopt, "   ", "   "},
      {"empty binding name is the label", "", "Desk 3", "Desk 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::HubConfig config = hub_config();
    config.hub.display_name = c.hub_name;
    std::vector<ws::BindingEntry> entries;
    if (c.binding_name) entries.push_back(station(std::nullopt, c.binding_name));
    start(config, entries);
    EXPECT_EQ(call("cmd_station_unbind")["unbound"], true);
    EXPECT_EQ(live_config().hub.display_name, c.hub_name_after);
    EXPECT_EQ(saved_config().hub.display_name, c.hub_name_after);
  }
}

TEST_F(StationUnbind, ABlockedConfigurationSaveFailsWithMemoryChanged) {
  config::HubConfig config = hub_config();
  config.dimensioning.api_base = "https://wms.quillory.example";
  start(config, {station(std::nullopt, "Packer 1")});
  json reply;
  corvane::testing::with_save_blocked(folder() / "config.toml", [&] { reply = call("cmd_station_unbind"); });
  ASSERT_TRUE(reply.contains("error")) << reply;
  EXPECT_THAT(reply["error"].get<std::string>(), StartsWith("解绑本地清场保存失败：写入配置失败"));
  EXPECT_FALSE(live_config().dimensioning.enabled);
  EXPECT_EQ(live_config().dimensioning.api_base, std::nullopt);
  EXPECT_TRUE(saved_config().dimensioning.enabled);
  // The binding change went through before.
  EXPECT_TRUE(saved_entries().empty());
}

// ---- the factory reset ----

TEST_F(StationUnbind, ResetDeletesTheStationFilesAndResetsTheSection) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    bool captures;
    std::vector<std::string> removed;
  };
  std::vector<std::string> all_removed = kStationFiles;
  all_removed.push_back("dimensioning-captures/");
  const Case cases[] = {
      {"everything", kStationFiles, true, all_removed},
      {"only the queue", {"dimensioning-queue.jsonl"}, false, {"dimensioning-queue.jsonl"}},
      {"nothing", {}, false, {}},
  };
  unbind_route(json::array({{{"status", 204}}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::HubConfig config = hub_config();
    config.dimensioning.device_token = SecretText("tok-secret-1");
    start(config, {station("row-1", "Packer 1")});
    write_station_files(c.files);
    if (c.captures) {
      fs::create_directories(folder() / "dimensioning-captures" / "nested" / "deeper");
      write_file(folder() / "dimensioning-captures" / "nested" / "deeper" / "cloud.npy", "npy");
      write_file(folder() / "dimensioning-captures" / "top.json", "{}");
    }
    fs::create_directories(folder() / "varnello-exports");
    write_file(folder() / "varnello-exports" / "export.csv", "a,b\n");
    fs::create_directories(folder() / "varnello-csv");
    write_file(folder() / "varnello-csv" / "varnello-2025-06-01.csv", "x\n");

    const json reply = reset({{"confirm_label", "Packer 1"}});
    EXPECT_EQ(
        reply,
        json(
            {{"cloud_revoked", true}, {"pending_cloud_revoke", false}, {"removed_files", c.removed}, {"reset", true}}));
    EXPECT_TRUE(present(kStationFiles).empty());
    EXPECT_FALSE(fs::exists(folder() / "dimensioning-captures"));
    EXPECT_EQ(read_file(folder() / "varnello-exports" / "export.csv"), "a,b\n");
    EXPECT_EQ(read_file(folder() / "varnello-csv" / "varnello-2025-06-01.csv"), "x\n");
    EXPECT_EQ(saved_config().dimensioning, config::default_dimensioning_section());
    EXPECT_EQ(live_config().dimensioning, config::default_dimensioning_section());
    EXPECT_TRUE(saved_entries().empty());
    EXPECT_EQ(call("cmd_get_identity_view")["dimensioningLine"], nullptr);
  }
}

TEST_F(StationUnbind, AFileThatCannotBeDeletedStopsTheReset) {
  config::HubConfig config = hub_config();
  start(config, {station(std::nullopt, "Packer 1")});
  write_station_files({"dimensioning-history.jsonl", "dimensioning-queue.jsonl", "dimensioning-sync-state.json",
                       "dimensioning-station-settings.json"});
  // A folder with content in the place of the stats file.
  fs::create_directories(folder() / "dimensioning-stats.json");
  write_file(folder() / "dimensioning-stats.json" / "inner", "x");
  const std::string config_before = config_bytes();

  const json reply = reset({{"confirm_label", "Packer 1"}});
  ASSERT_TRUE(reply.contains("error")) << reply;
  EXPECT_THAT(reply["error"].get<std::string>(), StartsWith("删除 dimensioning-stats.json 失败: "));
  EXPECT_TRUE(present({"dimensioning-history.jsonl", "dimensioning-queue.jsonl"}).empty());
  EXPECT_EQ(present({"dimensioning-sync-state.json", "dimensioning-station-settings.json"}).size(), 2u);
  EXPECT_EQ(config_bytes(), config_before);
  // Memory already holds the reset section; the binding change happened before.
  EXPECT_EQ(live_config().dimensioning, config::default_dimensioning_section());
  EXPECT_TRUE(saved_entries().empty());
}

// ---- a roster that cannot be saved ----

TEST_F(StationUnbind, ABlockedRosterSaveIsLoggedThenTheCommandsError) {
  struct Case {
    std::string command;
    json args;
  };
  const Case cases[] = {
      {"cmd_station_unbind", json::object()},
      {"cmd_station_factory_reset", {{"params", {{"confirm_label", "Packer 1"}}}}},
  };
  unbind_route(json::array({{{"status", 500}}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::size_t errors_before = log_.messages("ERROR").size();
    start(hub_config(), {shop_binding(), station("row-1", "Packer 1")});
    write_station_files({"dimensioning-queue.jsonl"});
    const std::string bindings_before = bindings_bytes();
    // A folder where the roster's temporary sibling goes.
    fs::create_directory(folder() / "bindings.toml.new");
    const json reply = call(c.command, c.args);
    fs::remove_all(folder() / "bindings.toml.new");
    ASSERT_TRUE(reply.contains("error")) << reply;
    EXPECT_THAT(reply["error"].get<std::string>(), StartsWith("保存名册失败（本机解绑未落盘）：写入名册失败"));
    const auto errors = log_.messages("ERROR");
    ASSERT_EQ(errors.size(), errors_before + 1);
    EXPECT_THAT(errors.back(), StartsWith("解绑后保存名册失败（变更暂存内存，稍后重存）：写入名册失败"));
    EXPECT_EQ(bindings_bytes(), bindings_before);
    // Memory keeps the change, and the configuration step ran.
    ASSERT_EQ(live_entries().size(), 2u);
    EXPECT_EQ(live_entries()[1].state, ws::BindingState::kRevoking);
    EXPECT_THAT(live_entries()[1].pending_revoke_row_ids, ElementsAre("row-1"));
    EXPECT_FALSE(saved_config().dimensioning.enabled);
    EXPECT_EQ(present({"dimensioning-queue.jsonl"}).empty(), c.command == "cmd_station_factory_reset");
  }
}

}  // namespace
}  // namespace corvane::app
