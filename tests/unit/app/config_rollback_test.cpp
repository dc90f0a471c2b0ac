// Every window command that changes config.toml, with its save failing: the live configuration
// stays what the file holds, and the same call with the save working does change both.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_router.hpp"
#include "app/commands/base_commands.hpp"
#include "app/commands/identity_commands.hpp"
#include "app/commands/pairing_commands.hpp"
#include "app/commands/printer_commands.hpp"
#include "app/commands/scale_commands.hpp"
#include "app_test_support.hpp"
#include "core/base/instant.hpp"
#include "core/config/config_store.hpp"
#include "core/platform/sealer.hpp"
#include "core/station/hub_api_client.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/config_files.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/printer_entries.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::app {
namespace {

using corvane::testing::FakeCloud;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using nlohmann::json;
using testing::ReplyBox;
using ::testing::StartsWith;

config::ScaleEntry scale(std::string id, bool is_default) {
  config::ScaleEntry entry;
  entry.device_id = std::move(id);
  entry.name = "Scale";
  entry.port = "/dev/ttyS0";
  entry.is_default = is_default;
  return entry;
}

class ConfigRollback : public ::testing::Test {
 protected:
  void SetUp() override {
    config::HubConfig config;
    config.hub.token_salt = "00112233445566778899aabbccddeeff";
    config.hub.pairing_code = "234567";
    config.hub.hub_id = "11111111-2222-4333-8444-555555555555";
    config.hub.display_name = "Old hub name";
    config.cloud.hub_row_id = "row-1";
    config.cloud.supabase_anon_key = "anon-key";
    config.standalone.enabled = true;
    config.printers = {corvane::testing::printer_entry("usb:A", "Zebra A", "label"),
                       corvane::testing::printer_entry("usb:B", "Zebra B", "label"),
                       corvane::testing::printer_entry("usb:C", "Office", "document")};
    config.printers[0].is_default = true;
    config.scales = {scale("a", true), scale("b", false)};

    hub::HubStateOptions options;
    options.clock = clock_;
    options.sealer = sealer_;
    state_.hub = ws::create_hub_state(config, options);
    state_.updater = std::make_shared<UpdaterShared>(app_, state_.hub, "Quillory Corvane", clock_);
    state_.app = app_;
    ASSERT_TRUE(config::save_config(live(), sealer_.get()));
    {
      ws::BindingEntry entry;
      entry.local_key = "tmp_row-1";
      entry.hub_row_id = "row-1";
      entry.origin = "https://app.quillory.com";
      entry.brand = "quillory";
      entry.org_id = "org-1";
      entry.device_token_hash = std::string(64, 'd');
      entry.api_base = cloud_.plain_base_url();
      entry.state = ws::BindingState::kActive;
      entry.bound_at = parse_rfc3339("2025-03-04T05:06:07Z").value();
      auto file = state_.hub->roster().file().write_blocking();
      file->entries = {entry};
      ASSERT_TRUE(ws::save_bindings_file(*file));
    }
    cloud_.add_route({{"method", "PATCH"},
                      {"path", "/api/wms/corvanes/{row}"},
                      {"responses", json::array({{{"status", 200}, {"json", {{"display_name", "Desk A"}}}}})}});

    router_ = std::make_unique<CommandRouter>(state_);
    bind_base_commands(*router_);
    bind_printer_commands(*router_, PrinterCommandDeps{});
    bind_scale_commands(*router_);
    bind_pairing_commands(*router_);
    IdentityCommandDeps identity;
    identity.hub_api = station::make_hub_api_client();
    bind_identity_commands(*router_, std::move(identity));
  }

  json call(std::string_view name, json args) {
    ReplyBox box;
    EXPECT_TRUE(router_->route(name, std::move(args), box.reply())) << name;
    return box.wait_json();
  }

  config::HubConfig live() { return *state_.hub->config.read_blocking(); }

  std::filesystem::path config_file() const { return dir_.path() / "QuilloryHub" / "config.toml"; }

  // What config.toml holds, and a record as the file would give it back.
  config::HubConfig on_disk() {
    auto read = config::read_hub_config_toml(corvane::testing::read_file(config_file()), sealer_.get());
    EXPECT_TRUE(read) << read.error().text;
    return read ? *read : config::HubConfig{};
  }
  config::HubConfig as_saved(const config::HubConfig& config) {
    return corvane::testing::config_as_saved(config, sealer_.get());
  }

  json with_blocked_save(std::string_view name, const json& args) {
    json answer;
    corvane::testing::with_save_blocked(config_file(), [&] { answer = call(name, args); });
    return answer;
  }

  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  std::shared_ptr<const codec::Sealer> sealer_ =
      std::make_shared<platform::SecretSealer>(dir_.path() / "keys" / "secret.key");
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<testing::FakeApp> app_ = std::make_shared<testing::FakeApp>();
  FakeCloud cloud_;
  ManagedState state_;
  std::unique_ptr<CommandRouter> router_;
};

TEST_F(ConfigRollback, AFailedSaveLeavesMemoryAsTheFileHasIt) {
  struct Case {
    std::string command;
    json args;
    bool silent = false;  // the command does not report its save
  };
  const json new_scale = {{"device_id", "c"}, {"name", "Scale"}, {"port", "/dev/ttyS2"}, {"is_default", false}};
  // In order: each call finds what the earlier ones left.
  const std::vector<Case> cases = {
      {"cmd_register_printer", {{"deviceId", "usb:N"}, {"name", "Zebra N"}, {"isDefault", false}}},
      {"cmd_set_default_label_printer", {{"deviceId", "usb:B"}}},
      {"cmd_set_default_document_printer", {{"deviceId", "usb:C"}}},
      {"cmd_set_printer_paper", {{"deviceId", "usb:A"}, {"wIn", 2.0}, {"hIn", 3.0}}},
      {"cmd_set_printer_kind", {{"deviceId", "usb:B"}, {"kind", "document"}}},
      {"cmd_remove_printer", {{"deviceId", "usb:A"}}},
      {"cmd_prune_unselected_printers", {{"keepIds", {"usb:C"}}}},
      {"cmd_register_scale", {{"entry", new_scale}}},
      {"cmd_set_default_scale", {{"deviceId", "b"}}},
      {"cmd_remove_scale", {{"deviceId", "a"}}},
      {"cmd_complete_setup", json::object()},
      {"cmd_regenerate_pairing_code", json::object()},
      {"cmd_regenerate_standalone_pairing_code", json::object()},
      {"cmd_rename_hub", {{"bindingKey", "row-1"}, {"displayName", "Desk A"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const config::HubConfig before = live();
    ASSERT_EQ(as_saved(before), on_disk());

    const json failed = with_blocked_save(c.command, c.args);
    if (c.silent) {
      EXPECT_FALSE(failed.contains("error")) << failed.dump();
    } else {
      ASSERT_TRUE(failed.is_object() && failed.contains("error")) << failed.dump();
      EXPECT_THAT(failed["error"].get<std::string>(), StartsWith("写入配置失败")) << failed.dump();
    }
    EXPECT_EQ(live(), before);
    EXPECT_EQ(as_saved(live()), on_disk());

    // The same call with a working save changes memory and file alike.
    const json done = call(c.command, c.args);
    EXPECT_FALSE(done.is_object() && done.contains("error")) << done.dump();
    EXPECT_NE(live(), before);
    EXPECT_EQ(as_saved(live()), on_disk());
  }
}

}  // namespace
}  // namespace corvane::app
