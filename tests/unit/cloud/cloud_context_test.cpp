// Cloud contexts built from real hub states (configuration and roster in a private APPDATA).
#include "core/cloud/cloud_context.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/task_runtime.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::cloud {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Checks how a cloud context is built from a hub's state by two routes: the configuration's cloud
// section, and a roster entry picked by key. Most tests start from a complete, accepted value,
// from bound_config or ready_entry, change one thing and look at whether a result still comes out
// and what it holds. The fixture puts configuration and roster into a fresh hub state and runs the
// coroutines to their end, so the tests themselves read as plain calls. The environment set by the
// fixture feeds the hub name, so it must be in place before a context is built.
constexpr const char* kContextHubId = "0b6f1c2e-5a1d-4c1e-9f00-1234567890ab";
constexpr const char* kRow = "7d3e9a10-0000-4000-8000-000000000001";

// A paired, enabled configuration that yields a context. Its organisation, row id and API base
// differ from those in ready_entry, so a result shows which source it came from: org-1 against
// org-2, port 8080 against 9000.
config::HubConfig bound_config() {
  config::HubConfig config;
  config.hub.hub_id = kContextHubId;
  config.hub.token_hash = "salted-hash";
  config.cloud.enabled = true;
  config.cloud.supabase_url = "https://backend.example";
  config.cloud.supabase_anon_key = "anon-key";
  config.cloud.organization_id = "org-1";
  config.cloud.warehouse_id = "wh-1";
  config.cloud.hub_row_id = "legacy-row";
  config.cloud.intended_organization_id = "org-next";
  config.cloud.api_base = " http://127.0.0.1:8080/ ";
  config.cloud.org_name = "Org";
  config.cloud.warehouse_name = "WH";
  config::PrinterEntry printer;
  printer.device_id = "usb:P1";
  printer.name = "Label";
  config.printers.push_back(printer);
  config::ScaleEntry scale;
  scale.device_id = "scale:S1";
  scale.name = "Scale";
  config.scales.push_back(scale);
  return config;
}

// An active entry that passes the readiness check. Local key and row id are both kRow, so a test
// that must tell the two apart has to change one of them.
ws::BindingEntry ready_entry() {
  ws::BindingEntry entry;
  entry.local_key = kRow;
  entry.hub_row_id = kRow;
  entry.org_id = "org-2";
  entry.brand = "quillory";
  entry.api_base = "http://localhost:9000/";
  entry.device_token_hash = "proof";
  entry.state = ws::BindingState::kActive;
  return entry;
}

class CloudContextTest : public ::testing::Test {
 protected:
  // Replaces the whole in-memory roster, so the default argument gives a hub without entries. The
  // write guard is released on return, before a caller resolves anything against the hub.
  std::shared_ptr<hub::HubState> hub_with(config::HubConfig config, std::vector<ws::BindingEntry> entries = {}) {
    auto hub = ws::create_hub_state(std::move(config));
    auto roster = hub->roster().file().write_blocking();
    roster->entries = std::move(entries);
    return hub;
  }
  std::optional<CloudContext> from_config(const std::shared_ptr<hub::HubState>& hub) {
    return runtime_.block_on(cloud_context_from_config(hub));
  }
  // With no key the configuration's context is resolved; with a key, that of a roster entry.
  std::optional<CloudContext> for_key(const std::shared_ptr<hub::HubState>& hub, std::optional<std::string> key) {
    return runtime_.block_on(resolve_sync_context(hub, std::move(key)));
  }

  // The order of these members matters: appdata_ reads dir_.path() in its initialiser, and reverse
  // destruction ends the runtime before the environment overrides and the directory go.
  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  ScopedEnv computer_{"COMPUTERNAME", "PACK-01"};
  runtime::TaskRuntime runtime_{2};
};

TEST_F(CloudContextTest, FromTheCloudSection) {
  const auto context = from_config(hub_with(bound_config()));
  ASSERT_TRUE(context);
  EXPECT_EQ(context->url, "https://backend.example");
  EXPECT_EQ(context->anon_key, "anon-key");
  EXPECT_EQ(context->org_id, "org-1");
  // The computer name, a dash and the first eight characters of the hub id.
  EXPECT_EQ(context->hub_name, "PACK-01-0b6f1c2e");
  EXPECT_EQ(context->platform, "linux");
  ASSERT_EQ(context->printers.size(), 1u);
  EXPECT_EQ(context->printers[0].device_id, "usb:P1");
  ASSERT_EQ(context->scales.size(), 1u);
  EXPECT_EQ(context->scales[0].device_id, "scale:S1");
  EXPECT_EQ(context->warehouse_id, "wh-1");
  EXPECT_EQ(context->hub_row_id, "legacy-row");
  EXPECT_EQ(context->api_base, "http://127.0.0.1:8080");
  // Without a key the sync context is this one.
  EXPECT_EQ(for_key(hub_with(bound_config()), std::nullopt), context);
}

