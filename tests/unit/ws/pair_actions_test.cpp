// The pairing actions over a real loopback connection to the local API server: the legacy token
// of hub.pair, presence credentials of hub.pair_begin, and browser grants of hub.pair_browser by
// proof or by the operator's answer, with their slots, audits and files.
#include "core/ws/actions/pair_actions.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/config/config_store.hpp"
#include "core/env/brand.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/actions/pair_complete.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/dispatcher.hpp"
#include "core/ws/hub_parts.hpp"
#include "core/ws/local_confirm.hpp"
#include "core/ws/pairing.hpp"
#include "core/ws/pairing_state.hpp"
#include "core/ws/tokens.hpp"
#include "core/ws/ws_server.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/ws/ws_server_peers.hpp"

using namespace corvane;
using namespace corvane::ws;
using namespace std::chrono_literals;
using corvane::testing::eventually;
using corvane::testing::LogCapture;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::ServerRun;
using corvane::testing::TempDir;
using corvane::testing::TestClient;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

constexpr std::string_view kShop = "https://shop.example";
// Only the start of the locked reply is fixed, since the wait in it changes; judged_in_burst()
// matches this prefix where the exact wait does not matter.
constexpr std::string_view kLockedStart = "配对尝试过于频繁，已锁定，";
// A wrong code and a lock both answer INVALID_CODE, so the message is the one way for these tests
// to tell a judged code from one refused unjudged.
constexpr std::string_view kWrongCode = "配对码不正确，请查看托盘图标上的配对码";

WallTime pair_at(std::string_view text) { return parse_rfc3339(text).value(); }

// A page of one of the maker's brand domains (any sub-domain counts).
std::string brand_page(std::string_view label = "wms") {
  return fmt::format("https://{}.{}", label, *env::brand_web_domain("tavrin"));
}

// The locked reply, with the wait it names ("5 分钟", "40 秒").
std::string locked_text(std::string_view wait) {
  return fmt::format("配对尝试过于频繁，已锁定，{}后可再试；在 Hub 窗口重新生成配对码可立即解锁", wait);
}

