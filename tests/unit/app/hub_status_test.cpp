/*
 * Drives the hub's page commands by name through a CommandRouter and checks the JSON they answer,
 * then checks the settle functions behind cmd_get_hub_info directly. The router tests share one
 * fixture that ties a hub state, an updater and a fake app to one test clock, with the
 * configuration folder inside a temporary directory. A call enters the router with a reply box,
 * and the test waits on that box for the answer. Tests that change the configuration, the roster
 * or the settings do so under a write lock that is released before the next command runs. The
 * settle tests pass in the entries and the current time, so the age of a confirmation is exact.
 */
#include "app/commands/hub_status.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/command_router.hpp"
#include "app/commands/base_commands.hpp"
#include "app/updater/facility.hpp"
#include "app/updater/page_commands.hpp"
#include "app_test_support.hpp"
#include "core/config/hub_config.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "core/ws/server_status.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::app {
namespace {

using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using testing::FakeApp;
using testing::ReplyBox;
using namespace std::chrono_literals;

// A router over a fresh hub state whose configuration folder is private.
class Commands : public ::testing::Test {
 protected:
  // The order matters: the updater is built from the hub, and the router from a state whose three
  // parts are already set. Commands are bound last, as binding needs the router.
  Commands() {
    state_.hub = ws::create_hub_state(config::HubConfig{}, hub::HubStateOptions{clock_, nullptr});
    state_.updater = std::make_shared<UpdaterShared>(app_, state_.hub, "Quillory Corvane", clock_);
    state_.app = app_;
    router_ = std::make_unique<CommandRouter>(state_);
    bind_base_commands(*router_);
  }
  // Fails the test when no command has this name, then waits for the answer. A command's error
  // arrives as an object with an "error" key, and a command without a result answers null.
  nlohmann::json call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    ReplyBox box;
    EXPECT_TRUE(router_->route(name, std::move(args), box.reply())) << name;
    return box.wait_json();
  }
  // The answer's text as sent, for checks of key order.
  std::string call_text(std::string_view name) {
    ReplyBox box;
    EXPECT_TRUE(router_->route(name, nlohmann::json::object(), box.reply())) << name;
    auto answer = box.wait();
    // An error gives its text too, so a failing command shows up in the comparison instead of
    // breaking the test.
    return answer ? *answer : answer.error().text;
  }

  TempDir dir_;
  // Names a folder that does not exist yet. A save has to create it, and a test can block the save
  // by putting a file in its place.
  ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").c_str()};
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  ManagedState state_;
  std::unique_ptr<CommandRouter> router_;
};

TEST_F(Commands, OpenBindingSiteRefusesEmptyAndForeignAddresses) {
  struct Case {
    const char* url;
    std::string_view error;
  };
  for (const Case& c : {Case{"  ", kNoSiteAddress}, Case{"", kNoSiteAddress}, Case{"ftp://x.example/", kBadSiteAddress},
                        Case{"HTTPS://x.example/", kBadSiteAddress}, Case{"https:/x.example", kBadSiteAddress},
                        Case{"javascript:alert(1)", kBadSiteAddress}}) {
    EXPECT_EQ(call("cmd_open_binding_site", {{"url", c.url}}), (nlohmann::json{{"error", c.error}})) << c.url;
  }
}

