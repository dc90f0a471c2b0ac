// The bindings card's rows and the revocation of one browser slot: rows over roster fixtures at a
// fixed time, revocations over real bindings.toml files, and a revoked browser refused by the real
// local API server while another browser of the same binding is still served.
#include "app/commands/bindings_view.hpp"

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/base/hash.hpp"
#include "core/base/instant.hpp"
#include "core/env/brand.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/app/app_test_support.hpp"
#include "tests/unit/ws/hub_actions_fixture.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ws::BindingEntry;
using ws::BindingState;
using ws::BrowserSlot;

// Checks the bindings card from two sides: the JSON rows made from roster entries, and the
// revocation of one browser slot. The row tests call build_bindings_view at a fixed time and
// search the result for leaked hashes. The command tests go through a CommandRouter with a test
// clock. The revocation tests put a bindings.toml on disk, create the hub state from it, revoke,
// and then compare the file with the roster in memory. The last test shares one hub state between
// the router and the local API server, so a revocation made in one shows in the other.
WallTime at(const char* text) { return parse_rfc3339(text).value(); }

// Ages in the tests are counted back from this instant: kNow - 300s is 11:55:00 of the same day.
const WallTime kNow = at("2026-03-01T12:00:00Z");

// A SHA-256 in hex is 64 characters long, which is the run expect_no_credentials looks for. The
// same seed gives the same hash, so a test can name a credential by its seed.
std::string hex_of(const std::string& seed) { return sha256_hex(seed); }

// An active entry with credentials everywhere, so that a leak would show.
BindingEntry entry_of(const std::string& key, const std::string& origin = "https://app.unknown-brand.test",
                      const std::string& brand = "quillory") {
  // last_seen_at, cloud_state and last_confirmed_at stay unset. A row made from the plain entry is
  // therefore "offline" with the settle state "active", and a test sets only what it is about.
  BindingEntry e;
  e.local_key = key;
  e.origin = origin;
  e.brand = brand;
  e.org_id = "org-" + key;
  e.org_name = "Org " + key;
  e.local_token_hash = hex_of("local-" + key);
  e.device_token_hash = hex_of("device-" + key);
  e.api_base = "https://api.test";
  e.state = BindingState::kActive;
  e.bound_at = at("2026-01-01T00:00:00Z");
  BrowserSlot slot;
  slot.slot_id = "slot-" + key;
  // The slot's hash comes from another seed than local_token_hash, so in these entries no slot
  // holds the local token.
  slot.token_hash = hex_of("slot-" + key);
  slot.issued_at = at("2026-02-01T00:00:00Z");
  e.browser_slots.push_back(slot);
  return e;
}

// No credential reaches the page: no 64-hex run anywhere in the view.
void expect_no_credentials(const Json& view) {
  // The pattern has no anchors, so a hash inside a longer text is found too, in upper or lower
  // case.
  static const std::regex hex64("[0-9a-fA-F]{64}");
  EXPECT_FALSE(std::regex_search(view.dump(), hex64)) << view.dump();
}

Json view_of(const std::vector<BindingEntry>& entries, const config::HubConfig& config = {}, WallTime now = kNow) {
  // The null argument leaves out the logos folder, which is why the icons are null in the row
  // tests.
  Json view = build_bindings_view(config, entries, nullptr, now).json;
  expect_no_credentials(view);
  return view;
}

Json row_of(const BindingEntry& entry, WallTime now = kNow) {
  const Json view = view_of({entry}, {}, now);
  // at(0) throws when the view has no row, so a lost row fails the test at this point.
  return view["bindings"].at(0);
}