// Accepts exactly 64 lowercase hex digits, the form shared by tokens and presence proofs. The type
// check comes first because get<std::string>() throws on a value that is not a string.
bool is_token_text(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const std::string text = value.get<std::string>();
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Base of the connection tests. SetUp() creates a config in a temporary folder, a test then edits
// config_ and roster_ and saves them, and start() loads the hub from those files and serves it.
// Edits saved after start() are not what the hub loaded, so the order is prepare, save, start,
// connect. Replies are checked over the socket, and lasting effects by reading the files again or
// by asking state_ directly.
class PairActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = config::load_config(nullptr, *clock_);  // first run: salt and pairing code
    ASSERT_TRUE(loaded) << loaded.error().text;
    config_ = std::move(*loaded);
    // Kept apart from config_ because tests hash tokens with this salt and send this code. start()
    // reads the same file again, so the hub works with the same two values.
    salt_ = config_.hub.token_salt;
    code_ = config_.hub.pairing_code;
    ASSERT_EQ(code_.size(), 6u);
  }

  std::filesystem::path folder() const { return dir_.path() / "QuilloryHub"; }
  std::filesystem::path config_file() const { return folder() / "config.toml"; }
  std::filesystem::path roster_file() const { return folder() / "bindings.toml"; }

  void save_config_file() { ASSERT_TRUE(config::save_config(config_, nullptr)); }
  // The folder is set on each save, so roster_ can be filled without one and still lands next to
  // the config in the temporary folder.
  void save_roster() {
    roster_.folder = folder();
    ASSERT_TRUE(save_bindings_file(roster_));
  }
  // Reads the file anew each time, so a test sees what was really saved and not the hub's copy in
  // memory.
  BindingsFile load_roster() { return load_bindings_file(folder()).value(); }
  // The result refers into `file`, so the loaded roster has to stay alive, and must not be
  // reassigned, while the entry is in use.
  const BindingEntry& roster_entry(const BindingsFile& file, std::string_view row) {
    const BindingEntry* entry = find_binding_by_row_id(file, row);
    EXPECT_NE(entry, nullptr) << row;
    return *entry;
  }

  // An active binding of the origin whose local token is `token`.
  BindingEntry& add_binding(std::string origin, std::string org_id, std::string row, const std::string& token) {
    BindingEntry entry;
    entry.local_key = "k-" + row;
    entry.hub_row_id = row;
    entry.origin = std::move(origin);
    entry.brand = "tavrin";
    entry.org_id = std::move(org_id);
    entry.org_name = "Name of " + entry.org_id;
    // Only the salted hash is stored. It has to be made with the salt of the saved config, or the
    // hub would not recognise the token.
    entry.local_token_hash = hash_token(salt_, token);
    // A device token hash has to be present, because choose_grant_binding() passes over entries
    // without one; its content plays no part in these tests.
    entry.device_token_hash = std::string(64, 'd');
    entry.state = BindingState::kActive;
    entry.bound_at = pair_at("2025-01-01T00:00:00Z");
    roster_.entries.push_back(std::move(entry));
    // The reference points into a vector, so the next add_binding() may invalidate it. Finish
    // changing one entry before adding another.
    return roster_.entries.back();
  }

  // Loads the hub state from the files, registers the pairing actions and serves them.
  void start(WsServerOptions options = {}) {
    auto loaded = config::load_config(nullptr, *clock_);
    ASSERT_TRUE(loaded) << loaded.error().text;
    state_ = create_hub_state(std::move(*loaded), hub::HubStateOptions{clock_, nullptr});
    ASSERT_TRUE(register_pairing_actions(*state_));
    // Port 0 lets the system pick a free port, whatever the caller's options say, so tests running
    // side by side do not collide. The real number is read back from the server below.
    options.port = 0;
    server_ = std::make_unique<ServerRun>(state_, std::move(options));
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }

  // Without an origin the connection stands for a local program and not a web page, a difference
  // that several pairing actions act on.
  std::unique_ptr<TestClient> client(std::optional<std::string_view> origin = std::nullopt) {
    return std::make_unique<TestClient>(port_, origin ? std::optional<std::string>(*origin) : std::nullopt);
  }

  // Sends one request and takes the next message as its reply. Every request has the same id, so
  // replies are matched by order and a connection should have just one request open at a time.
  nlohmann::json call(TestClient& c, std::string_view action, nlohmann::json params,
                      std::optional<std::string> token = std::nullopt) {
    send(c, action, std::move(params), std::move(token));
    return next(c);
  }
  // Separate from call() for tests that must act between the request and its reply, such as bursts
  // and grants waiting for the operator.
  void send(TestClient& c, std::string_view action, nlohmann::json params,
            std::optional<std::string> token = std::nullopt) {
    nlohmann::json request = {{"id", "r"}, {"action", action}, {"params", std::move(params)}};
    if (token) request["token"] = *token;
    c.send(request.dump());
  }
  nlohmann::json next(TestClient& c) {
    const std::string text = c.read();
    EXPECT_FALSE(text.empty()) << "no reply";
    // Parsing with exceptions off turns a broken reply into a discarded value, so the checks of
    // the calling test fail instead of an exception ending it.
    return nlohmann::json::parse(text, nullptr, false);
  }

  // Runs the hub's token check for an ordinary action on the test's own runtime, without a
  // connection, and tells which kind of token let the request in.
  AccessVia access(const std::string& token, std::optional<std::string> origin = std::nullopt) {
    return runtime_.block_on(authenticate_request(*state_, "printer.list", token, origin)).via;
  }
  // A brand page's own count; for any other key, the count of the budget it shares.
  std::uint32_t failures(std::string_view key) {
    const auto tables = state_->pairing().pair_attempts.snapshot();
    // Keys outside the brand domains have no count of their own here: failures("local") and
    // failures(kShop) read the same number.
    if (!is_brand_pair_key(key)) return tables.outside.fail_count;
    const auto it = tables.per_key.find(key);
    return it == tables.per_key.end() ? 0 : it->second.fail_count;
  }
  // Adds up both shared budgets, so zero means that no attempt was counted for any kind of origin.
  std::uint32_t budget_counts() {
    const auto tables = state_->pairing().pair_attempts.snapshot();
    return tables.outside.fail_count + tables.brand.fail_count;
  }
  // Sends one code from each client at once; how many were judged (the rest must be locked out).
  int judged_in_burst(std::vector<std::unique_ptr<TestClient>>& clients, const std::string& code) {
    // All requests go out before the first reply is read. Reading in this loop would handle the
    // codes one after another and the burst would no longer test overlapping requests.
    for (auto& c : clients) send(*c, "hub.pair_begin", {{"code", code}});
    int judged = 0;
    for (auto& c : clients) {
      const nlohmann::json reply = next(*c);
      const std::string message = reply["error"]["message"].get<std::string>();
      EXPECT_TRUE(message == kWrongCode || message.starts_with(kLockedStart)) << message;
      judged += message == kWrongCode ? 1 : 0;
    }
    return judged;
  }
  // A proof can be used once, so tests fetch a new one for each grant. This also spends a request
  // on the page's connection, so no other reply may be outstanding on it.
  std::string proof_for(TestClient& c) {
    const nlohmann::json reply = call(c, "hub.pair_begin", {{"code", code_}});
    EXPECT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    return reply["data"]["proof"].get<std::string>();
  }

  static void expect_error(const nlohmann::json& reply, std::string_view code, std::string_view message) {
    // The default of true makes a reply without an "ok" field fail as well, and the next check
    // ensures that an error carries no data beside it.
    EXPECT_FALSE(reply.value("ok", true)) << reply.dump();
    EXPECT_FALSE(reply.contains("data")) << reply.dump();
    EXPECT_EQ(reply["error"].value("code", ""), std::string(code)) << reply.dump();
    EXPECT_EQ(reply["error"].value("message", ""), std::string(message)) << reply.dump();
  }

  // Order matters from here on: appdata_ is built from dir_, so dir_ must be declared first.
  // Members are destroyed in reverse, so server_ goes before the test lets go of state_.
  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  std::uint16_t port_ = 0;
  // The hub shares this clock, so locks, expiries and timeouts move only when a test advances it.
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(pair_at("2025-06-01T10:00:00Z"));
  LogCapture log_;
  config::HubConfig config_;
  std::string salt_;
  std::string code_;
  // The test's draft of bindings.toml. The hub sees it only through save_roster() followed by
  // start().
  BindingsFile roster_;
  std::shared_ptr<hub::HubState> state_;
  std::unique_ptr<ServerRun> server_;
  runtime::TaskRuntime runtime_;
};

// ---- hub.pair ----