TEST_F(CloudContextTest, ConfigurationCases) {
  // One change to a fresh bound_config and the check of its outcome; changes do not add up from
  // case to case.
  struct Case {
    const char* name;
    std::function<void(config::HubConfig&)> change;
    std::function<void(const std::optional<CloudContext>&)> check;
  };
  const auto none = [](const std::optional<CloudContext>& c) { EXPECT_FALSE(c); };
  const Case cases[] = {
      {"disabled", [](auto& c) { c.cloud.enabled = false; }, none},
      {"empty organisation", [](auto& c) { c.cloud.organization_id.clear(); }, none},
      {"empty URL", [](auto& c) { c.cloud.supabase_url.clear(); }, none},
      {"empty anon key", [](auto& c) { c.cloud.supabase_anon_key.clear(); }, none},
      {"not paired", [](auto& c) { c.hub.token_hash.reset(); }, none},
      {"one-blank organisation kept", [](auto& c) { c.cloud.organization_id = " "; },
       [](const auto& c) {
         // ASSERT_TRUE leaves only this lambda, which is enough to keep the next line from reading
         // an empty optional.
         ASSERT_TRUE(c);
         // Only an empty organisation is refused; a blank one is neither trimmed nor rejected.
         EXPECT_EQ(c->org_id, " ");
       }},
      {"short hub id whole", [](auto& c) { c.hub.hub_id = "ab12c"; },
       [](const auto& c) {
         ASSERT_TRUE(c);
         EXPECT_EQ(c->hub_name, "PACK-01-ab12c");
       }},
      {"hub id cut by characters", [](auto& c) { c.hub.hub_id = "仓库一号仓库二号仓库"; },
       [](const auto& c) {
         ASSERT_TRUE(c);
         // The cut counts characters, not bytes. The id has ten characters of three UTF-8 bytes
         // each and the first eight stay; a cut after eight bytes would split the third character.
         EXPECT_EQ(c->hub_name, "PACK-01-仓库一号仓库二号");
       }},
      {"refused api base", [](auto& c) { c.cloud.api_base = "http://elsewhere.invalid"; },
       [](const auto& c) {
         ASSERT_TRUE(c);
         // A refused base costs the context only this field, whereas a roster entry with a refused
         // base is not ready at all.
         EXPECT_FALSE(c->api_base);
       }},
      {"no api base", [](auto& c) { c.cloud.api_base.reset(); },
       [](const auto& c) {
         ASSERT_TRUE(c);
         EXPECT_FALSE(c->api_base);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    config::HubConfig config = bound_config();
    k.change(config);
    k.check(from_config(hub_with(std::move(config))));
  }
}

TEST_F(CloudContextTest, ComputerNameAndPlatform) {
  EXPECT_EQ(computer_name(), "PACK-01");
  EXPECT_EQ(platform_name(), "linux");
  {
    // A variable that is set but empty counts as the name, with no fallback, so the hub name
    // begins with the dash.
    ScopedEnv empty("COMPUTERNAME", "");
    EXPECT_EQ(computer_name(), "");
    EXPECT_EQ(from_config(hub_with(bound_config()))->hub_name, "-0b6f1c2e");
  }
  // Only an unset COMPUTERNAME lets HOSTNAME step in.
  ScopedEnv unset("COMPUTERNAME", nullptr);
  ScopedEnv host("HOSTNAME", "box-7");
  EXPECT_EQ(computer_name(), "box-7");
}

TEST_F(CloudContextTest, ClearingTheLegacySlotKeepsTheBackend) {
  auto hub = hub_with(bound_config());
  {
    // The guard lives in its own block because from_config below reads the same configuration and
    // needs the lock released.
    auto live = hub->config.write_blocking();
    clear_legacy_slot(*live);
    EXPECT_FALSE(live->cloud.enabled);
    EXPECT_EQ(live->cloud.supabase_url, "https://backend.example");
    EXPECT_EQ(live->cloud.supabase_anon_key, "anon-key");
    EXPECT_EQ(live->cloud.intended_organization_id, "org-next");
    // A plain string, so it is emptied, while the optional fields around it are reset.
    EXPECT_EQ(live->cloud.organization_id, "");
    EXPECT_FALSE(live->cloud.hub_row_id);
    EXPECT_FALSE(live->cloud.warehouse_id);
    EXPECT_FALSE(live->cloud.api_base);
    EXPECT_FALSE(live->cloud.org_name);
    EXPECT_FALSE(live->cloud.warehouse_name);
    EXPECT_FALSE(live->hub.token_hash);
    EXPECT_EQ(live->hub.hub_id, kContextHubId);
  }
  EXPECT_FALSE(from_config(hub));
}

TEST_F(CloudContextTest, Readiness) {
  struct Case {
    const char* name;
    std::function<void(ws::BindingEntry&)> change;
    bool ready;
  };
  const Case cases[] = {
      {"active with everything", [](auto&) {}, true},
      {"pending", [](auto& e) { e.state = ws::BindingState::kPending; }, false},
      {"revoking", [](auto& e) { e.state = ws::BindingState::kRevoking; }, false},
      {"no row id", [](auto& e) { e.hub_row_id.reset(); }, false},
      {"empty row id", [](auto& e) { e.hub_row_id = ""; }, false},
      {"no device proof", [](auto& e) { e.device_token_hash.reset(); }, false},
      {"empty device proof", [](auto& e) { e.device_token_hash = ""; }, false},
      {"refused api base", [](auto& e) { e.api_base = "https://elsewhere.invalid"; }, false},
      {"empty api base", [](auto& e) { e.api_base = ""; }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ws::BindingEntry entry = ready_entry();
    k.change(entry);
    EXPECT_EQ(binding_entry_cloud_ready(entry), k.ready);
  }
}

TEST_F(CloudContextTest, BindingCoordinates) {
  const config::HubConfig config = bound_config();
  ws::BindingEntry pending = ready_entry();
  pending.state = ws::BindingState::kPending;  // not looked at here
  // Coordinates carry the entry's values as they stand: this base keeps its blanks and slash, and
  // an empty organisation is accepted.
  pending.api_base = " not normalised/ ";
  pending.org_id = "";
  const auto coords = binding_cloud_coords(config, pending);
  ASSERT_TRUE(coords);
  EXPECT_EQ(*coords, (BindingCloudCoords{"https://backend.example", "anon-key", kRow, "", kRow, " not normalised/ ",
                                         "quillory", "proof"}));

  ws::BindingEntry no_proof = ready_entry();
  no_proof.device_token_hash.reset();
  EXPECT_FALSE(binding_cloud_coords(config, no_proof));
  ws::BindingEntry no_row = ready_entry();
  no_row.hub_row_id.reset();
  EXPECT_FALSE(binding_cloud_coords(config, no_row));
  config::HubConfig no_key = config;
  no_key.cloud.supabase_anon_key.clear();
  EXPECT_FALSE(binding_cloud_coords(no_key, ready_entry()));
  // The slot need not be enabled or paired for a binding's coordinates.
  config::HubConfig detached = config;
  clear_legacy_slot(detached);
  EXPECT_TRUE(binding_cloud_coords(detached, ready_entry()));
}

TEST_F(CloudContextTest, ContextOfABinding) {
  config::HubConfig config = bound_config();
  clear_legacy_slot(config);  // a binding's context does not need the legacy slot
  // Set after the clearing, which would have reset it. The warehouse comes from the configuration
  // even for a binding's context.
  config.cloud.warehouse_id = "wh-9";
  auto hub = hub_with(config, {ready_entry()});
  const auto context = for_key(hub, std::string(kRow));
  ASSERT_TRUE(context);
  EXPECT_EQ(context->url, "https://backend.example");
  EXPECT_EQ(context->anon_key, "anon-key");
  EXPECT_EQ(context->org_id, "org-2");
  EXPECT_EQ(context->hub_row_id, kRow);
  // Unlike the raw coordinates, the context holds the normalised base, without the final slash.
  EXPECT_EQ(context->api_base, "http://localhost:9000");
  EXPECT_EQ(context->warehouse_id, "wh-9");
  EXPECT_EQ(context->hub_name, "PACK-01-0b6f1c2e");
  EXPECT_EQ(context->platform, "linux");
  EXPECT_EQ(context->printers.size(), 1u);
  EXPECT_EQ(context->scales.size(), 1u);
  EXPECT_EQ(runtime_.block_on(resolve_binding_context(hub, kRow)), context);
}

TEST_F(CloudContextTest, BindingLookupCases) {
  ws::BindingEntry local_only = ready_entry();
  local_only.hub_row_id.reset();
  local_only.local_key = "tmp_local";
  ws::BindingEntry revoking = ready_entry();
  revoking.state = ws::BindingState::kRevoking;
  ws::BindingEntry renamed = ready_entry();  // row id and local key differ
  renamed.local_key = "old-local";

  struct Case {
    const char* name;
    std::vector<ws::BindingEntry> entries;
    std::string key;
    bool found;
  };
  // In the third case both entries carry kRow: the search stops at the revoking one, which is not
  // ready, and never falls through to the ready one behind it. With renamed, the same ready entry
  // is found by its row id but not by old-local.
  const Case cases[] = {
      {"unknown key", {ready_entry()}, "nope", false},
      {"only a local key matches", {local_only}, "tmp_local", false},
      {"the first entry with the key decides", {revoking, ready_entry()}, kRow, false},
      {"a ready entry after another key", {local_only, ready_entry()}, kRow, true},
      {"the local key of an entry with a row id", {renamed}, "old-local", false},
      {"the row id of that entry", {renamed}, kRow, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto hub = hub_with(bound_config(), k.entries);
    EXPECT_EQ(for_key(hub, k.key).has_value(), k.found);
  }
}

}  // namespace
}  // namespace corvane::cloud
