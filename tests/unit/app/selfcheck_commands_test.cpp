// The self-check commands through the program's router with a fake check table: the stored report
// and its file, unreadable files, failed stores, and the answer for the window.
#include "app/commands/selfcheck_commands.hpp"

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/feature_wiring.hpp"
#include "app_test_support.hpp"
#include "core/config/config_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/fake_selfcheck_table.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using nlohmann::json;
using testing::ReplyBox;

// Runs the self-check commands through a router and compares three views of one report: the reply
// to the run, the stored selfcheck-state.json and the reply to the later read. The fixture points
// APPDATA at a temporary folder and binds the commands to a fake check table, which counts
// invalidations and can hold a check in progress. Faults are brought in through the folder, the
// file's content or a replaced table row. The last test leaves the fixture aside and uses the
// router as wire_features sets it up.
constexpr const char* kStoreWarning = "自检结果落盘失败（本轮结果仍回 UI）: ";

class SelfCheckCommands : public ::testing::Test {
 protected:
  SelfCheckCommands() {
    state_.hub = ws::create_hub_state(config::default_hub_config(), hub::HubStateOptions{});
    router_ = std::make_unique<CommandRouter>(state_);
    // The table is produced by a callback that asks fake_, so holds and counters set on the fake
    // by a test apply to the commands' runs.
    bind_selfcheck_commands(*router_, [this](const hub::HubState&) { return fake_.table(); });
  }

  json call(std::string_view name) {
    ReplyBox box;
    EXPECT_TRUE(router_->route(name, json::object(), box.reply())) << name;
    return box.wait_json();
  }
  // Asks for the folder on each call, so inside a scope that overrides APPDATA it names the
  // overriding folder.
  static fs::path folder() { return *config::config_dir(); }
  static fs::path state_file() { return folder() / "selfcheck-state.json"; }

  TempDir dir_;
  // Needs dir_ to be constructed already, so the order of these two members matters.
  ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").c_str()};
  corvane::testing::LogCapture log_;
  corvane::testing::FakeSelfCheck fake_;
  ManagedState state_;
  std::unique_ptr<CommandRouter> router_;
};

// Comparing the full set of names catches a surplus member as well as a missing one, without
// fixing the values.
std::set<std::string> keys_of(const json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

const std::set<std::string> kReportKeys{"ran_at", "hub_version", "overall", "items"};

TEST_F(SelfCheckCommands, ARunCreatesTheFolderAndStoresThePrettyPrintedReportThatTheReadReturns) {
  ASSERT_FALSE(fs::exists(folder()));
  // Reading before the first run is no error: the answer is null, even though the folder does not
  // exist yet.
  EXPECT_EQ(call("cmd_get_selfcheck_state"), json(nullptr));

  const json run = call("cmd_run_selfcheck");
  ASSERT_FALSE(run.contains("error")) << run.dump();
  EXPECT_EQ(keys_of(run), kReportKeys);
  EXPECT_EQ(run["hub_version"], CORVANE_VERSION);
  EXPECT_EQ(run["overall"], "pass");
  ASSERT_EQ(run["items"].size(), 13u);  // the fixed rows; nothing is configured
  EXPECT_EQ(keys_of(run["items"][0]), (std::set<std::string>{"key", "result", "applicable", "capability"}));
  // Each run invalidates once; the test with the blocked folder counts up to two after its second
  // run.
  EXPECT_EQ(fake_.invalidations(), 1u);

  const std::string text = corvane::testing::read_file(state_file());
  EXPECT_EQ(keys_of(json::parse(text)), kReportKeys);
  EXPECT_EQ(json::parse(text), run);
  // Two spaces a level: the report's members, the items, their members.
  EXPECT_TRUE(text.starts_with("{\n  \"")) << text;
  // An item's brace stands at four spaces and its members at six, because the items array itself
  // is a member at two. The match also requires "key" to be an item's first member.
  EXPECT_NE(text.find("\n    {\n      \"key\": "), std::string::npos) << text;

  EXPECT_EQ(call("cmd_get_selfcheck_state"), run);
  EXPECT_FALSE(log_.contains(kStoreWarning));
}

TEST_F(SelfCheckCommands, AFileThatIsNoReportReadsAsNullAndIsLeftAsItIs) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The first three texts fail as JSON. The last one parses but lacks ran_at and items, so being
  // valid JSON is not enough to count as a report.
  for (const Case& c : {Case{"empty", ""}, Case{"cut short", "{\"ran_at\": \"2026-03-02T09:00:00+00:00\", "},
                        Case{"not json", "ran_at=now"},
                        Case{"fields missing", "{\"hub_version\": \"0.2.33\", \"overall\": \"pass\"}"}}) {
    SCOPED_TRACE(c.name);
    fs::create_directories(folder());
    corvane::testing::write_file(state_file(), c.text);
    EXPECT_EQ(call("cmd_get_selfcheck_state"), json(nullptr));
    // The read must not delete, repair or rewrite a file it cannot use.
    EXPECT_EQ(corvane::testing::read_file(state_file()), c.text);
  }
}