TEST_F(PairActionsTest, PairRefusesPagesOnceTheNewSchemeIsOnAndTheLatestTokenWins) {
  config_.format_version = 1;
  save_config_file();
  start();

  auto page = client(kShop);
  // The page gets the same refusal for the right code and for a wrong one, and neither is counted:
  // the refusal comes before the code is judged, so it reveals nothing about the code.
  expect_error(call(*page, "hub.pair", {{"code", code_}}), "BAD_REQUEST",
               "这台 Hub 已改用新配对方式：请刷新网页，在页头 Corvane 面板或设备中心里重新配对。");
  expect_error(call(*page, "hub.pair", {{"code", "wrong"}}), "BAD_REQUEST",
               "这台 Hub 已改用新配对方式：请刷新网页，在页头 Corvane 面板或设备中心里重新配对。");
  EXPECT_EQ(budget_counts(), 0u);

  auto local = client();
  const nlohmann::json first = call(*local, "hub.pair", {{"code", code_}});
  ASSERT_TRUE(first["ok"].get<bool>()) << first.dump();
  ASSERT_TRUE(is_token_text(first["data"]["token"]));
  EXPECT_EQ(first["data"].size(), 1u);
  const nlohmann::json second = call(*local, "hub.pair", {{"code", code_}});
  ASSERT_TRUE(second["ok"].get<bool>()) << second.dump();
  const std::string token1 = first["data"]["token"].get<std::string>(),
                    token2 = second["data"]["token"].get<std::string>();
  EXPECT_NE(token1, token2);

  // The config has room for one hub token hash, so the second pairing replaces the first: token2
  // is let in and token1 is rejected at once.
  const auto on_disk = config::load_config(nullptr, *clock_);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->hub.token_hash, hash_token(salt_, token2));
  EXPECT_EQ(access(token2), AccessVia::kViaHubToken);
  EXPECT_EQ(access(token1), AccessVia::kRejected);
  EXPECT_FALSE(log_.contains(token2));
  EXPECT_FALSE(log_.contains(code_));
}

TEST_F(PairActionsTest, PairFailuresWithoutOriginCountInTheSharedBudgetAndTheFifthLocks) {
  start();
  auto local = client();
  for (int i = 1; i <= 5; ++i) {
    // A blank before the real code makes it wrong whatever code was generated, and shows that
    // hub.pair does not trim its input.
    expect_error(call(*local, "hub.pair", {{"code", " " + code_}}), "INVALID_CODE", kWrongCode);
    EXPECT_EQ(failures("local"), static_cast<std::uint32_t>(i));
  }
  // While the lock lasts even the right code is refused, and the refusal is not counted: the
  // number stays at 5, so asking again does not prolong the lock.
  expect_error(call(*local, "hub.pair", {{"code", code_}}), "INVALID_CODE", locked_text("5 分钟"));
  EXPECT_EQ(failures("local"), 5u);
  // 300 s later the right code is judged again.
  clock_->advance(300s);
  const nlohmann::json reply = call(*local, "hub.pair", {{"code", code_}});
  EXPECT_TRUE(reply["ok"].get<bool>()) << reply.dump();
}

// Wrong codes named from origins outside the brand domains (any local process can name any) lock
// them all, and never a page of the brand domains; a mistyping brand page locks only itself.
TEST_F(PairActionsTest, WrongCodesFromOutsideNeverRefuseABrandPageItsCode) {
  start();
  auto attacker = client("https://evil.example");
  for (int i = 0; i < 5; ++i)
    expect_error(call(*attacker, "hub.pair_begin", {{"code", "000000"}}), "INVALID_CODE", kWrongCode);
  // Each of these 30 origins sends its first code ever, yet gets the locked reply, because origins
  // outside the brand domains share one budget that the five codes above used up.
  for (int i = 0; i < 30; ++i) {
    auto other = client(fmt::format("https://o{}.evil.example", i));
    expect_error(call(*other, "hub.pair_begin", {{"code", "000000"}}), "INVALID_CODE", locked_text("5 分钟"));
  }
  expect_error(call(*attacker, "hub.pair_begin", {{"code", code_}}), "INVALID_CODE", locked_text("5 分钟"));

  // This brand page fills its own count of five and locks itself. The page on the default
  // sub-domain below still pairs, with a count of 0.
  auto mistyping = client(brand_page("eu"));
  for (int i = 0; i < 5; ++i)
    expect_error(call(*mistyping, "hub.pair_begin", {{"code", "000000"}}), "INVALID_CODE", kWrongCode);
  expect_error(call(*mistyping, "hub.pair_begin", {{"code", code_}}), "INVALID_CODE", locked_text("5 分钟"));

  auto page = client(brand_page());
  const nlohmann::json reply = call(*page, "hub.pair_begin", {{"code", code_}});
  EXPECT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  EXPECT_EQ(failures(brand_page()), 0u);
}

// 120 connections send a wrong code at the same moment: no more codes are judged than the lock
// allows, however the requests interleave.
TEST_F(PairActionsTest, ABurstOfWrongCodesIsJudgedAtMostFiveTimes) {
  // All 120 connections come from one origin, so the cap per origin has to be above 120 or some of
  // them could not take part.
  start(WsServerOptions{.per_origin_cap = 128});
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 120; ++i) clients.push_back(client(brand_page()));
  // The count is exactly 5, not just at most 5: a check and a count done in separate steps could
  // let more overlapping requests through, and a lost count would show in the line below.
  EXPECT_EQ(judged_in_burst(clients, "000000"), 5);
  EXPECT_EQ(failures(brand_page()), 5u);
}

// 120 made-up origins, each with one wrong code, in one burst and again once the first lock ends:
// within ten minutes at most ten codes are judged outside the brand domains. Made-up brand
// sub-domains have a budget of their own, twice as large (each brand page also has its own lock).
TEST_F(PairActionsTest, BurstsFromMadeUpOriginsAreJudgedAtMostTenTimesInTenMinutes) {
  start();
  struct Case {
    std::string name;
    std::function<std::string(int)> origin;
    int per_lock;
    int in_ten_minutes;
  };
  const Case cases[] = {
      {"outside the brand domains", [](int i) { return fmt::format("https://h{}.example", i); }, 5, 10},
      {"brand sub-domains", [](int i) { return brand_page(fmt::format("h{}", i)); }, 10, 20},
  };
  // Both kinds run on one hub and one clock. The second starts 900 s later, on the brand budget,
  // which the first kind leaves unused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int judged = 0;
    for (int burst = 0; burst < 3; ++burst) {
      std::vector<std::unique_ptr<TestClient>> clients;
      // Stepping by 1000 gives each burst fresh origins (0 to 119, 1000 to 1119, 2000 to 2119), so
      // no origin is seen twice and only the shared budget can hold them back.
      for (int i = 0; i < 120; ++i) clients.push_back(client(c.origin(burst * 1000 + i)));
      const int this_burst = judged_in_burst(clients, "000000");
      EXPECT_LE(this_burst, c.per_lock);
      // For outside origins the bursts fall at 0, 300 and 600 s. The first two may have 5 codes
      // judged each, and the third meets the longer second lock, which keeps the sum within 10.
      judged += this_burst;
      clock_->advance(300s);  // the first lock ends; the second is longer
    }
    EXPECT_LE(judged, c.in_ten_minutes);
    // Without a lower bound the test would also pass if every code were refused unjudged.
    EXPECT_GT(judged, 0);
  }
}