// Puts a small script named xdg-open first on the PATH and reads back the arguments it was started
// with.
TEST_F(Commands, OpenBindingSiteHandsOneTrimmedArgumentToXdgOpen) {
  const auto bin = dir_.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto out = dir_.path() / "args.txt";
  // The script prints its argument count and then each argument in brackets. It writes to a .tmp
  // file and renames it at the end, so once args.txt exists its content is complete.
  corvane::testing::write_file(bin / "xdg-open",
                               "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > '" +
                                   out.string() + ".tmp'\nmv '" + out.string() + ".tmp' '" + out.string() + "'\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  // The system folders stay on the PATH because the script itself needs mv.
  ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());

  // Quotes, a semicolon, a space and $(id) would be split or run if the address went through a
  // shell. Arriving whole as one argument proves that it does not.
  const std::string url = "https://shop.example/a?x=1&y=\"2\";rm -rf z $(id)";
  EXPECT_EQ(call("cmd_open_binding_site", {{"url", " \t" + url + "  \n"}}), nlohmann::json(nullptr));
  // The command answers without waiting for the started program, so the test polls for the file,
  // for up to 1200 × 25 ms = 30 s.
  for (int i = 0; i < 1200 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(corvane::testing::read_file(out), "1\n[" + url + "]\n");
}

// The PATH holds one empty folder, so the program cannot be found. The failure must reach the page
// as an error that names xdg-open.
TEST_F(Commands, OpenBindingSiteWithoutXdgOpenReportsTheStartFailure) {
  const auto empty = dir_.path() / "empty";
  std::filesystem::create_directories(empty);
  ScopedEnv path("PATH", empty.c_str());
  const auto answer = call("cmd_open_binding_site", {{"url", "http://a.example"}});
  ASSERT_TRUE(answer.contains("error"));
  const std::string text = answer["error"].get<std::string>();
  EXPECT_TRUE(text.starts_with("打开网站失败：")) << text;
  EXPECT_NE(text.find("xdg-open"), std::string::npos) << text;
}

TEST_F(Commands, CompleteSetupLeavesTheFlagUnsetWhenTheSaveFails) {
  // The configuration folder would have to be created under a regular file.
  corvane::testing::write_file(dir_.path() / "appdata", "not a folder");
  // The flag is read before and after the failed save. If it were set in memory first, the second
  // read would answer true although nothing had been written.
  EXPECT_EQ(call("cmd_get_setup_done"), nlohmann::json(false));
  const auto answer = call("cmd_complete_setup");
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("创建配置目录失败")) << answer.dump();
  EXPECT_EQ(call("cmd_get_setup_done"), nlohmann::json(false));
}

TEST_F(Commands, CompleteSetupSavesTheFlag) {
  EXPECT_EQ(call("cmd_complete_setup"), nlohmann::json(nullptr));
  // The folder did not exist before the command, so finding the file also shows that the save
  // creates it.
  const auto text = corvane::testing::read_file(dir_.path() / "appdata" / "QuilloryHub" / "config.toml");
  EXPECT_NE(text.find("setup_done = true"), std::string::npos) << text;
}

TEST_F(Commands, WsStatusBeforeTheServiceBinds) {
  // Compared as text, because parsing would lose the key order. Absent values are sent as null,
  // not left out.
  EXPECT_EQ(call_text("cmd_get_ws_status"), R"({"state":"starting","port_owner":null,"port_takeover":null})");
}

// A process whose program file cannot be read is still reported with its pid, while name and path
// are null.
TEST_F(Commands, OwnerWithUnreadableExeIsUnknownWithItsPid) {
  state_.hub->server().set_port_owner(ws::PortOwner{std::nullopt, std::nullopt, 4242, ws::PortOwnerKind::kUnknown});
  EXPECT_EQ(
      call_text("cmd_get_ws_status"),
      R"({"state":"starting","port_owner":{"kind":"unknown","pid":4242,"name":null,"path":null},"port_takeover":null})");
  const auto status = call("cmd_get_ws_status");
  const auto info = call("cmd_get_hub_info");
  // Both commands must describe the port owner alike, since the page may read it from either.
  EXPECT_EQ(info["port_owner"], status["port_owner"]);
  EXPECT_EQ(info["ws_state"], "starting");
  EXPECT_TRUE(info["port_takeover"].is_null());
}

TEST_F(Commands, HubInfoReadsConfigurationRosterAndClock) {
  {
    // The inner block ends the write lock before the command reads the same configuration.
    auto config = state_.hub->config.write_blocking();
    config->hub.token_hash = "abc";
    config->printers.resize(2);
  }
  // With no roster entries, a token hash alone makes the hub paired and active, without an
  // organisation name or a confirmation time.
  EXPECT_EQ(call_text("cmd_get_hub_info"),
            std::string(R"({"version":")") + CORVANE_VERSION +
                R"(","paired":true,"settle":{"state":"active","orgName":null,"lastConfirmedMs":null},)"
                R"("printer_count":2,"ws_state":"starting","port_owner":null,"port_takeover":null})");
  auto info = call("cmd_get_hub_info");
  EXPECT_EQ(info["version"], CORVANE_VERSION);
  EXPECT_EQ(info["paired"], true);
  EXPECT_EQ(info["printer_count"], 2);

  ws::BindingEntry entry;
  entry.org_name = "Acme";
  entry.state = ws::BindingState::kActive;
  entry.cloud_state = "active";
  entry.device_token_hash = "d";
  // The entry is confirmed at the clock's current time, so the 301 s advance below makes it just
  // older than the 300 s limit and the state turns to stale.
  entry.last_confirmed_at = clock_->wall_now();
  // The lock is a temporary that lasts until the end of this statement, so the next command can
  // read the roster.
  state_.hub->roster().file().write_blocking()->entries.push_back(entry);
  clock_->advance(301s);
  info = call("cmd_get_hub_info");
  EXPECT_EQ(info["settle"]["state"], "stale");
  EXPECT_EQ(info["settle"]["lastConfirmedMs"],
            std::chrono::duration_cast<std::chrono::milliseconds>(entry.last_confirmed_at->time_since_epoch()).count());
}