TEST_F(SelfCheckCommands, AFolderThatCannotBeMadeStillGivesTheRunsReportAndKeepsThePreviousOne) {
  const json first = call("cmd_run_selfcheck");
  ASSERT_EQ(keys_of(first), kReportKeys) << first.dump();
  // Kept as raw text, so the comparison at the end would notice even a rewrite with equal content
  // but other formatting.
  const std::string stored = corvane::testing::read_file(state_file());
  {
    corvane::testing::write_file(dir_.path() / "plain", "a file, not a folder");
    // Moves APPDATA below a regular file until the inner scope closes; after that the fixture's
    // folder is in force again.
    ScopedEnv blocked("APPDATA", (dir_.path() / "plain" / "appdata").c_str());
    const json run = call("cmd_run_selfcheck");
    EXPECT_EQ(keys_of(run), kReportKeys) << run.dump();
    // A different time shows that this is the report of a new run and not the stored one handed
    // back.
    EXPECT_NE(run["ran_at"], first["ran_at"]);
    EXPECT_TRUE(log_.contains(std::string(kStoreWarning) + "创建自检状态目录失败: "));
    EXPECT_EQ(fake_.invalidations(), 2u);  // also after a failed store
    // The unsaved report is not kept in memory for later reads: the read goes to the folder, finds
    // nothing there and answers null.
    EXPECT_EQ(call("cmd_get_selfcheck_state"), json(nullptr));
  }
  // Back in the writable folder, the earlier report is there as it was.
  EXPECT_EQ(corvane::testing::read_file(state_file()), stored);
  EXPECT_EQ(call("cmd_get_selfcheck_state"), first);
}

TEST_F(SelfCheckCommands, TheRunHoldsNoConfigurationLockWhileItsChecksRun) {
  // Has to be set before the run starts, or the clock check could finish before the writer gets
  // its turn.
  fake_.hold_body("clock");
  ReplyBox box;
  ASSERT_TRUE(router_->route("cmd_run_selfcheck", json::object(), box.reply()));
  ASSERT_TRUE(corvane::testing::eventually([&] { return fake_.body_calls("clock") == 1; }));
  {
    // A writer gets through while a check is still running.
    auto live = state_.hub->config.write_blocking();
    live->hub.setup_done = true;
  }
  // Proves that the held check was still open while the writer went through, so the two really
  // overlapped.
  EXPECT_FALSE(box.answered());
  fake_.release();
  EXPECT_EQ(keys_of(box.wait_json()), kReportKeys);
}

TEST_F(SelfCheckCommands, AReportThatCannotBeWrittenAsJsonFailsTheRunAfterItWasStored) {
  router_ = std::make_unique<CommandRouter>(state_);
  bind_selfcheck_commands(*router_, [this](const hub::HubState&) {
    selfcheck::SelfCheckTable table = fake_.table();
    // Swaps a single row and leaves the rest of the fake table as it was, so the failure can be
    // traced to this item's detail.
    table.fixed["clock"] = [](selfcheck::ConfigPtr, selfcheck::EnvPtr) -> selfcheck::CheckItem {
      records::SelfCheckItem item = records::selfcheck_result("clock", "warn", true, "global");
      // The bytes 0xFF and 0xFE cannot occur in UTF-8, and nlohmann's default dump throws on such
      // text. The store still succeeds, so the error concerns the reply alone.
      item.detail = std::string("offset=\xff\xfe");  // not UTF-8
      co_return item;
    };
    return table;
  });
  const json run = call("cmd_run_selfcheck");
  ASSERT_TRUE(run.contains("error")) << run.dump();
  EXPECT_TRUE(run["error"].get<std::string>().starts_with("自检结果序列化失败: ")) << run.dump();
  EXPECT_TRUE(fs::exists(state_file()));
}

TEST(SelfCheckWiring, TheProgramsRouterServesTheStoredReport) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().c_str());
  ManagedState state;
  state.hub = ws::create_hub_state(config::default_hub_config(), hub::HubStateOptions{});
  CommandRouter router(state);
  // Uses the program's own wiring instead of bind_selfcheck_commands, so a feature left out there
  // would fail this test.
  wire_features(router);
  ReplyBox none;
  ASSERT_TRUE(router.route("cmd_get_selfcheck_state", json::object(), none.reply()));
  EXPECT_EQ(none.wait_json(), json(nullptr));

  // Saves a report directly instead of running the checks, which are not faked here. A single item
  // with the result "warn" makes the overall result "warn".
  records::SelfCheckReport report =
      records::build_selfcheck_report({records::selfcheck_result("clock", "warn", true, "global")});
  ASSERT_TRUE(records::save_selfcheck_state(*config::config_dir(), report));
  ReplyBox stored;
  ASSERT_TRUE(router.route("cmd_get_selfcheck_state", json::object(), stored.reply()));
  const json answer = stored.wait_json();
  EXPECT_EQ(answer["overall"], "warn");
  EXPECT_EQ(answer["items"][0]["key"], "clock");
}

}  // namespace
}  // namespace corvane::app
