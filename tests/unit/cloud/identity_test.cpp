// The hub identity the hub-wide cloud loops act for: the roster pick, the legacy fallback, the
// diagnostic lines and the once-per-episode warning, over a real hub state.
#include "core/cloud/identity.hpp"

#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/logging/logging.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/printer_entries.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::cloud {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks which organisation and hub row the cloud loops act for, first on the pure roster pick and
// then on a full hub state. Resolving tries the roster when URL and anon key are both set, and
// falls back to the legacy slot when the roster gives no single answer. Each decision leaves
// `lm-snap: ` lines if debug logging is on, and a failure warns once until a success resets it.
// That warning state outlives a single hub, so the order of successes and failures within a test
// matters.
constexpr const char* kIdentityHubId = "0b6f1c2e-5a1d-4c1e-9f00-1234567890ab";
constexpr const char* kUrl = "https://backend.example";
constexpr const char* kAnon = "anon-key-for-identity";
// The whole text is compared. It joins both reasons: why the roster part did not run, and why the
// legacy slot gave nothing.
constexpr const char* kNoCoordsWarning =
    "lumetra 身份解析无结果：名册段未跑（后端坐标不全）；legacy cloud_ready=None——发现上报整轮跳过，网页 Cameras 将保持 0，请查本地绑定条目与云配对状态（后续同类只入 diag 通道，解析恢复后复位）";

// With its defaults this is a full candidate; a case spoils one field at a time to show that this
// field alone rules the entry out.
ws::BindingEntry active(std::string org, std::optional<std::string> row, std::optional<std::string> proof = "proof") {
  ws::BindingEntry e;
  // Has to come before the move on the next line, because it still reads `row`. An entry without a
  // row gets the key "local".
  e.local_key = row.value_or("local");
  e.hub_row_id = std::move(row);
  e.org_id = std::move(org);
  e.device_token_hash = std::move(proof);
  // Differs from the configured API base on purpose, so a snapshot that took the binding's value
  // would fail the `api_base` check further down.
  e.api_base = "https://wms.quillory.example/binding-base";
  e.state = ws::BindingState::kActive;
  return e;
}

