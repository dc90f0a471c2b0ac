// The pairing-code, browser-grant and window commands through the router: what config.toml and the
// standalone stamp hold afterwards, the regenerated code against the real local API's code pairing,
// and operator answers reaching a real waiting `hub.pair_browser` request.
#include "app/commands/pairing_commands.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_router.hpp"
#include "app_test_support.hpp"
#include "core/base/instant.hpp"
#include "core/base/toml_codec.hpp"
#include "core/config/config_store.hpp"
#include "core/env/brand.hpp"
#include "core/standalone/files/pairing_stamp.hpp"
#include "core/ws/actions/pair_actions.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "core/ws/local_confirm.hpp"
#include "core/ws/tokens.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/ws/ws_server_peers.hpp"

namespace corvane::app {
namespace {

using corvane::testing::eventually;
using corvane::testing::LogCapture;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::ServerRun;
using corvane::testing::TempDir;
using corvane::testing::TestClient;
using corvane::testing::write_file;
using nlohmann::json;
using ::testing::ElementsAre;
using testing::FakeApp;
using ::testing::HasSubstr;
using testing::ReplyBox;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The same origin serves for the page's connection and for the stored binding, and a browser grant
// is resolved by this origin.
constexpr const char* kShop = "https://shop.example";
// Both regeneration commands report a failed stamp with this prefix, followed by the cause.
constexpr std::string_view kRestoredPrefix = "配对码已生成但独立模式缓存同步失败，已恢复旧码：";

WallTime pairing_time(std::string_view text) { return parse_rfc3339(text).value(); }

// The four values that a code change replaces together. The defaulted comparison covers all of
// them, so a rollback that restores only the code itself still fails a test.
struct Fields {
  std::string code;
  std::optional<std::string> prev;
  std::optional<WallTime> prev_expires_at;
  std::optional<WallTime> rotated_at;
  bool operator==(const Fields&) const = default;
};
Fields fields_of(const config::HubSection& hub) {
  return {hub.pairing_code, hub.pairing_code_prev, hub.pairing_code_prev_expires_at, hub.pairing_code_rotated_at};
}

// Tests call start() first and serve() only if they need the network, because the server is built
// on the hub that start() creates. Time comes from clock_, so expiry and age move only when a test
// advances it.
class PairingCommands : public ::testing::Test {
 protected:
  // The clock starts at 10:00 and the previous code runs until 12:00, so at the start of a test
  // that code has not yet expired. Tests can therefore tell a deliberate clearing from a natural
  // expiry.
  static config::HubConfig base_config() {
    config::HubConfig config;
    config.hub.token_salt = "00112233445566778899aabbccddeeff";
    config.hub.hub_id = "11111111-2222-4333-8444-555555555555";
    config.hub.pairing_code = "234567";
    config.hub.pairing_code_prev = "876543";
    config.hub.pairing_code_prev_expires_at = pairing_time("2025-06-01T12:00:00Z");
    config.hub.pairing_code_rotated_at = pairing_time("2025-05-31T12:00:00Z");
    return config;
  }

  // Saves `config` as config.toml, then builds the state and the router from it.
  void start(config::HubConfig config = base_config()) {
    // Saving comes first because the config is moved into the hub on the next line; it also makes
    // disk and memory agree at the start. A failed assertion here leaves only start(), not the
    // calling test.
    ASSERT_TRUE(config::save_config(config, nullptr));
    state_.hub = ws::create_hub_state(std::move(config), hub::HubStateOptions{clock_, nullptr});
    state_.app = app_;
    router_ = std::make_unique<CommandRouter>(state_);
    bind_pairing_commands(*router_);
  }
  // The local API's pairing actions on a loopback port.
  void serve() {
    // The actions are registered before the server starts taking requests. Port 0 lets the system
    // pick a free port, which is read back for the clients.
    ASSERT_TRUE(ws::register_pairing_actions(*state_.hub));
    server_ = std::make_unique<ServerRun>(state_.hub, ws::WsServerOptions{.port = 0});
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }

  // Sends one command through the router and waits for its reply. The route check fails the test
  // if no handler is bound under the name; a command's own failure comes back as an object with
  // "error".
  json call(std::string_view name, json args = json::object()) {
    ReplyBox box;
    EXPECT_TRUE(router_->route(name, std::move(args), box.reply())) << name;
    return box.wait_json();
  }