// ---- the settle table ----

const WallTime kStatusNow{std::chrono::seconds(1'800'000'000)};

// Builds an entry that already has a device credential. The confirmation age counts back from
// kStatusNow; without one the entry has no confirmation time, and that alone does not make it
// stale.
ws::BindingEntry entry_of(const char* org, ws::BindingState state, std::optional<std::string> cloud,
                          std::optional<std::chrono::seconds> confirmed_ago = std::nullopt) {
  ws::BindingEntry e;
  e.org_name = org;
  e.state = state;
  e.cloud_state = std::move(cloud);
  e.device_token_hash = "hash";
  if (confirmed_ago) e.last_confirmed_at = kStatusNow - *confirmed_ago;
  return e;
}

// Several entries are reduced to one settle state: the entry of the best rank wins, and of equal
// ranks the first. Its organisation name and confirmation time are the ones reported.
TEST(Settle, Table) {
  using S = ws::BindingState;
  config::HubConfig no_token;
  config::HubConfig token;
  token.hub.token_hash = "t";
  config::HubConfig token_org = token;
  token_org.cloud.org_name = "CloudOrg";
  const auto stale = entry_of("B", S::kActive, "active", 301s);
  const std::int64_t stale_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(stale.last_confirmed_at->time_since_epoch()).count();

  struct Case {
    const char* name;
    std::vector<ws::BindingEntry> entries;
    // Points at one of the three configurations above, which live until the test ends.
    const config::HubConfig* config;
    bool paired;
    nlohmann::json settle;
  };
  // Two results are easy to miss. When all entries are revoking, the hub is unpaired even with a
  // token hash. An entry that is active locally but revoked in the cloud ranks below a suspended
  // one, so B is reported although A comes first.
  const std::vector<Case> cases = {
      {"none", {}, &no_token, false, {{"state", "unbound"}, {"orgName", nullptr}, {"lastConfirmedMs", nullptr}}},
      {"token", {}, &token, true, {{"state", "active"}, {"orgName", nullptr}, {"lastConfirmedMs", nullptr}}},
      {"token_org", {}, &token_org, true, {{"state", "active"}, {"orgName", "CloudOrg"}, {"lastConfirmedMs", nullptr}}},
      {"all_revoking",
       {entry_of("A", S::kRevoking, "active"), entry_of("B", S::kRevoking, std::nullopt)},
       &token,
       false,
       {{"state", "revoking"}, {"orgName", "A"}, {"lastConfirmedMs", nullptr}}},
      {"activating_then_stale",
       {entry_of("A", S::kPending, std::nullopt), stale},
       &no_token,
       true,
       {{"state", "stale"}, {"orgName", "B"}, {"lastConfirmedMs", stale_ms}}},
      {"two_active",
       {entry_of("A", S::kActive, std::nullopt), entry_of("B", S::kActive, std::nullopt)},
       &no_token,
       true,
       {{"state", "active"}, {"orgName", "A"}, {"lastConfirmedMs", nullptr}}},
      {"suspended_beats_diverged",
       {entry_of("A", S::kActive, "revoked"), entry_of("B", S::kActive, "suspended")},
       &no_token,
       true,
       {{"state", "suspended"}, {"orgName", "B"}, {"lastConfirmedMs", nullptr}}},
  };
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().c_str());
  const auto hub = ws::create_hub_state(config::HubConfig{});
  for (const auto& c : cases) {
    // Dumping and parsing again gives plain json, whose comparison ignores key order; the order is
    // checked by the command tests above.
    const auto info = nlohmann::json::parse(hub_info_json(*c.config, c.entries, kStatusNow, *hub).dump());
    EXPECT_EQ(info["settle"], c.settle) << c.name;
    EXPECT_EQ(info["paired"], c.paired) << c.name;
  }
}

// The limit is inclusive: a confirmation 300 s old is still active, and one second more makes it
// stale.
TEST(Settle, ConfirmationAgeBoundary) {
  config::HubConfig config;
  const auto fresh = entry_of("A", ws::BindingState::kActive, "active", 300s);
  const auto old = entry_of("A", ws::BindingState::kActive, "active", 301s);
  EXPECT_EQ(settle_json(std::vector{fresh}, config, kStatusNow)["state"], "active");
  EXPECT_EQ(settle_json(std::vector{old}, config, kStatusNow)["state"], "stale");
}

// The position in the list is the expected rank, from active at 0 to no state at 6. A new state
// must be placed here and in settle_rank together, since the lower rank wins in the table above.
TEST(Settle, RankOrder) {
  using B = ws::BindingSettleState;
  const std::vector<SettleState> by_rank = {B::kActive,     B::kStale,    B::kSuspended, B::kDiverged,
                                            B::kActivating, B::kRevoking, std::nullopt};
  for (std::size_t i = 0; i < by_rank.size(); ++i) EXPECT_EQ(settle_rank(by_rank[i]), static_cast<int>(i));
  EXPECT_EQ(settle_text(std::nullopt), "unbound");
}

// ---- commands of the routing layer ----

TEST_F(Commands, UpdateSettingsAnswerTheirKeys) {
  // A build without an update key runs no check, so automatic updates are off, and say why.
  UpdateFacilityConfig keyless{.endpoint = "https://downloads.example/latest.json", .channel = "stable"};
  // Replaces the whole facility configuration; the user's own settings stay as they are.
  state_.updater->set_update_facility_config_for_tests(std::make_shared<UpdateFacilityConfig>(keyless));
  EXPECT_EQ(call("cmd_get_update_settings"), (nlohmann::json{{"autoUpdate", false},
                                                             {"autoUpdateBlocked", "no_update_key"},
                                                             {"confirmBeforeInstall", false},
                                                             {"settingsV", 2}}));
  // Differs only in the key. With the settings untouched, autoUpdate now answers true, so the
  // false above came from the missing key and not from the user's choice.
  UpdateFacilityConfig keyed = keyless;
  keyed.public_key = "key";
  state_.updater->set_update_facility_config_for_tests(std::make_shared<UpdateFacilityConfig>(keyed));
  EXPECT_EQ(
      call("cmd_get_update_settings"),
      (nlohmann::json{
          {"autoUpdate", true}, {"autoUpdateBlocked", nullptr}, {"confirmBeforeInstall", false}, {"settingsV", 2}}));
  {
    // Once the user turns updates off, autoUpdate is false while autoUpdateBlocked stays null, as
    // a choice is not an obstacle. The version number is passed through as stored.
    auto settings = state_.updater->settings.write_blocking();
    settings->auto_update = false;
    settings->confirm_before_install = true;
    settings->settings_v = 3;
  }
  EXPECT_EQ(
      call("cmd_get_update_settings"),
      (nlohmann::json{
          {"autoUpdate", false}, {"autoUpdateBlocked", nullptr}, {"confirmBeforeInstall", true}, {"settingsV", 3}}));
}

// Asking for camera access must have no effect on the app, so the list of exit codes is still
// empty before the exit command adds its 0.
TEST_F(Commands, ExitCameraAccessAndReadyFlag) {
  EXPECT_EQ(call("cmd_request_camera_access"), nlohmann::json(nullptr));
  EXPECT_TRUE(app_->exit_codes().empty());
  EXPECT_EQ(call("cmd_exit_app"), nlohmann::json(nullptr));
  EXPECT_EQ(app_->exit_codes(), std::vector<int>{0});

  // This is the flag that a health tick waits for before it probes a new version.
  EXPECT_FALSE(state_.updater->app_ready.load());
  EXPECT_EQ(call("cmd_mark_app_ready"), nlohmann::json(nullptr));
  EXPECT_TRUE(state_.updater->app_ready.load());
}

// On Linux the command answers with an error whose text tells the user what to do instead.
TEST_F(Commands, CameraPrivacySettingsGiveTheLinuxRemedy) {
  const auto answer = call("cmd_open_camera_privacy_settings");
  EXPECT_EQ(answer["error"], std::string("打开系统设置失败：") + std::string(kCameraPrivacyRemedy));
}

TEST_F(Commands, LogPathNamesHubLog) {
  // HOME is set after the hub state was built, so the path must be worked out when the command
  // runs. It lies under HOME and not in the configuration folder.
  ScopedEnv home("HOME", dir_.path().c_str());
  EXPECT_EQ(call("cmd_get_log_path"), (dir_.path() / ".quillory-hub" / "hub.log").string());
}

}  // namespace
}  // namespace corvane::app