// The locked reply names the time the lock still lasts, and the way out that does not wait.
TEST_F(PairActionsTest, TheLockedReplyNamesTheRealRemainingTime) {
  start();
  auto page = client(brand_page());
  const auto lock = [&] {
    for (int i = 0; i < 5; ++i)
      expect_error(call(*page, "hub.pair_begin", {{"code", "000000"}}), "INVALID_CODE", kWrongCode);
  };
  lock();
  struct Step {
    std::chrono::seconds advance;
    std::string wait;
  };
  // The waits are rounded up. Of the 300 s, 239 s are left after 61 s and read as 4 minutes, 120 s
  // after 180 s as 2 minutes, and 40 s after 260 s; below a minute the reply counts in seconds.
  // The steps add up to 299 s, so one more second ends the lock.
  const Step first_lock[] = {{0s, "5 分钟"}, {61s, "4 分钟"}, {119s, "2 分钟"}, {80s, "40 秒"}, {39s, "1 秒"}};
  for (const Step& step : first_lock) {
    clock_->advance(step.advance);
    expect_error(call(*page, "hub.pair_begin", {{"code", code_}}), "INVALID_CODE", locked_text(step.wait));
  }
  clock_->advance(1s);
  lock();  // the second lock of the page lasts twice as long
  // The lock was set through hub.pair_begin and is met here through hub.pair, since both actions
  // count for the same page.
  expect_error(call(*page, "hub.pair", {{"code", code_}}), "INVALID_CODE", locked_text("10 分钟"));
  clock_->advance(600s);
  const nlohmann::json reply = call(*page, "hub.pair_begin", {{"code", code_}});
  EXPECT_TRUE(reply["ok"].get<bool>()) << reply.dump();
}

TEST_F(PairActionsTest, PairWithAFailedSaveKeepsTheEarlierTokenWorking) {
  start();
  auto local = client();
  const nlohmann::json first = call(*local, "hub.pair", {{"code", code_}});
  ASSERT_TRUE(first["ok"].get<bool>());
  const std::string token1 = first["data"]["token"].get<std::string>();

  // A directory in place of the config file makes the next save fail, after the first pairing has
  // been stored in memory.
  std::filesystem::remove(config_file());
  std::filesystem::create_directory(config_file());
  const nlohmann::json failed = call(*local, "hub.pair", {{"code", code_}});
  EXPECT_FALSE(failed["ok"].get<bool>());
  EXPECT_FALSE(failed.contains("data"));
  EXPECT_EQ(failed["error"]["code"], "INTERNAL");
  EXPECT_THAT(failed["error"]["message"].get<std::string>(), StartsWith("保存配对信息失败: "));
  // The new hash must not stay in memory when the save fails. Otherwise the earlier token would
  // stop working although the caller never received a new one.
  EXPECT_EQ(access(token1), AccessVia::kViaHubToken);
  // The state is passed as an argument and not captured: a coroutine keeps its parameters in its
  // own frame, while captures live in the lambda object, which may be gone when the coroutine
  // resumes.
  const auto memory =
      runtime_.block_on([](std::shared_ptr<hub::HubState> s) -> boost::asio::awaitable<std::optional<std::string>> {
        auto config = co_await s->config.read();
        co_return config->hub.token_hash;
      }(state_));
  EXPECT_EQ(memory, hash_token(salt_, token1));
  EXPECT_THAT(log_.messages("ERROR"), ::testing::Contains(StartsWith("配对成功但保存失败: ")));
}

// ---- hub.pair_begin ----

TEST_F(PairActionsTest, PairBeginChecksTheOriginBeforeCountingAndWritesNothing) {
  // A replaced code stays valid for one more hour. It is saved with the config before start(), so
  // the hub loads both codes.
  config_.hub.pairing_code_prev = "222333";
  config_.hub.pairing_code_prev_expires_at = clock_->wall_now() + 1h;
  save_config_file();
  add_binding(std::string(kShop), "org-1", "row-1", generate_local_token());
  save_roster();
  // Both files are kept as text, so the comparison at the end shows that hub.pair_begin writes
  // nothing, whether it succeeds or fails.
  const std::string config_before = read_file(config_file());
  const std::string roster_before = read_file(roster_file());
  start();

  auto page = client(kShop);
  // The code is wrong as well, but the answer is about the origin. That check comes first, which
  // is why the budgets are still at zero afterwards.
  expect_error(call(*page, "hub.pair_begin", {{"code", "wrong"}, {"origin", "https://other.example"}}), "BAD_REQUEST",
               "origin 与连接 Origin 不一致");
  auto local = client();
  expect_error(call(*local, "hub.pair_begin", {{"code", code_}, {"origin", "  "}}), "BAD_REQUEST",
               "缺少 origin：在场凭据必须绑定来源 origin（D139 §5）");
  EXPECT_EQ(budget_counts(), 0u);

  // The header and an equal parameter; the parameter alone (trimmed) without a header.
  nlohmann::json reply = call(*page, "hub.pair_begin", {{"code", code_}, {"origin", kShop}});
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  EXPECT_EQ(reply["data"].size(), 1u);
  EXPECT_TRUE(is_token_text(reply["data"]["proof"]));
  // The proof is bound to the trimmed origin: it is asked for with blanks around the address and
  // used up below with the plain one.
  reply = call(*local, "hub.pair_begin", {{"code", code_}, {"origin", " https://cli.example\t"}});
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  EXPECT_TRUE(state_->pairing().presence_credentials.consume_presence_credential(
      "https://cli.example", reply["data"]["proof"].get<std::string>()));

  // The previous code until its expiry, then a counted failure.
  reply = call(*page, "hub.pair_begin", {{"code", "222333"}});
  EXPECT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  // The clock now stands exactly at the expiry time and the old code is already refused, so the
  // end of the hour is not part of its validity.
  clock_->advance(1h);
  expect_error(call(*page, "hub.pair_begin", {{"code", "222333"}}), "INVALID_CODE", kWrongCode);
  EXPECT_EQ(failures(kShop), 1u);

  EXPECT_EQ(read_file(config_file()), config_before);
  EXPECT_EQ(read_file(roster_file()), roster_before);
}