  std::filesystem::path folder() const { return dir_.path() / "QuilloryHub"; }
  std::filesystem::path config_file() const { return folder() / "config.toml"; }
  std::filesystem::path stamp_file() const { return folder() / "standalone" / "standalone-pairing.json"; }

  // Parses the file afresh on each call, so it shows what reached the disk, whereas live_fields()
  // shows the hub's memory. An unreadable file records a failure and yields a default config,
  // which lets the test run on.
  config::HubConfig saved() const {
    auto read = codec::read_toml<config::HubConfig>(read_file(config_file()), nullptr);
    EXPECT_TRUE(read) << (read ? "" : read.error().text);
    return read ? *read : config::HubConfig{};
  }
  Fields live_fields() { return fields_of(state_.hub->config.read_blocking()->hub); }
  std::optional<standalone::PairingState> stamp() {
    return standalone::read_standalone_pairing(folder() / "standalone");
  }

  // One request and one reply at a time on a connection, so the fixed id "r" is enough. An empty
  // read becomes a null JSON value, which then fails the caller's checks on "ok".
  json send(TestClient& c, std::string_view action, json params, std::optional<std::string> token = std::nullopt) {
    json request = {{"id", "r"}, {"action", action}, {"params", std::move(params)}};
    if (token) request["token"] = *token;
    c.send(request.dump());
    const std::string text = c.read();
    return text.empty() ? json() : json::parse(text);
  }