TEST(BindingsViewRows, AFullRowInKeyOrder) {
  BindingEntry e = entry_of("tmp_1", "https://desk.unknown-brand.test:8443/x");
  // The entry has both a row id and a local key. The view must hand out the local key as
  // unbindKey.
  e.hub_row_id = "row-1";
  e.brand = "tavrin";
  e.warehouse_name = "WH 仓库";
  // 10.25 s before noon is 11:59:49.750, which the text and the millisecond value below both have
  // to show.
  e.last_seen_at = kNow - 10s - 250ms;
  e.last_confirmed_at = at("2026-03-01T11:59:00.000999999Z");
  e.cloud_state = "active";
  e.cloud_missing_note = std::nullopt;
  BrowserSlot used;
  used.slot_id = "slot-2";
  used.token_hash = hex_of("slot-2");
  used.label = "front desk";
  used.issued_at = at("2026-02-02T00:00:00.5Z");
  // 1.9 ms past midnight must come out as 1 ms, so the expected number ends in 001 and not 002.
  used.last_used_at = at("2026-02-03T00:00:00.0019Z");
  e.browser_slots.push_back(used);

  const env::BrandLabel tavrin = env::brand_record_for("tavrin");
  Json expected = Json::object();
  expected["brand"] = "tavrin";
  expected["brandShortName"] = tavrin.short_name;
  expected["brandAccent"] = tavrin.accent;
  expected["brandLetter"] = badge_letter(tavrin.short_name);
  expected["brandIcon"] = nullptr;
  expected["orgName"] = "Org tmp_1";
  expected["warehouseName"] = "WH 仓库";
  // The three state fields answer separately: "online" comes from the recent last_seen_at,
  // stateRaw from the stored state, and settleState also takes in what the cloud reported.
  expected["state"] = "online";
  expected["stateRaw"] = "active";
  expected["settleState"] = "active";
  expected["lastConfirmedMs"] = epoch_millis(at("2026-03-01T11:59:00Z")) + 0;  // 0.000999999 s drops
  expected["lastSeenAt"] = "2026-03-01T11:59:49.750+00:00";
  expected["lastSeenMs"] = epoch_millis(at("2026-03-01T11:59:49Z")) + 750;
  expected["openUrl"] = "https://desk.unknown-brand.test:8443/x";
  expected["unbindKey"] = "tmp_1";
  // Slots keep the order they have in the entry. A slot without a label gives an empty string, and
  // one not used yet gives null for lastUsedMs.
  expected["browserSlots"] = Json::array();
  expected["browserSlots"].push_back(
      Json{{"slotId", "slot-tmp_1"}, {"label", ""}, {"issuedAtMs", 1769904000000}, {"lastUsedMs", nullptr}});
  expected["browserSlots"].push_back(Json{
      {"slotId", "slot-2"}, {"label", "front desk"}, {"issuedAtMs", 1769990400500}, {"lastUsedMs", 1770076800001}});
  expected["cloudMissingNote"] = nullptr;
  // The dumps are compared as text, so a null in place of a missing key counts as a difference,
  // and so does key order where Json keeps it.
  EXPECT_EQ(row_of(e).dump(), expected.dump());
}