TEST(RosterPick, PicksTheSingleRowOfTheConfiguredOrElseTheOnlyOrganisation) {
  // Complete except for its state, so the state alone keeps it from being picked.
  ws::BindingEntry pending = active("org-3", "r3");
  pending.state = ws::BindingState::kPending;
  struct Case {
    const char* name;
    std::vector<ws::BindingEntry> entries;
    std::string configured;
    // No value means that the roster gives no single answer, not an error.
    std::optional<RosterPick> pick;
  };
  // Organisations are grouped by trimmed name, but rows are compared as stored. So "org-1" and "
  // org-1" with row "r1" are one row and get picked, while "r1" and " r1" in one organisation are
  // two rows and give nothing. An ambiguous configured organisation does not pass the choice on:
  // org-1 with r1 and r2 yields no pick although org-2 has a single row.
  const Case cases[] = {
      {"one binding, nothing configured: trimmed org, row as stored",
       {active(" org-1\t", " r1 ")},
       "",
       RosterPick{"org-1", " r1 "}},
      {"two organisations, the configured one (trimmed)",
       {active("org-1", "r1"), active("org-2", "r2")},
       " org-2 ",
       RosterPick{"org-2", "r2"}},
      {"two organisations, neither configured", {active("org-1", "r1"), active("org-2", "r2")}, "org-9", std::nullopt},
      {"one organisation, two rows, configured", {active("org-1", "r1"), active("org-1", "r2")}, "org-1", std::nullopt},
      {"the same row twice counts once",
       {active("org-1", "r1"), active(" org-1", "r1")},
       "org-1",
       RosterPick{"org-1", "r1"}},
      {"rows compared as stored", {active("org-1", "r1"), active("org-1", " r1")}, "", std::nullopt},
      {"configured group ambiguous, another single",
       {active("org-1", "r1"), active("org-1", "r2"), active("org-2", "r3")},
       "org-1",
       std::nullopt},
      {"without proof, blank proof, blank org, blank row, not active: no candidates",
       {active("org-1", "r1", std::nullopt), active("org-1", "r2", " "), active(" ", "r3"), active("org-1", "  "),
        active("org-1", std::nullopt), pending},
       "",
       std::nullopt},
      {"a candidate beside non-candidates",
       {active("org-1", "r1", std::nullopt), active("org-2", "r2")},
       "",
       RosterPick{"org-2", "r2"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pick_roster_identity(c.entries, c.configured), c.pick) << c.name;
  }
}

class IdentityTest : public ::testing::Test {
 protected:
  // The debug switch is global to the process. `debug_before_` is initialised before this body
  // runs, so it holds the earlier setting, which the destructor puts back.
  IdentityTest() { logging::set_debug_logging(true); }
  ~IdentityTest() override { logging::set_debug_logging(debug_before_); }

  // Backend URL and anon key are set but the legacy slot is not filled, so an identity from this
  // configuration can only come from the roster.
  static config::HubConfig base_config() {
    config::HubConfig c;
    c.hub.hub_id = kIdentityHubId;
    c.cloud.supabase_url = kUrl;
    c.cloud.supabase_anon_key = kAnon;
    c.cloud.warehouse_id = "wh-9";
    // The blanks and the final slash are there to be removed; the snapshot is compared with the
    // bare address.
    c.cloud.api_base = " https://wms.quillory.example/ ";
    c.printers = {testing::printer_entry("usb:P1", "Label", "label")};
    return c;
  }
  // The legacy slot, complete, with the row id.
  static void legacy(config::HubConfig& c, std::optional<std::string> row) {
    // All of these are set together so that a case can vary the row id alone, or change one field
    // afterwards.
    c.hub.token_hash = "salted-hash";
    c.cloud.enabled = true;
    c.cloud.organization_id = "org-legacy";
    c.cloud.hub_row_id = std::move(row);
  }

  // Builds a new hub for each call and replaces its roster entries in memory. The write handle is
  // a temporary that ends with its statement, before the resolving starts.
  IdentitySnapshot resolve(config::HubConfig config, std::vector<ws::BindingEntry> entries) {
    hub_ = ws::create_hub_state(std::move(config));
    hub_->roster().file().write_blocking()->entries = std::move(entries);
    return testing::run_coro(resolve_identity_snapshot(hub_));
  }
  // Keeps the current hub, so a test can change its configuration or roster in place and see the
  // effect.
  IdentitySnapshot resolve_again() { return testing::run_coro(resolve_identity_snapshot(hub_)); }

  std::vector<std::string> snap_lines() const {
    std::vector<std::string> out;
    for (const auto& line : log_->lines()) {
      // The level is put in front of the text, so the comparisons also pin that these lines are
      // INFO.
      if (line.message.starts_with("lm-snap: ")) out.push_back(line.level + " " + line.message);
    }
    return out;
  }
  std::vector<std::string> warnings() const { return log_->messages("WARN"); }

  bool debug_before_ = logging::debug_logging();
  // Declared before `appdata_`, which needs its path. Members are destroyed in reverse, so the
  // environment is restored before the directory goes.
  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  // Fixes the machine part of the hub name: "PACK-01" plus the first eight characters of the hub
  // id gives "PACK-01-0b6f1c2e".
  testing::ScopedEnv computer_{"COMPUTERNAME", "PACK-01"};
  std::optional<testing::LogCapture> log_{std::in_place};
  std::shared_ptr<hub::HubState> hub_;
};

TEST_F(IdentityTest, TheDecisionAndItsDiagnosticLines) {
  struct Case {
    const char* name;
    // Applied to a fresh `base_config()`, so no case sees the changes of another.
    std::function<void(config::HubConfig&)> configure;
    std::vector<ws::BindingEntry> entries;
    std::optional<std::string> org;  // none: no identity
    std::optional<std::string> row;
    bool from_roster;
    std::vector<std::string> lines;
  };
  // Shared by the two cases with an empty roster and a filled legacy slot; the organisation hint
  // counts as present because `legacy()` sets it.
  const std::string roster_none =
      "INFO lm-snap: 名册 Active 0 条（带行 id 0、带 token hash 0），单槽 org 提示在位，lm_roster_identity=None";
  const Case cases[] = {
      {"URL empty",
       [](config::HubConfig& c) {
         // Without a URL neither source helps: an active binding and a full legacy slot are both
         // there, and the result is still no identity.
         c.cloud.supabase_url.clear();
         legacy(c, "row-1");
       },
       {active("org-1", "r1")},
       std::nullopt,
       std::nullopt,
       false,
       {"INFO lm-snap: 后端坐标不全（url 空=true、anon 空=false），名册段跳过",
        "INFO lm-snap: legacy cloud_ready=None，本轮无 LM 身份"}},
      {"anon key empty",
       [](config::HubConfig& c) { c.cloud.supabase_anon_key.clear(); },
       {},
       std::nullopt,
       std::nullopt,
       false,
       {"INFO lm-snap: 后端坐标不全（url 空=false、anon 空=true），名册段跳过",
        "INFO lm-snap: legacy cloud_ready=None，本轮无 LM 身份"}},
      {"one binding, no organisation configured",
       [](config::HubConfig&) {},
       {active(" org-1 ", " r1 ")},
       "org-1",
       " r1 ",
       true,
       {"INFO lm-snap: 名册 Active 1 条（带行 id 1、带 token hash 1），单槽 org 提示为空，lm_roster_identity=Some((\"org-1\", \" r1 \"))"}},
      {"the configured organisation of two, over a complete legacy slot",
       [](config::HubConfig& c) {
         // The hint must be written after `legacy()`, which sets the organisation to "org-legacy".
         // With that value neither of the two bindings would match, and the legacy row would win,
         // as in the next case.
         legacy(c, "row-1");
         c.cloud.organization_id = " org-2 ";
       },
       {active("org-1", "r1"), active("org-2", "r2")},
       "org-2",
       "r2",
       true,
       {"INFO lm-snap: 名册 Active 2 条（带行 id 2、带 token hash 2），单槽 org 提示在位，lm_roster_identity=Some((\"org-2\", \"r2\"))"}},
      {"no pick: the legacy slot's row",
       [](config::HubConfig& c) { legacy(c, "row-1"); },
       {active("org-1", "r1"), active("org-2", "r2")},
       "org-legacy",
       "row-1",
       false,
       {"INFO lm-snap: 名册 Active 2 条（带行 id 2、带 token hash 2），单槽 org 提示在位，lm_roster_identity=None",
        "INFO lm-snap: legacy 回落命中行 id row-1"}},
      {"a legacy row id of one blank is taken as it is",
       [](config::HubConfig& c) { legacy(c, " "); },
       {},
       "org-legacy",
       " ",
       false,
       {roster_none, "INFO lm-snap: legacy 回落命中行 id  "}},
      {"an empty legacy row id is none",
       [](config::HubConfig& c) { legacy(c, ""); },
       {},
       std::nullopt,
       std::nullopt,
       false,
       {roster_none, "INFO lm-snap: legacy 快照在位但无行 id，本轮无 LM 身份"}},
      {"a binding without proof is counted but never picked",
       [](config::HubConfig&) {},
       {active("org-1", "r1", std::nullopt), active("org-1", " ")},
       std::nullopt,
       std::nullopt,
       false,
       {"INFO lm-snap: 名册 Active 2 条（带行 id 1、带 token hash 1），单槽 org 提示为空，lm_roster_identity=None",
        "INFO lm-snap: legacy cloud_ready=None，本轮无 LM 身份"}},
      {"quotes and backslashes are escaped in the pick",
       [](config::HubConfig&) {},
       {active("o\"1", "r\\1")},
       "o\"1",
       "r\\1",
       true,
       {"INFO lm-snap: 名册 Active 1 条（带行 id 1、带 token hash 1），单槽 org 提示为空，lm_roster_identity=Some((\"o\\\"1\", \"r\\\\1\"))"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, because `snap_lines()` is compared as a complete list.
    log_.reset();
    log_.emplace();
    config::HubConfig config = base_config();
    c.configure(config);
    const IdentitySnapshot got = resolve(config, c.entries);
    // Checked before the early `continue`, so the cases without an identity have their lines
    // verified too.
    EXPECT_EQ(snap_lines(), c.lines);
    EXPECT_EQ(got.from_roster, c.from_roster);
    // Must be an ASSERT: the code below dereferences both optionals.
    ASSERT_EQ(got.identity.has_value(), c.org.has_value());
    if (!got.identity) continue;
    const CloudContext& id = *got.identity;
    EXPECT_EQ(id.org_id, *c.org);
    EXPECT_EQ(id.hub_row_id, c.row);
    EXPECT_EQ(id.url, kUrl);
    EXPECT_EQ(id.anon_key, kAnon);
    EXPECT_EQ(id.hub_name, "PACK-01-0b6f1c2e");
    EXPECT_EQ(id.platform, "linux");
    // Warehouse and API base are the configuration's, never the binding's.
    EXPECT_EQ(id.warehouse_id, "wh-9");
    EXPECT_EQ(id.api_base, "https://wms.quillory.example");
    ASSERT_EQ(id.printers.size(), 1u);
    EXPECT_EQ(id.printers[0].name, "Label");
  }
}

TEST_F(IdentityTest, NoDiagnosticLinesWithDebugLoggingOff) {
  // Turns off what the constructor turned on. A pick and a failure are both tried, since each path
  // has its own lines to hold back.
  logging::set_debug_logging(false);
  config::HubConfig config = base_config();
  const IdentitySnapshot picked = resolve(config, {active("org-1", "r1")});
  EXPECT_TRUE(picked.from_roster);
  config.cloud.supabase_url.clear();
  const IdentitySnapshot none = resolve(config, {});
  EXPECT_FALSE(none.identity);
  EXPECT_THAT(snap_lines(), IsEmpty());
}

TEST_F(IdentityTest, OneWarningPerFailureEpisode) {
  // A success first: the episode starts clear whatever ran before in this process.
  config::HubConfig good = base_config();
  ASSERT_TRUE(resolve(good, {active("org-1", "r1")}).identity);
  config::HubConfig bad = base_config();
  bad.cloud.supabase_url.clear();
  // The hub is made once, before the threads start. Calling `resolve()` in them would assign
  // `hub_` from several threads at a time.
  hub_ = ws::create_hub_state(bad);

  constexpr int kThreads = 8;
  // The latch lets all eight threads go together, so they compete for the episode's first failure;
  // exactly one of them may log the warning.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      EXPECT_FALSE(testing::run_coro(resolve_identity_snapshot(hub_)).identity);
    });
  }
  // Joining first makes sure that every attempt is over before the warnings are counted.
  for (auto& t : threads) t.join();
  EXPECT_THAT(warnings(), ElementsAre(kNoCoordsWarning));
  EXPECT_FALSE(resolve_again().identity);
  // A ninth failure, after the race, is silent as well.
  EXPECT_EQ(warnings().size(), 1u);

  // A success ends the episode; the next failure warns again.
  hub_->config.write_blocking()->cloud.supabase_url = kUrl;
  // The hub was created without bindings, so restoring the URL alone would not give an identity.
  hub_->roster().file().write_blocking()->entries = {active("org-1", "r1")};
  ASSERT_TRUE(resolve_again().identity);
  // The binding stays, so this failure is again about the URL and repeats the first text word for
  // word.
  hub_->config.write_blocking()->cloud.supabase_url.clear();
  EXPECT_FALSE(resolve_again().identity);
  EXPECT_THAT(warnings(), ElementsAre(kNoCoordsWarning, kNoCoordsWarning));

  // The legacy paths warn with their own detail; the legacy success also ends an episode.
  config::HubConfig legacy_only = base_config();
  legacy(legacy_only, "row-1");
  // This success comes from the legacy slot. If it did not end the episode, the failure after it
  // would be silent and the count would stay at 2.
  ASSERT_TRUE(resolve(legacy_only, {}).identity);
  // Only the row id changes, to empty, which counts as none.
  legacy(legacy_only, "");
  EXPECT_FALSE(resolve(legacy_only, {}).identity);
  ASSERT_EQ(warnings().size(), 3u);
  // Here the roster part did run, so its counts take the place of the coordinates message,
  // followed by the legacy slot's own reason.
  EXPECT_EQ(
      warnings()[2],
      "lumetra 身份解析无结果：名册 Active 0 条（带行 id 0、带 token hash 0），单槽 org 提示在位，lm_roster_identity=None；legacy 快照在位但无行 id——发现上报整轮跳过，网页 Cameras 将保持 0，请查本地绑定条目与云配对状态（后续同类只入 diag 通道，解析恢复后复位）");
}

}  // namespace
}  // namespace corvane::cloud