  // Declaration order matters: appdata_ needs the path of dir_, and members are destroyed in
  // reverse, so the router and the server go before the state and the temporary folder they work
  // with.
  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  std::uint16_t port_ = 0;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(pairing_time("2025-06-01T10:00:00Z"));
  LogCapture log_{"debug"};
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  ManagedState state_;
  std::unique_ptr<ServerRun> server_;
  std::unique_ptr<CommandRouter> router_;
};

// Six digits, the first from 2 to 9. The guess "000000" used below can therefore never be a real
// code.
bool is_code(const json& value) {
  return value.is_string() && std::regex_match(value.get<std::string>(), std::regex("[2-9][0-9]{5}"));
}

// No pairing code and no 64-digit hex value in any message of the hub log.
void expect_no_secret_logged(const LogCapture& log, std::initializer_list<std::string> codes) {
  const std::string messages = log.messages();
  // The search also finds such a run inside a longer message. A granted token is 64 characters
  // long, so this check would catch a hexadecimal token as well as a hash.
  EXPECT_FALSE(std::regex_search(messages, std::regex("[0-9a-fA-F]{64}"))) << messages;
  for (const std::string& code : codes) EXPECT_THAT(messages, ::testing::Not(HasSubstr(code))) << code;
}

// ---- the pairing code ----

TEST_F(PairingCommands, AnEmptyCodeIsMadeOnceSavedAndThenKept) {
  config::HubConfig config = base_config();
  // Only the code is emptied; the old rotation time stays, so the later check on that time proves
  // it was set anew.
  config.hub.pairing_code.clear();
  start(config);
  const json first = call("cmd_get_pairing_code");
  ASSERT_TRUE(is_code(first)) << first;
  EXPECT_EQ(saved().hub.pairing_code, first.get<std::string>());
  EXPECT_EQ(saved().hub.pairing_code_rotated_at, clock_->wall_now());
  // After an hour the same code must come back and the rotation time must still read 10:00, which
  // shows that the second call generated nothing.
  clock_->advance(1h);
  EXPECT_EQ(call("cmd_get_pairing_code"), first);
  EXPECT_EQ(saved().hub.pairing_code_rotated_at, pairing_time("2025-06-01T10:00:00Z"));
  const auto info = log_.messages("INFO");
  EXPECT_EQ(std::count(info.begin(), info.end(), "配对码为空，已自动生成新配对码"), 1);
  // One debug line for each of the two reads; the fixture captures at debug level so that these
  // are seen.
  EXPECT_THAT(log_.messages("DEBUG"), ElementsAre("前端读取配对码", "前端读取配对码"));
  expect_no_secret_logged(log_, {first.get<std::string>()});
}

TEST_F(PairingCommands, ARegeneratedCodeEndsTheOldOneAtOnceForTheLocalApi) {
  start();
  serve();
  const std::string old_code = call("cmd_get_pairing_code").get<std::string>();
  // The step makes the new rotation time, 10:00:10, distinct from the start of the test.
  clock_->advance(10s);
  const json fresh = call("cmd_regenerate_pairing_code");
  ASSERT_TRUE(is_code(fresh)) << fresh;
  const std::string new_code = fresh.get<std::string>();
  ASSERT_NE(new_code, old_code);

  // The replaced code is not kept as the previous one, and the earlier previous code is cleared
  // too, although it had two hours left. No old code survives a regeneration.
  const Fields expected{new_code, std::nullopt, std::nullopt, pairing_time("2025-06-01T10:00:10Z")};
  EXPECT_EQ(live_fields(), expected);
  EXPECT_EQ(fields_of(saved().hub), expected);
  EXPECT_FALSE(std::filesystem::exists(stamp_file()));  // the standalone mode is off
  EXPECT_EQ(call("cmd_get_pairing_code"), fresh);

  // A connection with the shop's origin, as a web page would open it. The old code must fail here
  // and the new one must yield a proof, so the server reads the changed config without a restart.
  TestClient page(port_, std::string(kShop));
  const json refused = send(page, "hub.pair_begin", {{"code", old_code}});
  EXPECT_EQ(refused["ok"], false) << refused;
  EXPECT_EQ(refused["error"]["message"], "配对码不正确，请查看托盘图标上的配对码") << refused;
  const json accepted = send(page, "hub.pair_begin", {{"code", new_code}});
  ASSERT_EQ(accepted["ok"], true) << accepted;
  EXPECT_TRUE(accepted["data"]["proof"].is_string());

  EXPECT_TRUE(log_.contains("用户点了重新生成配对码（换码与连接解耦，已连接网站不受影响）"));
  // "876543" is the previous code from the base config, which must stay out of the log as well.
  expect_no_secret_logged(log_, {old_code, new_code, "876543"});
}

// Codes guessed from every side lock pairing for everyone; the user's new code in the window ends
// every lock at once (the locked reply says so), whichever of the two commands made it.
TEST_F(PairingCommands, ANewCodeInTheWindowEndsEveryPairingLockAtOnce) {
  config::HubConfig config = base_config();
  // Without this the second command in the loop would be refused, since it works only in
  // standalone mode.
  config.standalone.enabled = true;
  start(config);
  serve();
  const std::string domain(*env::brand_web_domain("tavrin"));
  // Three kinds of caller: an unrelated site, a subdomain of a known brand, and a client that
  // sends no origin.
  TestClient evil(port_, std::string("https://evil.example"));
  TestClient brand(port_, "https://wms." + domain);
  TestClient local(port_);
  // The second pass reuses the same three clients, so it also shows that pairing can lock again
  // after the first unlock.
  for (const std::string command : {"cmd_regenerate_pairing_code", "cmd_regenerate_standalone_pairing_code"}) {
    SCOPED_TRACE(command);
    // Five rounds with three guesses each make 15 wrong codes. The hosts m0 to m4 each guess once
    // per pass, so failures come from many origins and not just from two. Every guess must still
    // be answered as a wrong code, which means the lock takes hold only after them.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(send(evil, "hub.pair_begin", {{"code", "000000"}})["error"]["code"], "INVALID_CODE");
      EXPECT_EQ(send(brand, "hub.pair_begin", {{"code", "000000"}})["error"]["code"], "INVALID_CODE");
      TestClient made_up(port_, fmt::format("https://m{}.{}", i, domain));
      EXPECT_EQ(send(made_up, "hub.pair_begin", {{"code", "000000"}})["error"]["code"], "INVALID_CODE");
    }
    // The correct code is used from here on, so a refusal can only come from the lock.
    const std::string code = call("cmd_get_pairing_code").get<std::string>();
    for (TestClient* client : {&evil, &brand}) {
      const json locked = send(*client, "hub.pair_begin", {{"code", code}});
      EXPECT_THAT(locked["error"]["message"].get<std::string>(), HasSubstr("在 Hub 窗口重新生成配对码可立即解锁"));
    }
    // The client without an origin uses the direct "hub.pair" action, which must be blocked too.
    EXPECT_EQ(send(local, "hub.pair", {{"code", code}})["ok"], false);

    // The clock is never advanced in this test, so the locks cannot have run out; only the new
    // code can have ended them.
    const json fresh = call(command);
    ASSERT_TRUE(is_code(fresh)) << fresh;
    for (TestClient* client : {&evil, &brand}) {
      const json accepted = send(*client, "hub.pair_begin", {{"code", fresh}});
      EXPECT_EQ(accepted["ok"], true) << accepted;
    }
    const json paired = send(local, "hub.pair", {{"code", fresh}});
    EXPECT_EQ(paired["ok"], true) << paired;
  }
}

TEST_F(PairingCommands, BothRegenerationsRestampTheStandaloneFileWithTheirOwnLogLine) {
  config::HubConfig config = base_config();
  config.standalone.enabled = true;
  start(config);
  struct Case {
    std::string command;
    std::string line;
  };
  const Case cases[] = {
      {"cmd_regenerate_pairing_code", "独立模式配对码缓存已随换码同步重盖（由同一码值派生）"},
      {"cmd_regenerate_standalone_pairing_code", "独立模式配对码已重新生成（码值收敛：config 单源＋缓存派生）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Each pass gets its own second, so the issue time proves that this command wrote the stamp
    // and that it is not left over from the pass before.
    clock_->advance(1s);
    const json code = call(c.command);
    ASSERT_TRUE(is_code(code)) << code;
    const auto stamped = stamp();
    ASSERT_TRUE(stamped);
    // The stamp holds a digest of the code, so the test derives the expected value from the code
    // that was returned.
    EXPECT_EQ(stamped->pairing_code_hash, standalone::pairing_code_digest(code.get<std::string>()));
    EXPECT_EQ(stamped->issued_at, clock_->wall_now());
    EXPECT_EQ(saved().hub.pairing_code, code.get<std::string>());
    EXPECT_EQ(saved().hub.pairing_code_prev, std::nullopt);
    EXPECT_TRUE(log_.contains(c.line));
  }
  // Only the plain command announces the user's request.
  std::size_t announced = 0;
  for (const auto& m : log_.messages("INFO")) announced += m.starts_with("用户点了重新生成配对码");
  EXPECT_EQ(announced, 1u);
}

TEST_F(PairingCommands, AFailedStampRestoresTheOldFourFieldsInMemoryAndOnDisk) {
  for (const std::string command : {"cmd_regenerate_pairing_code", "cmd_regenerate_standalone_pairing_code"}) {
    SCOPED_TRACE(command);
    TempDir home;
    // This inner override hides the fixture's folder for one pass, giving each command a fresh
    // home. folder() and saved() still point at the fixture's directory, which is why the paths
    // below are built from home.
    ScopedEnv appdata("APPDATA", home.path().c_str());
    config::HubConfig config = base_config();
    config.standalone.enabled = true;
    start(config);
    const Fields before = live_fields();
    // A plain file where the standalone folder goes.
    write_file(home.path() / "QuilloryHub" / "standalone", "not a folder");
    const json reply = call(command);
    ASSERT_TRUE(reply.contains("error")) << reply;
    EXPECT_THAT(reply["error"].get<std::string>(), StartsWith(std::string(kRestoredPrefix)));
    // The reply must carry a cause after the fixed prefix.
    EXPECT_GT(reply["error"].get<std::string>().size(), kRestoredPrefix.size());
    EXPECT_EQ(live_fields(), before);
    // Memory and disk are checked separately, because a rollback of only one would bring the new
    // code back, or lose the old one, at the next start.
    auto disk = codec::read_toml<config::HubConfig>(read_file(home.path() / "QuilloryHub" / "config.toml"), nullptr);
    ASSERT_TRUE(disk);
    EXPECT_EQ(fields_of(disk->hub), before);
  }
}

TEST_F(PairingCommands, TheStandaloneRegenerationIsRefusedWhileTheModeIsOff) {
  start();
  // Comparing the bytes shows that the refused command left the whole file as it was, not just the
  // pairing fields.
  const std::string bytes = read_file(config_file());
  const Fields before = live_fields();
  EXPECT_EQ(call("cmd_regenerate_standalone_pairing_code"), json({{"error", "独立模式未启用"}}));
  EXPECT_EQ(read_file(config_file()), bytes);
  EXPECT_EQ(live_fields(), before);
  EXPECT_FALSE(std::filesystem::exists(folder() / "standalone"));
  // Reading while the mode is off answers null where regenerating answers an error, and it must
  // not create the folder either.
  EXPECT_EQ(call("cmd_get_standalone_pairing_code"), json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(folder() / "standalone"));
}

TEST_F(PairingCommands, TheStandaloneCodeRestampsOnlyWhenStaleOrOfAnotherCode) {
  config::HubConfig config = base_config();
  config.standalone.enabled = true;
  start(config);
  // No stamp exists yet, so this first read writes one, dated 10:00:00.
  EXPECT_EQ(call("cmd_get_standalone_pairing_code"), "234567");
  const auto first = stamp();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->issued_at, pairing_time("2025-06-01T10:00:00Z"));

  clock_->advance(599s);
  EXPECT_EQ(call("cmd_get_standalone_pairing_code"), "234567");
  EXPECT_EQ(stamp(), first);  // written once within 600 s

  // The age is now exactly 600 s, and the stamp is renewed with the time 10:10:00. The limit
  // itself thus counts as stale, while 599 s does not.
  clock_->advance(1s);
  EXPECT_EQ(call("cmd_get_standalone_pairing_code"), "234567");
  EXPECT_EQ(stamp()->issued_at, pairing_time("2025-06-01T10:10:00Z"));

  // A stamp of another code is replaced at once.
  state_.hub->config.write_blocking()->hub.pairing_code = "345678";
  // The stamp is just one second old here, so age cannot be the reason for the rewrite.
  clock_->advance(1s);
  EXPECT_EQ(call("cmd_get_standalone_pairing_code"), "345678");
  EXPECT_EQ(stamp()->pairing_code_hash, standalone::pairing_code_digest("345678"));

  // No code: null, and nothing written.
  state_.hub->config.write_blocking()->hub.pairing_code.clear();
  // Removing the old stamp means that a file found afterwards could only come from the next call.
  std::filesystem::remove(stamp_file());
  EXPECT_EQ(call("cmd_get_standalone_pairing_code"), json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(stamp_file()));
}

// ---- browser grants ----

TEST_F(PairingCommands, APendingGrantCountsDownAndVanishesAtSixtySeconds) {
  start();
  EXPECT_EQ(call("cmd_get_pending_browser_grant"), json(nullptr));
  // The request is placed directly in the hub, so this test needs no server and no page.
  ASSERT_EQ(ws::begin_local_confirm(*state_.hub, kShop, "org-1", "Org One").verdict,
            ws::LocalConfirmVerdict::kAccepted);
  struct Case {
    std::chrono::milliseconds age;
    json expires;
  };
  // Remaining time is rounded down but never shown below 1 while the request lives. After 400 ms,
  // 59.6 s remain and show as 59; after 59.5 s, half a second remains and shows as 1. At exactly
  // 60 s the request is gone.
  const Case cases[] = {{0ms, 60}, {400ms, 59}, {59500ms, 1}, {59999ms, 1}, {60000ms, nullptr}, {61000ms, nullptr}};
  std::chrono::milliseconds now{0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age.count());
    // Ages are measured from the start of the request, so the clock moves by the difference: from
    // 400 ms to 59500 ms it advances 59100 ms.
    clock_->advance(c.age - now);
    now = c.age;
    const json view = call("cmd_get_pending_browser_grant");
    if (c.expires.is_null()) {
      EXPECT_EQ(view, json(nullptr));
    } else {
      EXPECT_EQ(
          view,
          json({{"origin", kShop}, {"org_id", "org-1"}, {"org_name", "Org One"}, {"expires_in_secs", c.expires}}));
    }
  }
}