TEST(BindingsViewRows, StatesAndSettleStates) {
  struct Case {
    const char* name;
    std::function<void(BindingEntry&)> edit;
    const char* state;
    const char* raw;
    const char* settle;
  };
  // The age is captured by value because the returned lambda runs after this call has ended. A
  // negative age puts the time ahead of kNow.
  auto seen = [](std::chrono::nanoseconds ago) { return [ago](BindingEntry& e) { e.last_seen_at = kNow - ago; }; };
  auto cloud = [](const char* state) { return [state](BindingEntry& e) { e.cloud_state = state; }; };
  // Two limits of 300 s are probed. For last_seen_at, 299.9 s is still online and exactly 300 s is
  // offline. For last_confirmed_at, 299 s is active and 301 s is stale, and this changes
  // settleState only. The cloud's word is matched with its case: "Active" is not "active" and
  // gives "activating".
  const Case cases[] = {
      {"seen 299.9 s ago", seen(299900ms), "online", "active", "active"},
      {"seen 300 s ago", seen(300s), "offline", "active", "active"},
      {"never seen", [](BindingEntry&) {}, "offline", "active", "active"},
      {"seen in the future", seen(-30s), "online", "active", "active"},
      {"pending", [](BindingEntry& e) { e.state = BindingState::kPending; }, "pending", "pending", "activating"},
      {"revoking", [](BindingEntry& e) { e.state = BindingState::kRevoking; }, "revoking", "revoking", "revoking"},
      {"revoking and missing in the cloud",
       [](BindingEntry& e) {
         // The missing note wins over revoking in state, while stateRaw and settleState still say
         // revoking.
         e.state = BindingState::kRevoking;
         // The note carries a 64-digit hash on purpose. The view must replace the note with a
         // fixed word, or the credential check in view_of fails.
         e.cloud_missing_note = "row gone: " + hex_of("note");
       },
       "cloud_missing", "revoking", "revoking"},
      {"credential missing", [](BindingEntry& e) { e.credential_missing = true; }, "offline", "active", "diverged"},
      {"cloud revoked", cloud("revoked"), "offline", "active", "diverged"},
      {"cloud suspended", cloud("suspended"), "offline", "active", "suspended"},
      {"cloud active without device token",
       [](BindingEntry& e) {
         e.cloud_state = "active";
         // The cloud calls the binding active, but there is no device token here to match it, so
         // the two sides count as diverged.
         e.device_token_hash = std::nullopt;
       },
       "offline", "active", "diverged"},
      {"confirmed 301 s ago",
       [](BindingEntry& e) {
         e.cloud_state = "active";
         e.last_confirmed_at = kNow - 301s;
       },
       "offline", "active", "stale"},
      {"confirmed 299 s ago",
       [](BindingEntry& e) {
         e.cloud_state = "active";
         e.last_confirmed_at = kNow - 299s;
       },
       "offline", "active", "active"},
      {"some other cloud state", cloud("Active"), "offline", "active", "activating"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new entry per case keeps the edits of one case out of the next.
    BindingEntry e = entry_of("k");
    c.edit(e);
    const Json row = row_of(e);
    EXPECT_EQ(row["state"], c.state);
    EXPECT_EQ(row["stateRaw"], c.raw);
    EXPECT_EQ(row["settleState"], c.settle);
    EXPECT_EQ(row["cloudMissingNote"], e.cloud_missing_note ? Json("cloud_missing_pending_cleanup") : Json(nullptr));
  }
}

TEST(BindingsViewRows, TimesAndOrder) {
  struct Case {
    const char* stored;
    const char* text;
    std::int64_t ms;
  };
  // The text shows the fraction in groups of three digits: none, .250, .123456 or all nine. The
  // millisecond value cuts off the rest, so .999999999 gives 999 and does not reach the next
  // second.
  const Case cases[] = {
      {"2026-03-01T11:59:00Z", "2026-03-01T11:59:00+00:00", 1772366340000},
      {"2026-03-01T11:59:00.25Z", "2026-03-01T11:59:00.250+00:00", 1772366340250},
      {"2026-03-01T11:59:00.123456Z", "2026-03-01T11:59:00.123456+00:00", 1772366340123},
      {"2026-03-01T11:59:00.999999999Z", "2026-03-01T11:59:00.999999999+00:00", 1772366340999},
  };
  std::vector<BindingEntry> entries;
  for (const Case& c : cases) {
    // size() is read before the push, so the number in the key is the index of the case.
    entries.push_back(entry_of(fmt::format("key-{}", entries.size())));
    entries.back().last_seen_at = at(c.stored);
  }
  // After the swap the file order is 2, 1, 0, 3. Sorting by key would give 0, 1, 2, 3 and sorting
  // by time 0, 2, 1, 3, so either would be noticed.
  std::swap(entries[0], entries[2]);
  const Json view = view_of(entries);
  ASSERT_EQ(view["bindings"].size(), 4u);
  const std::size_t order[] = {2, 1, 0, 3};
  for (std::size_t i = 0; i < 4; ++i) {
    const Json& row = view["bindings"][i];
    const Case& c = cases[order[i]];
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(row["unbindKey"], fmt::format("key-{}", order[i]));  // file order, no sorting
    EXPECT_EQ(row["lastSeenAt"], c.text);
    EXPECT_EQ(row["lastSeenMs"], c.ms);
    EXPECT_EQ(row["state"], "online");
    EXPECT_EQ(row["browserSlots"][0]["lastUsedMs"], nullptr);
  }
}

TEST(BindingsViewRows, BrandsOfRows) {
  const std::string tavrin_site = fmt::format("https://shop.{}", *env::brand_web_domain("tavrin"));
  struct Case {
    const char* name;
    std::string brand;
    std::string origin;
    std::string want_brand;
    std::string want_short;
    std::string want_accent;
    std::string want_letter;
  };
  const env::BrandLabel tavrin = env::brand_record_for("tavrin");
  const env::BrandLabel quessel = env::brand_record_for("quessel");
  // Only the word "legacy" is looked up by its origin. The others keep their own word although
  // they sit on tavrin's domain, even the empty one. A word without a brand record is its own
  // short name, gets the grey accent, and gives its first whole character as the letter: three
  // bytes for 仓, four for 😀, and "?" when there is none.
  const Case cases[] = {
      {"legacy on a brand domain", "legacy", tavrin_site, "tavrin", tavrin.short_name, tavrin.accent,
       badge_letter(tavrin.short_name)},
      {"legacy elsewhere", "legacy", "https://shop.unknown-brand.test", "legacy", "legacy", "#6b7280", "l"},
      {"a brand word", "quessel", tavrin_site, "quessel", quessel.short_name, quessel.accent,
       badge_letter(quessel.short_name)},
      {"a multi-byte first character", "仓储通", tavrin_site, "仓储通", "仓储通", "#6b7280", "仓"},
      {"a four-byte first character", "😀box", tavrin_site, "😀box", "😀box", "#6b7280", "😀"},
      {"an empty brand word", "", tavrin_site, "", "", "#6b7280", "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json row = row_of(entry_of("k", c.origin, c.brand));
    EXPECT_EQ(row["brand"], c.want_brand);
    EXPECT_EQ(row["brandShortName"], c.want_short);
    EXPECT_EQ(row["brandAccent"], c.want_accent);
    EXPECT_EQ(row["brandLetter"], c.want_letter);
  }
}

TEST(BindingsViewRows, FallbackRowOfAHubPairedBeforeBindings) {
  const env::BrandLabel quillory = env::brand_record_for("quillory");
  const env::BrandLabel ombrak = env::brand_record_for("ombrak");
  struct Case {
    const char* name;
    std::optional<std::string> token_hash;
    std::optional<std::string> brand;
    bool with_entry;
    Json want;  // legacyOnly and the four texts (the icon is null without a logos folder)
  };
  const Json nulls = {false, nullptr, nullptr, nullptr, nullptr};
  // The fallback needs a hub token and an empty roster; a single entry turns all five values off.
  // A missing or blank brand becomes quillory. A padded one is not trimmed, so " ombrak" finds no
  // brand record and its letter is the space.
  const Case cases[] = {
      {"nothing paired", std::nullopt, std::nullopt, false, nulls},
      {"token, no brand",
       hex_of("hub"),
       std::nullopt,
       false,
       {true, "quillory", quillory.short_name, quillory.accent, badge_letter(quillory.short_name)}},
      {"token, blank brand",
       hex_of("hub"),
       " \t",
       false,
       {true, "quillory", quillory.short_name, quillory.accent, badge_letter(quillory.short_name)}},
      {"token, brand",
       hex_of("hub"),
       "ombrak",
       false,
       {true, "ombrak", ombrak.short_name, ombrak.accent, badge_letter(ombrak.short_name)}},
      {"token, padded brand is used as it is",
       hex_of("hub"),
       " ombrak",
       false,
       {true, " ombrak", " ombrak", "#6b7280", " "}},
      {"token and an entry", hex_of("hub"), "ombrak", true, nulls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::HubConfig config;
    // This hash is a credential as well, so the check in view_of covers the fallback row too.
    config.hub.token_hash = c.token_hash;
    config.hub.brand = c.brand;
    std::vector<BindingEntry> entries;
    if (c.with_entry) entries.push_back(entry_of("k"));
    const Json view = view_of(entries, config);
    EXPECT_EQ(view["bindings"].size(), entries.size());
    EXPECT_EQ(view["legacyOnly"], c.want[0]);
    EXPECT_EQ(view["legacyBrand"], c.want[1]);
    EXPECT_EQ(view["legacyBrandShortName"], c.want[2]);
    EXPECT_EQ(view["legacyBrandAccent"], c.want[3]);
    EXPECT_EQ(view["legacyBrandLetter"], c.want[4]);
    EXPECT_EQ(view["legacyBrandIcon"], nullptr);
  }
}

TEST(BindingsViewRows, EpochMillisRoundsDown) {
  EXPECT_EQ(epoch_millis(WallTime{} + 1999999ns), 1);
  EXPECT_EQ(epoch_millis(WallTime{} + 5s + 999999ns), 5000);
  // The exact value is -499.999999 ms. Cutting toward zero would give -499, while rounding down
  // gives -500.
  EXPECT_EQ(epoch_millis(WallTime{} - 1s + 500ms + 1ns), -500);  // seconds x 1000 + whole ms of the fraction
}

// A fresh "pack.miss": views start no brand-icon pack refresh (these tests are not about it).
void hold_back_pack_refresh(const std::filesystem::path& config_folder) {
  std::filesystem::create_directories(ws::binding_logos_dir(config_folder));
  ::corvane::testing::write_file(ws::binding_logos_dir(config_folder) / "pack.miss", "");
}

// ---- the command through the router, with the clock injected ----

class BindingsViewCommand : public ::testing::Test {
 protected:
  ::corvane::testing::TempDir dir_;
  ::corvane::testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(kNow);
  // Members are initialised in the order they are declared, so APPDATA already points at the
  // temporary folder when the hub state is created.
  std::shared_ptr<hub::HubState> hub_ = ws::create_hub_state(config::HubConfig{});
  // Declared last and so destroyed first: the router is gone before the hub state and the folder
  // it works on.
  std::unique_ptr<CommandRouter> router_;

  void SetUp() override {
    ManagedState state;
    state.hub = hub_;
    router_ = std::make_unique<CommandRouter>(state, 2);
    BindingsViewDeps deps;
    deps.clock = clock_;
    deps.config_folder = dir_.path() / "config";
    // icon_source keeps its default here, so the marker is what keeps the views from starting a
    // download. It has to be in place before the first call.
    hold_back_pack_refresh(dir_.path() / "config");
    bind_bindings_view_commands(*router_, deps);
  }
  // The box stays on the stack until its answer has come or 20 s have passed. A refused route()
  // fails the expectation, and if no answer follows the result is {"error": "no reply"}.
  Json call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    testing::ReplyBox box;
    EXPECT_TRUE(router_->route(name, std::move(args), box.reply()));
    return box.wait_json();
  }
};

TEST_F(BindingsViewCommand, RowsFollowTheInjectedClock) {
  {
    // The inner block ends the write guard before the command reads the roster; held any longer,
    // it would keep the command waiting.
    auto file = hub_->roster().file().write_blocking();
    file->entries.push_back(entry_of("k"));
    file->entries.back().last_seen_at = kNow - 200s;
  }
  Json view = call("cmd_get_bindings_view");
  ASSERT_TRUE(view.contains("bindings")) << view.dump();
  EXPECT_EQ(view["bindings"][0]["state"], "online");
  expect_no_credentials(view);
  // 200 s plus 100 s is exactly the 300 s limit, so the same entry turns offline without being
  // edited.
  clock_->advance(100s);
  view = call("cmd_get_bindings_view");
  EXPECT_EQ(view["bindings"][0]["state"], "offline");
}

TEST_F(BindingsViewCommand, FallbackRowShowsTheBrandLogoFromTheCache) {
  // The write guard is a temporary and ends with this statement, before the view reads the
  // configuration.
  hub_->config.write_blocking()->hub.token_hash = hex_of("hub token");
  const Json view = call("cmd_get_bindings_view");
  EXPECT_EQ(view["legacyOnly"], true) << view.dump();
  EXPECT_EQ(view["legacyBrand"], "quillory");
  // With a config folder the fallback row gets an icon, unlike in the row tests, which pass none.
  EXPECT_EQ(view["legacyBrandIcon"], "data:image/png;base64," + base64_encode(*ws::builtin_brand_icon("quillory.png")));
  EXPECT_THAT(view.dump(), Not(HasSubstr(hex_of("hub token"))));
}

// ---- revocation over bindings.toml files ----

std::string slot_toml(const std::string& id, const std::string& label, const std::string& issued) {
  // In TOML this header adds to the latest [[entries]] table, so a slot has to be appended right
  // after its entry. The values go in unescaped and must not contain quotes or backslashes.
  return fmt::format(
      "[[entries.browser_slots]]\nslot_id = \"{}\"\ntoken_hash = \"{}\"\nlabel = \"{}\"\nissued_at = \"{}\"\n\n", id,
      hex_of(id), label, issued);
}

// Entry "tmp_1" / row "row-1" with slots a, b, c (a holds the local token); entry "tmp_2" with the
// single slot z.
std::string roster_text(const std::string& b_issued, const std::string& c_issued) {
  // A top-level key has to stand before the first table header, or TOML would make it part of that
  // table.
  std::string text = "roster_epoch = 7\n\n";
  // The entry's local token hash uses the seed "a", the same as the token hash of slot a. That
  // equality makes a the holder of the local token.
  text += fmt::format(
      "[[entries]]\nlocal_key = \"tmp_1\"\nhub_row_id = \"row-1\"\norigin = \"https://app.site.test\"\nbrand = "
      "\"quillory\"\n"
      "org_id = \"org-1\"\norg_name = \"Org 1\"\nlocal_token_hash = \"{}\"\ndevice_token_hash = \"{}\"\n"
      "api_base = \"https://api.test\"\nkind = \"web\"\nbound_at = \"2026-01-01T00:00:00Z\"\nstate = \"active\"\n\n",
      hex_of("a"), hex_of("device-1"));
  text += slot_toml("a", "desk A", "2026-02-01T00:00:00Z");
  text += slot_toml("b", "desk B", b_issued);
  text += slot_toml("c", "desk C", c_issued);
  // This entry has no hub_row_id, so it can be reached by its local key only.
  text += fmt::format(
      "[[entries]]\nlocal_key = \"tmp_2\"\norigin = \"https://other.site.test\"\nbrand = \"tavrin\"\norg_id = "
      "\"org-2\"\n"
      "org_name = \"Org 2\"\nlocal_token_hash = \"{}\"\napi_base = \"\"\nkind = \"web\"\n"
      "bound_at = \"2026-01-01T00:00:00Z\"\nstate = \"pending\"\n\n",
      hex_of("z"));
  text += slot_toml("z", "only one", "2026-02-05T00:00:00Z");
  return text;
}

class RevokeSlot : public ::testing::Test {
 protected:
  ::corvane::testing::TempDir dir_;
  ::corvane::testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  std::filesystem::path folder_ = dir_.path() / "QuilloryHub";
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(kNow);
  // Stays null until load() runs, so a test calls load() before revoke().
  std::shared_ptr<hub::HubState> hub_;
  runtime::TaskRuntime rt_;

  // Writes the file first and creates the hub state after it, because the roster is loaded at
  // creation. Calling it again replaces both, which gives the next case a full roster.
  void load(const std::string& text) {
    std::filesystem::create_directories(folder_);
    ::corvane::testing::write_file(folder_ / "bindings.toml", text);
    hub_ = ws::create_hub_state(config::HubConfig{});
    // A roster that could not be read would make later "not found" answers meaningless. ASSERT
    // leaves only load() itself, with the test marked as failed.
    ASSERT_FALSE(hub_->roster().load_failed_for_tests());
  }
  Status revoke(const std::string& key, const std::string& slot) {
    BindingsViewDeps deps;
    deps.clock = clock_;
    return rt_.block_on(cmd_revoke_browser_slot(hub_, key, slot, deps));
  }
  // Reads the file from disk again, so it shows what was saved and not what memory holds. On a
  // parse error the failure is recorded and the result has no entries.
  ws::BindingsFile saved() {
    auto file = ws::read_bindings_toml(::corvane::testing::read_file(folder_ / "bindings.toml"));
    EXPECT_TRUE(file) << (file ? "" : file.error().text);
    return file ? *file : ws::BindingsFile{};
  }
};

// Keeps the order of the slots, so comparing the ids also checks that a removal did not reorder
// the rest.
std::vector<std::string> slot_ids(const BindingEntry& entry) {
  std::vector<std::string> ids;
  for (const BrowserSlot& s : entry.browser_slots) ids.push_back(s.slot_id);
  return ids;
}

TEST_F(RevokeSlot, RemovesTheSlotMovesTheLocalTokenAndQueuesTheAudit) {
  struct Case {
    const char* name;
    std::string b_issued;
    std::string c_issued;
    std::string key;
    std::string slot;
    std::size_t entry;
    std::vector<std::string> slots_left;
    std::string local_token_seed;  // empty: no local token left
    std::string label;
    std::string origin;
  };
  // When the slot holding the local token goes, the one issued last takes over: b from 3 February
  // beats c from 2 February. With equal times the greater id wins, which is c. Revoking b leaves
  // the token with a. After the only slot goes, the hash is an empty string. The entry is found by
  // row id in the first two cases and by local key in the others.
  const Case cases[] = {
      {"local slot, later one takes over",
       "2026-02-03T00:00:00Z",
       "2026-02-02T00:00:00Z",
       "row-1",
       "a",
       0,
       {"b", "c"},
       "b",
       "desk A",
       "https://app.site.test"},
      {"local slot, equal times: greater id",
       "2026-02-02T00:00:00Z",
       "2026-02-02T00:00:00Z",
       "row-1",
       "a",
       0,
       {"b", "c"},
       "c",
       "desk A",
       "https://app.site.test"},
      {"another slot by local key",
       "2026-02-03T00:00:00Z",
       "2026-02-02T00:00:00Z",
       "tmp_1",
       "b",
       0,
       {"a", "c"},
       "a",
       "desk B",
       "https://app.site.test"},
      {"the only slot",
       "2026-02-03T00:00:00Z",
       "2026-02-02T00:00:00Z",
       "tmp_2",
       "z",
       1,
       {},
       "",
       "only one",
       "https://other.site.test"},
  };
  // The third group starts with the version digit 4 and the fourth with 8, 9, a or b, as in a
  // random UUID.
  static const std::regex uuid_v4_form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load(roster_text(c.b_issued, c.c_issued));
    const Status done = revoke(c.key, c.slot);
    ASSERT_TRUE(done) << done.error().text;

    const ws::BindingsFile file = saved();
    ASSERT_EQ(file.entries.size(), 2u);  // the entry stays, also without slots
    const BindingEntry& entry = file.entries[c.entry];
    EXPECT_EQ(slot_ids(entry), c.slots_left);
    EXPECT_EQ(entry.local_token_hash, c.local_token_seed.empty() ? "" : hex_of(c.local_token_seed));
    // There are two entries, so 1 - entry is the other one; it must not receive an audit.
    EXPECT_TRUE(file.entries[1 - c.entry].pending_grant_audits.empty());
    ASSERT_EQ(entry.pending_grant_audits.size(), 1u);
    const ws::PendingGrantAudit& audit = entry.pending_grant_audits[0];
    EXPECT_TRUE(std::regex_match(audit.event_id, uuid_v4_form)) << audit.event_id;
    EXPECT_EQ(audit.action, "browser_grant_revoked");
    EXPECT_EQ(audit.via, "local_revoke");
    EXPECT_EQ(audit.reason, "local_revoke");
    EXPECT_EQ(audit.operator_name, std::nullopt);
    EXPECT_EQ(audit.slot_id, c.slot);
    EXPECT_EQ(audit.slot_label, c.label);
    EXPECT_EQ(audit.origin, c.origin);
    // The time comes from the injected clock and has also survived being written and read back.
    EXPECT_EQ(audit.issued_at, kNow);
    // Memory and file agree.
    EXPECT_EQ(hub_->roster().file().read_blocking()->entries, file.entries);
  }
}

TEST_F(RevokeSlot, UnknownKeyAndSecondRevocationFail) {
  const std::string text = roster_text("2026-02-03T00:00:00Z", "2026-02-02T00:00:00Z");
  load(text);
  EXPECT_EQ(revoke("row-9", "a"), fail_coded("binding_not_found", "绑定条目不存在"));
  // tmp_2 has no row id, and an empty key must not be taken as a match for it.
  EXPECT_EQ(revoke("", "a"), fail_coded("binding_not_found", "绑定条目不存在"));
  EXPECT_EQ(revoke("row-1", "y"), fail_coded("browser_slot_gone", "该浏览器授权已不存在"));
  EXPECT_EQ(revoke("row-1", "z"), fail_coded("browser_slot_gone", "该浏览器授权已不存在"));  // another entry's slot
  // The four refusals must leave the file as it was, byte for byte.
  EXPECT_EQ(::corvane::testing::read_file(folder_ / "bindings.toml"), text);

  ASSERT_TRUE(revoke("row-1", "b"));
  const std::string after = ::corvane::testing::read_file(folder_ / "bindings.toml");
  EXPECT_EQ(revoke("row-1", "b"), fail_coded("browser_slot_gone", "该浏览器授权已不存在"));
  EXPECT_EQ(::corvane::testing::read_file(folder_ / "bindings.toml"), after);
  // The refused second attempt adds no audit to the one from the first.
  EXPECT_EQ(saved().entries[0].pending_grant_audits.size(), 1u);
}

TEST_F(RevokeSlot, BlockedSaveFailsAndQueuesNothing) {
  const std::string text = roster_text("2026-02-03T00:00:00Z", "2026-02-02T00:00:00Z");
  load(text);
  // The save writes its temporary sibling first; a directory there blocks it (also for root).
  std::filesystem::create_directories(folder_ / "bindings.toml.new");

  const Status done = revoke("row-1", "a");
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().text, HasSubstr("名册"));
  // The save failed at its temporary file, so the real one was not touched.
  EXPECT_EQ(::corvane::testing::read_file(folder_ / "bindings.toml"), text);
  // In memory the slot is gone at once (the token check reads memory), and no audit was queued.
  const BindingEntry live = hub_->roster().file().read_blocking()->entries[0];
  EXPECT_EQ(slot_ids(live), (std::vector<std::string>{"b", "c"}));
  // The local token has moved to b in memory as well, since b was issued later than c.
  EXPECT_EQ(live.local_token_hash, hex_of("b"));
  EXPECT_TRUE(live.pending_grant_audits.empty());

  // The next successful save writes the change.
  std::filesystem::remove(folder_ / "bindings.toml.new");
  ASSERT_TRUE(revoke("row-1", "c"));
  const ws::BindingsFile file = saved();
  // Slot a was removed in memory by the failed call and c by this one, so saving the whole roster
  // leaves only b. The audit list holds c alone, because the failed revocation queued none.
  EXPECT_EQ(slot_ids(file.entries[0]), std::vector<std::string>{"b"});
  ASSERT_EQ(file.entries[0].pending_grant_audits.size(), 1u);
  EXPECT_EQ(file.entries[0].pending_grant_audits[0].slot_id, "c");
}