TEST_F(PairActionsTest, PairBeginSharesTheLockoutOfItsOrigin) {
  start();
  auto page = client(brand_page());
  // Four failures through hub.pair_begin and one through hub.pair make five, so neither action
  // offers a page a second set of attempts.
  for (int i = 0; i < 4; ++i) expect_error(call(*page, "hub.pair_begin", {{"code", "x"}}), "INVALID_CODE", kWrongCode);
  expect_error(call(*page, "hub.pair", {{"code", "x"}}), "INVALID_CODE", kWrongCode);
  EXPECT_EQ(failures(brand_page()), 5u);
  expect_error(call(*page, "hub.pair_begin", {{"code", code_}}), "INVALID_CODE", locked_text("5 分钟"));
}

// ---- hub.pair_browser ----

TEST(GrantBindingChoice, UsableEntriesAndHowOneIsPicked) {
  // Builds an entry that can take a grant; the lines below then spoil chosen ones, each in a
  // single way.
  auto entry = [](std::string origin, std::string org, std::string row) {
    BindingEntry e;
    e.origin = std::move(origin);
    e.org_id = std::move(org);
    e.hub_row_id = std::move(row);
    e.device_token_hash = "d";
    e.state = BindingState::kActive;
    return e;
  };
  std::vector<BindingEntry> entries = {
      entry("https://a.example", "org-1", "row-1"),  entry("https://a.example", "org-2", "row-2"),
      entry("https://b.example", "org-1", "row-b"),  entry("https://c.example", "org-1", "row-c1"),
      entry("https://c.example", "org-2", "row-c2"), entry("https://c.example", "org-3", "row-c3"),
      entry("https://c.example", "org-4", "row-c4"), entry("https://c.example", "org-5", ""),
      entry("https://c.example", "org-6", "row-c6"),
  };
  // For c.example this leaves only row-c1 usable. The others lack a credential (index 4), are
  // pending (5), have no device token hash (6), have no row id (7) or are being revoked (8).
  entries[4].credential_missing = true;
  entries[5].state = BindingState::kPending;
  entries[6].device_token_hash.reset();
  entries[8].state = BindingState::kRevoking;

  using E = GrantBindingError;
  struct Case {
    std::string origin;
    std::string org_id;
    std::optional<std::string> hint;
    std::expected<std::string, E> expected;  // the chosen row
  };
  // A given org_id decides alone and overrides the hint. Without one, a single usable entry is
  // taken even if the hint names another organisation (row-b), and with several the hint must
  // match one of them or the choice is ambiguous. Origins are compared exactly, so B.example finds
  // nothing.
  const Case cases[] = {
      {"https://a.example", "org-2", std::nullopt, "row-2"},
      {"https://a.example", "org-2", "org-1", "row-2"},
      {"https://a.example", "org-9", "org-1", std::unexpected(E::kNoBinding)},
      {"https://a.example", "", "org-1", "row-1"},
      {"https://a.example", "", "org-2", "row-2"},
      {"https://a.example", "", "org-9", std::unexpected(E::kAmbiguous)},
      {"https://a.example", "", std::nullopt, std::unexpected(E::kAmbiguous)},
      {"https://b.example", "", "org-9", "row-b"},
      {"https://B.example", "", std::nullopt, std::unexpected(E::kNoBinding)},
      {"https://c.example", "", std::nullopt, "row-c1"},
      {"https://c.example", "org-2", std::nullopt, std::unexpected(E::kNoBinding)},
      {"https://c.example", "org-3", std::nullopt, std::unexpected(E::kNoBinding)},
      {"https://c.example", "org-4", std::nullopt, std::unexpected(E::kNoBinding)},
      {"https://c.example", "org-5", std::nullopt, std::unexpected(E::kNoBinding)},
      {"https://c.example", "org-6", std::nullopt, std::unexpected(E::kNoBinding)},
      {"https://d.example", "", std::nullopt, std::unexpected(E::kNoBinding)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin + " " + c.org_id + " " + c.hint.value_or("-"));
    const auto chosen = choose_grant_binding(entries, c.origin, c.org_id, c.hint);
    // This has to stop the test on a mismatch, because the branches below read the value or the
    // error of `expected` without checking it again.
    ASSERT_EQ(chosen.has_value(), c.expected.has_value());
    if (chosen) {
      EXPECT_EQ((*chosen)->hub_row_id, *c.expected);
    } else {
      EXPECT_EQ(chosen.error(), c.expected.error());
    }
  }
}