// Adds what a browser grant needs: an active binding for the shop, and a page connected from that
// origin which holds the matching token.
class GrantCommands : public PairingCommands {
 protected:
  void SetUp() override {
    start();
    ws::BindingEntry entry;
    entry.local_key = "k-row-1";
    entry.hub_row_id = "row-1";
    entry.origin = std::string(kShop);
    entry.brand = "quillory";
    entry.org_id = "org-1";
    entry.org_name = "Org One";
    // The hash uses the salt of the running config, so that the server can match the plain token
    // the page sends. With another salt the request would not be recognised.
    entry.local_token_hash = ws::hash_token(base_config().hub.token_salt, token_);
    entry.device_token_hash = std::string(64, 'd');
    entry.state = ws::BindingState::kActive;
    entry.bound_at = pairing_time("2025-01-01T00:00:00Z");
    state_.hub->roster().file().write_blocking()->entries.push_back(std::move(entry));
    serve();
    page_ = std::make_unique<TestClient>(port_, std::string(kShop));
  }
  // Sends the request without reading, because the reply comes only after the operator decides.
  // Polling until the grant is visible keeps the test from resolving it before the server has
  // registered it.
  void ask() {
    json request = {
        {"id", "g"}, {"action", "hub.pair_browser"}, {"params", {{"via", "local_confirm"}}}, {"token", token_}};
    page_->send(request.dump());
    ASSERT_TRUE(eventually([&] { return !call("cmd_get_pending_browser_grant").is_null(); }));
  }
  // Reads the reply held back since ask(), so it must follow a resolve command. An empty read
  // gives a null value.
  json answer() {
    const std::string text = page_->read();
    return text.empty() ? json() : json::parse(text);
  }