// ---- the real local API with two browsers of one binding ----

class RevokeOverLocalApi : public ::corvane::testing::HubActionsTest {};

TEST_F(RevokeOverLocalApi, RevokedBrowserIsRefusedAndTheOtherStillServed) {
  start();
  seed_entry("row-1", ::corvane::testing::kPageOrigin, "token-a");
  // The roster keeps salted hashes while the browsers send the plain tokens, so these must use the
  // salt of the fixture.
  const std::string hash_a = ws::hash_token(::corvane::testing::kTestSalt, "token-a");
  const std::string hash_b = ws::hash_token(::corvane::testing::kTestSalt, "token-b");
  {
    auto file = state_->roster().file().write_blocking();
    BrowserSlot a{"slot-a", hash_a, "desk A", at("2026-02-01T00:00:00Z"), std::nullopt};
    BrowserSlot b{"slot-b", hash_b, "desk B", at("2026-02-02T00:00:00Z"), std::nullopt};
    // Replaces the slots of the seeded entry, so that exactly these two browsers are authorised.
    // The block releases the roster before the server starts.
    file->entries[0].browser_slots = {a, b};
  }
  serve();
  auto browser_a = client();
  auto browser_b = client();
  // Both tokens must work first; otherwise the refusal further down would prove nothing about the
  // revocation.
  for (auto [browser, token] : {std::pair{browser_a.get(), "token-a"}, std::pair{browser_b.get(), "token-b"}}) {
    const nlohmann::json reply = call(*browser, "hub.bindings_list", nlohmann::json::object(), token);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
  }

  // The commands are bound without deps here, so the marker goes into the QuilloryHub folder and
  // not into one chosen by the test.
  hold_back_pack_refresh(dir_.path() / "QuilloryHub");
  ManagedState managed;
  // The router gets the hub state the server already uses, so the revocation reaches the server
  // without a reload.
  managed.hub = state_;
  CommandRouter router(managed, 2);
  bind_bindings_view_commands(router);
  testing::ReplyBox box;
  ASSERT_TRUE(router.route("cmd_revoke_browser_slot", {{"unbindKey", "row-1"}, {"slotId", "slot-a"}}, box.reply()));
  const auto answer = box.wait();
  ASSERT_TRUE(answer) << answer.error().text;
  // A success without a value is answered with the JSON text null.
  EXPECT_EQ(*answer, "null");

  // Uses the client that was served before, not a new one: the token is checked again on this
  // call.
  const nlohmann::json refused = call(*browser_a, "hub.bindings_list", nlohmann::json::object(), "token-a");
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_EQ(refused["error"]["code"], "INVALID_TOKEN") << refused.dump();
  const nlohmann::json served = call(*browser_b, "hub.bindings_list", nlohmann::json::object(), "token-b");
  EXPECT_EQ(served["ok"], true) << served.dump();

  const std::string line =
      fmt::format("本地吊销浏览器授权槽：origin={} slot=slot-a（配对合一稿 §5.2）", ::corvane::testing::kPageOrigin);
  // Contains needs one message equal to the whole line, which names the origin and the slot id but
  // no token.
  EXPECT_THAT(log_.messages("INFO"), ::testing::Contains(line));
  const std::string log_text = log_.text();
  for (const std::string& secret : {std::string("token-a"), std::string("token-b"), hash_a, hash_b}) {
    EXPECT_THAT(log_text, Not(HasSubstr(secret)));
  }
  // The view of the same roster no longer lists the slot, and carries no hash.
  testing::ReplyBox view_box;
  // This call needs a box of its own, because wait() returns the first answer a box has collected,
  // here the "null" of the revocation.
  ASSERT_TRUE(router.route("cmd_get_bindings_view", nlohmann::json::object(), view_box.reply()));
  const nlohmann::json view = view_box.wait_json();
  ASSERT_EQ(view["bindings"].size(), 1u) << view.dump();
  EXPECT_EQ(view["bindings"][0]["browserSlots"].size(), 1u);
  EXPECT_EQ(view["bindings"][0]["browserSlots"][0]["slotId"], "slot-b");
  // wait_json returns nlohmann::json, so the view is parsed again into the Json type that the
  // check takes.
  expect_no_credentials(Json::parse(view.dump()));
}

}  // namespace
}  // namespace corvane::app