TEST_F(PairActionsTest, TheCloudSlotLimitIsCappedAndZeroMeansDefault) {
  start();
  // No limit and a limit of 0 both give 4. Values from 1 to 64 are used as they are and larger
  // ones become 64, up to the largest 64-bit number.
  const std::pair<std::optional<std::uint64_t>, std::size_t> cases[] = {
      {std::nullopt, 4}, {0, 4}, {1, 1}, {7, 7}, {64, 64}, {100, 64}, {UINT64_MAX, 64}};
  for (const auto& [limit, expected] : cases) {
    state_->pairing().browser_slot_limit.set(limit);
    EXPECT_EQ(max_browser_slots(*state_), expected);
  }
}

TEST_F(PairActionsTest, PairBrowserByProofGrantsATokenOnceAndPicksTheBinding) {
  const std::string token_a = generate_local_token();
  add_binding(std::string(kShop), "org-1", "row-1", token_a);
  add_binding(std::string(kShop), "org-2", "row-2", generate_local_token());
  // The third entry is marked through the returned reference before the roster is saved, so the
  // hub loads it as unusable.
  add_binding(std::string(kShop), "org-3", "row-3", generate_local_token()).credential_missing = true;
  save_roster();
  start();
  auto page = client(kShop);

  // The handler runs only after the token check of the page's origin.
  expect_error(call(*page, "hub.pair_browser", {{"proof", "x"}}), "INVALID_TOKEN", "未配对或 token 无效，请先配对");
  // token_a passes the token check from here on, so these errors come from the handler. They
  // appear in the order it checks: origin, choice of binding, a missing proof, an invalid proof.
  expect_error(call(*page, "hub.pair_browser", {{"proof", "x"}, {"origin", "https://other.example"}}, token_a),
               "BAD_REQUEST", "origin 与连接 Origin 不一致");
  // Only org-1 and org-2 compete here. org-3 lacks its credential and is no candidate, which is
  // also why naming it below finds no binding.
  expect_error(call(*page, "hub.pair_browser", {{"proof", "x"}}, token_a), "BAD_REQUEST",
               "本机同站点有多个组织的绑定，补授须指定 org_id");
  expect_error(call(*page, "hub.pair_browser", {{"proof", "x"}, {"org_id", "org-3"}}, token_a), "GRANT_NO_BINDING",
               "本机没有该站点已完成的绑定，无法补授；请先用配对码完成绑定");
  expect_error(call(*page, "hub.pair_browser", {{"proof", " "}, {"org_id", "org-1"}}, token_a), "BAD_REQUEST",
               "缺少 proof（在场凭据）；或改走 via=local_confirm 本地确认");
  expect_error(call(*page, "hub.pair_browser", {{"proof", generate_local_token()}, {"org_id", "org-1"}}, token_a),
               "INVALID_TOKEN", "在场凭据无效或已过期，请重新输入配对码");

  // The most recent completed pairing's organisation settles the choice.
  state_->pairing().last_paired_org_id.set("org-2");
  const std::string proof = proof_for(*page);
  // The page calls with the token of row-1, but the grant goes to row-2: the calling token only
  // opens the action, and the remembered organisation picks the entry.
  const nlohmann::json granted =
      call(*page, "hub.pair_browser", {{"proof", proof}, {"label", "  Packing desk 3 "}, {"operator", "Li"}}, token_a);
  ASSERT_TRUE(granted["ok"].get<bool>()) << granted.dump();
  const nlohmann::json& data = granted["data"];
  EXPECT_EQ(data.size(), 4u);
  EXPECT_TRUE(is_token_text(data["token"]));
  EXPECT_EQ(data["hub_row_id"], "row-2");
  EXPECT_EQ(data["org_name"], "Name of org-2");
  const std::string new_token = data["token"].get<std::string>(), slot_id = data["slot_id"].get<std::string>();
  EXPECT_EQ(access(new_token, std::string(kShop)), AccessVia::kViaBinding);

  // The same proof fails the second time, because the grant above used it up.
  expect_error(call(*page, "hub.pair_browser", {{"proof", proof}}, token_a), "INVALID_TOKEN",
               "在场凭据无效或已过期，请重新输入配对码");

  const BindingsFile roster = load_roster();
  const BindingEntry& entry = roster_entry(roster, "row-2");
  ASSERT_EQ(entry.browser_slots.size(), 1u);
  EXPECT_EQ(entry.browser_slots[0].slot_id, slot_id);
  // The label is stored without its outer blanks.
  EXPECT_EQ(entry.browser_slots[0].label, "Packing desk 3");
  EXPECT_EQ(entry.browser_slots[0].issued_at, clock_->wall_now());
  // The entry's own token hash moves to the newly granted token, beside the new slot.
  EXPECT_EQ(entry.local_token_hash, hash_token(salt_, new_token));
  // A grant queues its audit in the same saved roster, so the slot and its record reach the disk
  // together.
  ASSERT_EQ(entry.pending_grant_audits.size(), 1u);
  const PendingGrantAudit& audit = entry.pending_grant_audits[0];
  EXPECT_EQ(audit.action, "browser_grant_issued");
  EXPECT_EQ(audit.via, "pair_code");
  EXPECT_EQ(audit.operator_name, "Li");
  EXPECT_EQ(audit.slot_id, slot_id);
  EXPECT_TRUE(roster_entry(roster, "row-1").browser_slots.empty());
  EXPECT_FALSE(log_.contains(new_token));
  EXPECT_FALSE(log_.contains(proof));
}