  std::string token_ = ws::generate_local_token();
  std::unique_ptr<TestClient> page_;
};

TEST_F(GrantCommands, TheOperatorsAllowGivesTheWaitingPageItsToken) {
  ask();
  // Exactly 60, however long the polling took, because the test clock has not moved.
  EXPECT_EQ(call("cmd_get_pending_browser_grant")["expires_in_secs"], 60);
  EXPECT_EQ(call("cmd_resolve_browser_grant", {{"origin", kShop}, {"allow", true}}), json(nullptr));
  const json reply = answer();
  ASSERT_EQ(reply["ok"], true) << reply;
  const std::string granted = reply["data"]["token"].get<std::string>();
  EXPECT_EQ(granted.size(), 64u);
  EXPECT_EQ(call("cmd_get_pending_browser_grant"), json(nullptr));
  // The first answer used up the request, so a second one finds nothing and cannot grant another
  // token.
  EXPECT_EQ(call("cmd_resolve_browser_grant", {{"origin", kShop}, {"allow", true}}),
            json({{"error", "没有待确认的请求（可能已超时或已处理）"}}));
  EXPECT_TRUE(log_.contains("本地确认决议：origin=https://shop.example allow=true（补授本地直授 B2）"));
  expect_no_secret_logged(log_, {"234567"});
}

TEST_F(GrantCommands, TheOperatorsDenyRefusesTheWaitingPage) {
  ask();
  // Another origin has nothing waiting.
  EXPECT_EQ(call("cmd_resolve_browser_grant", {{"origin", "https://other.example"}, {"allow", true}}),
            json({{"error", "没有待确认的请求（可能已超时或已处理）"}}));
  // This succeeds only if the answer for the other origin left the shop's request waiting.
  EXPECT_EQ(call("cmd_resolve_browser_grant", {{"origin", kShop}, {"allow", false}}), json(nullptr));
  const json reply = answer();
  EXPECT_EQ(reply["ok"], false) << reply;
  EXPECT_EQ(reply["error"]["code"], "GRANT_DENIED") << reply;
  EXPECT_FALSE(reply.contains("data"));
  EXPECT_EQ(call("cmd_resolve_browser_grant", {{"origin", kShop}, {"allow", false}}),
            json({{"error", "没有待确认的请求（可能已超时或已处理）"}}));
  EXPECT_TRUE(log_.contains("本地确认决议：origin=https://shop.example allow=false（补授本地直授 B2）"));
}

// ---- the window ----

TEST_F(PairingCommands, ShowMainWindowRunsEveryStepAndNeverFails) {
  start();
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing);
    // The recorded steps would otherwise add up over the two passes.
    app_->main_window->ops.clear();
    app_->main_window->fail_ops = failing;
    EXPECT_EQ(call("cmd_show_main_window"), json(nullptr));
    // The order is part of the check, and with failing steps the later ones must still run.
    EXPECT_THAT(app_->main_window->ops, ElementsAre("unminimize", "show", "focus"));
  }
}

}  // namespace
}  // namespace corvane::app