TEST_F(PairActionsTest, AFullBindingEvictsItsLeastRecentlyUsedSlotAndAuditsBoth) {
  const std::string token = generate_local_token();
  BindingEntry& entry = add_binding(std::string(kShop), "org-1", "row-1", token);
  const char* ids[] = {"s-1", "s-2", "s-3", "s-4"};
  // Issue and use run in opposite orders: s-4 was issued last (3 h) but used longest ago (1 h
  // against 4 h for s-1). Evicting by issue time would remove s-1, so the test can tell the two
  // rules apart.
  for (int i = 0; i < 4; ++i) {
    BrowserSlot slot;
    slot.slot_id = ids[i];
    slot.token_hash = hash_token(salt_, generate_local_token());
    slot.label = ids[i];
    slot.issued_at = pair_at("2025-05-01T00:00:00Z") + std::chrono::hours(i);
    slot.last_used_at = pair_at("2025-05-20T00:00:00Z") + std::chrono::hours(4 - i);
    entry.browser_slots.push_back(std::move(slot));
  }
  save_roster();
  start();
  auto page = client(kShop);

  const std::string label(200, 'x');
  // In UTF-8 this is 119 + 6 = 125 bytes. The limit of 120 characters keeps the first of the two
  // ideographs whole, while a cut at 120 bytes would split it.
  const std::string label_cjk = std::string(119, 'y') + "台面";  // 121 characters
  const nlohmann::json granted =
      call(*page, "hub.pair_browser", {{"proof", proof_for(*page)}, {"label", label}}, token);
  ASSERT_TRUE(granted["ok"].get<bool>()) << granted.dump();
  const std::string new_token = granted["data"]["token"].get<std::string>();
  EXPECT_EQ(access(new_token, std::string(kShop)), AccessVia::kViaBinding);

  BindingsFile roster = load_roster();
  const BindingEntry* stored = &roster_entry(roster, "row-1");
  std::vector<std::string> kept;
  for (const BrowserSlot& slot : stored->browser_slots) kept.push_back(slot.slot_id);
  // The new slot is added at the end and the remaining ones keep their order, so back() is the new
  // slot in the checks below.
  EXPECT_THAT(kept, ::testing::ElementsAre("s-1", "s-2", "s-3", granted["data"]["slot_id"].get<std::string>()));
  EXPECT_EQ(stored->browser_slots.back().label, std::string(120, 'x'));
  ASSERT_EQ(stored->pending_grant_audits.size(), 2u);
  EXPECT_EQ(stored->pending_grant_audits[0].action, "browser_grant_issued");
  EXPECT_EQ(stored->pending_grant_audits[0].via, "pair_code");
  // The eviction has its own audit after the one of the grant, and it names the removed slot, not
  // the new one.
  EXPECT_EQ(stored->pending_grant_audits[1].action, "browser_grant_revoked");
  EXPECT_EQ(stored->pending_grant_audits[1].via, "evicted_lru");
  EXPECT_EQ(stored->pending_grant_audits[1].reason, "evicted_lru");
  EXPECT_EQ(stored->pending_grant_audits[1].slot_id, "s-4");
  EXPECT_TRUE(log_.contains("pair_browser 满槽 LRU 淘汰：origin=https://shop.example slot=s-4"));

  // A cloud limit of 5 lets the next grant in without eviction; the label counts characters.
  state_->pairing().browser_slot_limit.set(5);
  const nlohmann::json more =
      call(*page, "hub.pair_browser", {{"proof", proof_for(*page)}, {"label", label_cjk}}, new_token);
  ASSERT_TRUE(more["ok"].get<bool>()) << more.dump();
  // Assigning to `roster` replaces the entries that `stored` points into, so the pointer has to be
  // looked up again.
  roster = load_roster();
  stored = &roster_entry(roster, "row-1");
  EXPECT_EQ(stored->browser_slots.size(), 5u);
  EXPECT_EQ(stored->browser_slots.back().label, std::string(119, 'y') + "台");
  // Two audits from the first grant and one from this one; a second eviction would have made four.
  EXPECT_EQ(stored->pending_grant_audits.size(), 3u);
}

TEST_F(PairActionsTest, AFailedRosterSaveGivesNoTokenAndLosesNoSlot) {
  const std::string token = generate_local_token();
  BindingEntry& entry = add_binding(std::string(kShop), "org-1", "row-1", token);
  // The slot holds the hash of the token the page itself uses. With the limit of 1 set below, a
  // new grant can only go in by evicting that very slot.
  BrowserSlot slot{"s-1", hash_token(salt_, token), "first", pair_at("2025-05-01T00:00:00Z"), std::nullopt};
  entry.browser_slots = {slot};
  save_roster();
  start();
  state_->pairing().browser_slot_limit.set(1);
  auto page = client(kShop);
  const std::string proof = proof_for(*page);

  // A directory with this name makes the roster save fail while bindings.toml itself stays as it
  // was. The proof is fetched earlier, so only the grant meets the failure.
  std::filesystem::create_directory(folder() / "bindings.toml.new");
  const nlohmann::json failed = call(*page, "hub.pair_browser", {{"proof", proof}}, token);
  EXPECT_EQ(failed["error"]["code"], "INTERNAL") << failed.dump();
  EXPECT_THAT(failed["error"]["message"].get<std::string>(), StartsWith("补授落盘失败: "));
  EXPECT_FALSE(failed.contains("data"));
  // The page's own slot was neither evicted nor displaced.
  EXPECT_EQ(access(token, std::string(kShop)), AccessVia::kViaBinding);
  std::filesystem::remove(folder() / "bindings.toml.new");
  const nlohmann::json retried = call(*page, "hub.pair_browser", {{"proof", proof_for(*page)}}, token);
  ASSERT_TRUE(retried["ok"].get<bool>()) << retried.dump();
  const BindingsFile roster = load_roster();
  ASSERT_EQ(roster_entry(roster, "row-1").browser_slots.size(), 1u);
  // One grant and one eviction, both from the retry. Audits kept from the failed attempt would
  // have raised the number above two.
  ASSERT_EQ(roster_entry(roster, "row-1").pending_grant_audits.size(), 2u);
  EXPECT_EQ(roster_entry(roster, "row-1").pending_grant_audits[1].slot_id, "s-1");
}

// ---- local confirmation ----

class LocalConfirmGrantTest : public PairActionsTest {
 protected:
  void SetUp() override {
    PairActionsTest::SetUp();
    add_binding(std::string(kShop), "org-1", "row-1", token_);
    add_binding("https://other.example", "org-1", "row-o", other_token_);
    save_roster();
    start();
    page_ = client(kShop);
  }

  // Does not read a reply, because none comes until the operator answers or the time runs out.
  void ask(TestClient& c, const std::string& token) {
    send(c, "hub.pair_browser", {{"via", "local_confirm"}, {"operator", "Wang"}}, token);
  }
  // Waits until the hub window would show the page's request.
  void until_pending(std::string_view origin = kShop) {
    // The server handles the request on its own, some time after the send. Answering, or advancing
    // the clock, before the request is registered would miss it or shift its start, so tests wait
    // here first.
    ASSERT_TRUE(eventually([&] {
      const auto view = pending_browser_grant(*state_);
      return view && view->origin == origin;
    }));
  }

  // Both tokens are made when the fixture is constructed, so they already exist when SetUp()
  // stores their hashes in the roster.
  std::string token_ = generate_local_token();
  std::string other_token_ = generate_local_token();
  std::unique_ptr<TestClient> page_;
};

TEST_F(LocalConfirmGrantTest, AllowedByTheOperatorGrantsWithViaLocalConfirm) {
  ask(*page_, token_);
  until_pending();
  const auto view = pending_browser_grant(*state_);
  // The clock has not moved since the request, so the full 60 seconds are left.
  EXPECT_EQ(*view, (PendingGrantView{std::string(kShop), "org-1", "Name of org-1", 60}));

  // Another site is turned away while this one waits.
  auto other = client("https://other.example");
  expect_error(call(*other, "hub.pair_browser", {{"via", "local_confirm"}}, other_token_), "GRANT_BUSY",
               "Hub 上已有一枚待确认的启用请求，请先在 Hub 界面处理");
  // An answer has to name the waiting site. This one is refused and leaves the page's request
  // pending, as the next answer shows.
  EXPECT_FALSE(resolve_browser_grant(*state_, "https://other.example", true));

  ASSERT_TRUE(resolve_browser_grant(*state_, kShop, true));
  const nlohmann::json reply = next(*page_);
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  EXPECT_EQ(access(reply["data"]["token"].get<std::string>(), std::string(kShop)), AccessVia::kViaBinding);
  EXPECT_EQ(pending_browser_grant(*state_), std::nullopt);
  const BindingsFile roster = load_roster();
  const auto& audits = roster_entry(roster, "row-1").pending_grant_audits;
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].via, "local_confirm");
  EXPECT_EQ(audits[0].operator_name, "Wang");
  EXPECT_TRUE(log_.contains("本地确认决议：origin=https://shop.example allow=true（补授本地直授 B2）"));
}

TEST_F(LocalConfirmGrantTest, DeniedThenTooSoonThenTooOften) {
  ask(*page_, token_);
  until_pending();
  clock_->advance(5s);
  ASSERT_TRUE(resolve_browser_grant(*state_, kShop, false));
  expect_error(next(*page_), "GRANT_DENIED", "已在 Hub 本地界面拒绝本次启用请求");
  // A refusal leaves the saved entry without a slot. The loaded roster is a temporary, which lives
  // until the end of this expression.
  EXPECT_TRUE(roster_entry(load_roster(), "row-1").browser_slots.empty());

  // Requests of a page must be 30 s apart. 5 s and 5.5 s have passed, so 19.5 s remain, and this
  // reply rounds down to 19.
  clock_->advance(5500ms);  // 10.5 s after the first request
  expect_error(call(*page_, "hub.pair_browser", {{"via", "local_confirm"}}, token_), "GRANT_BUSY",
               "确认请求过于频繁，请 19 秒后再试");

  // Four more, 30 s apart, each denied: the sixth within 10 minutes is refused.
  clock_->advance(19500ms);  // 30 s after the first
  // These requests come at 30, 60, 90 and 120 s, and with the first one make five. The one refused
  // at 10.5 s does not count, or the last of the four would be turned away.
  for (int i = 0; i < 4; ++i) {
    ask(*page_, token_);
    until_pending();
    ASSERT_TRUE(resolve_browser_grant(*state_, kShop, false));
    expect_error(next(*page_), "GRANT_DENIED", "已在 Hub 本地界面拒绝本次启用请求");
    clock_->advance(30s);
  }
  // At 150 s the gap of 30 s is kept, so it is the number of requests that refuses this one, with
  // a message that names no wait.
  expect_error(call(*page_, "hub.pair_browser", {{"via", "local_confirm"}}, token_), "GRANT_BUSY",
               "确认请求过于频繁，请稍后再试");
}

TEST_F(LocalConfirmGrantTest, NoAnswerWithinSixtySecondsTimesOutAndClearsTheGrant) {
  ask(*page_, token_);
  until_pending();
  // Half a second is left and is shown as 1, so the window does not show 0 while the request can
  // still be answered.
  clock_->advance(59500ms);
  EXPECT_EQ(pending_browser_grant(*state_)->expires_in_secs, 1);
  clock_->advance(500ms);
  expect_error(next(*page_), "GRANT_TIMEOUT", "Hub 本地界面 60 秒内无人确认，本次启用请求已自动拒绝");
  EXPECT_EQ(pending_browser_grant(*state_), std::nullopt);
  // The timeout has to clear both the pending request and the responder waiting for its answer; a
  // leftover of either would outlive the request it belongs to.
  EXPECT_FALSE(state_->pairing().local_confirm.get().pending);
  EXPECT_TRUE(state_->pairing().grant_responders.get().empty());
  // An answer that comes after the timeout gets an error, so the operator is told that allowing it
  // had no effect.
  const Status late = resolve_browser_grant(*state_, kShop, true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "没有待确认的请求（可能已超时或已处理）");
}

}  // namespace
