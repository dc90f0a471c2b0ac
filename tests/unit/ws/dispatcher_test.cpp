// The request frame: parsing, the token check over real config.toml and bindings.toml files, the
// follow-ups of an accepted request, routing and the LAN refusal.
#include "core/ws/dispatcher.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/config/config_store.hpp"
#include "core/env/brand.hpp"
#include "core/env/identity.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "core/ws/pairing_state.hpp"
#include "core/ws/tokens.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::ws;
using namespace std::chrono_literals;
using corvane::testing::LogCapture;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Calls value() on the parse result, so a mistyped timestamp in a test shows up at this call
// instead of turning into some default time.
WallTime dispatch_at(std::string_view text) { return parse_rfc3339(text).value(); }

BindingEntry make_entry(std::string key, std::string origin, BindingState state, std::string token,
                        std::string_view salt) {
  BindingEntry entry;
  entry.local_key = std::move(key);
  entry.origin = std::move(origin);
  entry.brand = "tavrin";
  entry.org_id = "org-1";
  entry.state = state;
  entry.bound_at = dispatch_at("2025-01-01T00:00:00Z");
  // An empty token leaves local_token_hash as BindingEntry initialises it. Otherwise the salt must
  // be the one in config.toml, because a hash made with another salt would not match the token a
  // request sends.
  if (!token.empty()) entry.local_token_hash = hash_token(salt, token);
  return entry;
}

// A nullopt token leaves the "token" key out altogether, while an empty string sends "token":"".
// WhoGetsIn uses both forms and expects the same refusal for each.
std::string request_text(std::string_view action, std::optional<std::string> token = std::nullopt,
                         std::string_view id = "r1") {
  nlohmann::json request = {{"id", id}, {"action", action}};
  if (token) request["token"] = *token;
  return request.dump();
}

// Runs the dispatcher on a runtime of its own; records which token-carrying handler ran and how
// the request got in.
class DispatcherTest : public ::testing::Test {
 protected:
  // Runs before each test body. The salt read here feeds the token hashes the tests store, and
  // config_ is the copy they edit and write back with save_config_file(). A failed ASSERT in SetUp
  // keeps the test body from running.
  void SetUp() override {
    auto loaded = config::load_config(nullptr, *clock_);  // first run: writes config.toml with a salt
    ASSERT_TRUE(loaded) << loaded.error().text;
    config_ = *loaded;
    salt_ = config_.hub.token_salt;
    ASSERT_EQ(salt_.size(), 32u);
  }

  // The hub's folder under the APPDATA value that appdata_ sets, so config.toml and bindings.toml
  // land in the temporary directory of this test.
  std::filesystem::path folder() const { return dir_.path() / "QuilloryHub"; }

  // Writes config_ to disk. start() loads the configuration from the file again, so an edit to
  // config_ that is not saved before start() has no effect on the hub state.
  void save_config_file() { ASSERT_TRUE(config::save_config(config_, nullptr)); }
  void save_roster(BindingsFile file) {
    // The folder is filled in here so that a test can build a roster without it; the file then
    // lands where load_roster() looks.
    file.folder = folder();
    ASSERT_TRUE(save_bindings_file(file));
  }
  BindingsFile load_roster() { return load_bindings_file(folder()).value(); }

  // A hub state loaded from the files, with a recording handler for every token-free-or-not action.
  std::shared_ptr<hub::HubState> start() {
    // Reads what is on disk at this moment, so save_config_file() and save_roster() belong before
    // this call. The check below is an EXPECT because ASSERT macros return without a value and do
    // not compile in a function that returns one.
    auto loaded = config::load_config(nullptr, *clock_);
    EXPECT_TRUE(loaded);
    auto state = create_hub_state(*loaded, hub::HubStateOptions{clock_, nullptr});
    for (const ActionSpec& spec : action_table_for_tests()) {
      // The registry already holds a handler for hub.info and refuses a second one, which would
      // fail the EXPECT at the end of the loop. Calls to hub.info are therefore not recorded in
      // calls_.
      if (spec.name == "hub.info") continue;
      ActionHandler handler = [calls = calls_](ActionCall& call) -> boost::asio::awaitable<WsReply> {
        // The handler holds its own shared_ptr to the list, not a pointer to the fixture. It
        // stores the access as well as the action, so a test can tell by which entrance a request
        // was let in.
        calls->push_back({call.request.action, call.access});
        co_return ok_reply(call.request.id, nlohmann::json{{"ran", call.request.action}});
      };
      EXPECT_TRUE(state->actions().register_action(spec.name, std::move(handler)));
    }
    return state;
  }

  // Blocks the test thread until the reply is there. The connection is passed by reference, so a
  // test can look at its authenticated flag afterwards or send several requests over the same
  // connection.
  WsReply send(const std::shared_ptr<hub::HubState>& state, ConnectionContext& connection, std::string text) {
    return runtime_.block_on(dispatch_ws_action(state, connection, std::move(text)));
  }
  // Builds a fresh loopback connection for each call, so nothing set on a connection by one
  // request carries over to the next.
  WsReply send(const std::shared_ptr<hub::HubState>& state, std::optional<std::string> origin, std::string text) {
    ConnectionContext connection;
    connection.peer_address = "127.0.0.1";
    connection.origin = std::move(origin);
    return send(state, connection, std::move(text));
  }

  struct Call {
    std::string action;
    // The access the dispatcher handed to the handler; it is optional because ActionCall carries
    // it that way.
    std::optional<AccessVia> access;
  };

  // Members are built in this order and destroyed in reverse. dir_ has to precede appdata_, which
  // takes its path, and runtime_ comes last so that it goes first, while the clock, the call list
  // and the folder still exist.
  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(dispatch_at("2025-06-01T10:00:00Z"));
  config::HubConfig config_;
  std::string salt_;
  std::shared_ptr<std::vector<Call>> calls_ = std::make_shared<std::vector<Call>>();
  runtime::TaskRuntime runtime_;
};

// Runs one roster against many pairs of origin and token. The handler's recorded access proves
// which entrance was used, and an empty call list proves that a refused request did not reach a
// handler.
TEST_F(DispatcherTest, WhoGetsIn) {
  const std::string hub_token = generate_local_token();
  const std::string active = generate_local_token();
  const std::string pending = generate_local_token();
  const std::string revoking = generate_local_token();
  const std::string first = generate_local_token();
  const std::string second = generate_local_token();
  const std::string slot_token = generate_local_token();
  config_.hub.token_hash = hash_token(salt_, hub_token);
  save_config_file();

  BindingsFile roster;
  // The slot is unclaimed, so its token could be taken over by an origin without bindings. The
  // table sends it from r.test, which has an entry, and there it must be refused.
  roster.legacy_slot = LegacyAccessSlot{hash_token(salt_, slot_token), std::nullopt, std::nullopt};
  roster.entries.push_back(make_entry("k-a", "https://a.test", BindingState::kActive, active, salt_));
  roster.entries.push_back(make_entry("k-p", "https://p.test", BindingState::kPending, pending, salt_));
  roster.entries.push_back(make_entry("k-r", "https://r.test", BindingState::kRevoking, revoking, salt_));
  roster.entries.push_back(make_entry("k-t1", "https://two.test", BindingState::kActive, first, salt_));
  roster.entries.push_back(make_entry("k-t2", "https://two.test", BindingState::kActive, second, salt_));
  // Puts the second two.test entry in another organisation. One origin then has two active
  // entries, and the token of either must get in, whichever comes first in the roster.
  roster.entries[4].org_id = "org-2";
  save_roster(roster);
  // Taken before start(), so the comparison at the end also notices a rewrite of the file while
  // the hub state is being created.
  const std::string roster_text = corvane::testing::read_file(folder() / "bindings.toml");
  auto state = start();

  struct Case {
    std::optional<std::string> origin;
    std::optional<std::string> token;
    std::string action;
    AccessVia expected;
  };
  const std::string no_bindings = "https://new.test";
  // The hub token works without an origin or from an origin that has no entry, as with new.test;
  // a.test has an entry, so there it is refused. A binding token needs its own origin: without
  // one, even the active token fails. A pending entry opens hub.binding_activate but not
  // printer.list, and a revoking entry opens neither.
  const Case cases[] = {
      {std::nullopt, active, "printer.list", AccessVia::kRejected},
      {std::nullopt, hub_token, "printer.list", AccessVia::kViaHubToken},
      {std::nullopt, std::nullopt, "printer.list", AccessVia::kRejected},
      {std::nullopt, "", "printer.list", AccessVia::kRejected},
      {"https://a.test", active, "printer.list", AccessVia::kViaBinding},
      {"https://a.test", hub_token, "printer.list", AccessVia::kRejected},
      {"https://a.test", pending, "printer.list", AccessVia::kRejected},  // another origin's token
      {"https://A.test", active, "printer.list", AccessVia::kRejected},   // origins match byte for byte
      {"https://p.test", pending, "printer.list", AccessVia::kRejected},
      {"https://p.test", pending, "hub.binding_activate", AccessVia::kViaBinding},
      {"https://r.test", revoking, "hub.binding_activate", AccessVia::kRejected},
      {"https://r.test", revoking, "printer.list", AccessVia::kRejected},
      {"https://r.test", hub_token, "printer.list", AccessVia::kRejected},
      {"https://r.test", slot_token, "printer.list", AccessVia::kRejected},
      {"https://two.test", second, "printer.list", AccessVia::kViaBinding},
      {"https://two.test", first, "printer.list", AccessVia::kViaBinding},
      {no_bindings, hub_token, "printer.list", AccessVia::kViaHubToken},
      {no_bindings, active, "printer.list", AccessVia::kRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.origin.value_or("<none>") << " " << c.action);
    // Without this, the handler call of an earlier accepted case would break the counts checked
    // below.
    calls_->clear();
    const WsReply reply = send(state, c.origin, request_text(c.action, c.token));
    // The request itself parses, so even a refusal echoes its id.
    EXPECT_EQ(reply.id, "r1");
    if (c.expected == AccessVia::kRejected) {
      EXPECT_FALSE(reply.ok);
      ASSERT_TRUE(reply.error);
      EXPECT_EQ(reply.error->code, ErrorCode::kInvalidToken);
      // The refused cases share one code and one text, so the reply does not tell a missing token
      // from a wrong, pending or revoking one.
      EXPECT_EQ(reply.error->message, "未配对或 token 无效，请先配对");
      EXPECT_TRUE(calls_->empty());
    } else {
      EXPECT_TRUE(reply.ok);
      ASSERT_EQ(calls_->size(), 1u);
      EXPECT_EQ(calls_->front().access, c.expected);
    }
  }
  // Nothing of the above touched the file (no "legacy" brands, the slot never let anybody in).
  EXPECT_EQ(corvane::testing::read_file(folder() / "bindings.toml"), roster_text);
  EXPECT_TRUE(state->pairing().slot_last_used.get().empty());
}

TEST_F(DispatcherTest, BrowserSlotTokenIsStampedInMemoryOnly) {
  const std::string slot_token = generate_local_token();
  BindingsFile roster;
  // The entry gets a token of its own that the test does not send, so the accepted request can
  // only have matched a browser slot.
  BindingEntry entry = make_entry("k-s", "https://s.test", BindingState::kActive, generate_local_token(), salt_);
  entry.hub_row_id = "row-s";
  // This slot has an empty hash. It must not match the request, and the single stamp expected
  // below shows that it was passed over.
  entry.browser_slots.push_back(BrowserSlot{"slot-0", "", "empty", dispatch_at("2025-01-01T00:00:00Z"), std::nullopt});
  entry.browser_slots.push_back(
      BrowserSlot{"slot-1", hash_token(salt_, slot_token), "desk", dispatch_at("2025-01-02T00:00:00Z"), std::nullopt});
  roster.entries.push_back(entry);
  save_roster(roster);
  const std::string roster_text = corvane::testing::read_file(folder() / "bindings.toml");
  auto state = start();

  const WsReply reply = send(state, "https://s.test", request_text("scale.list", slot_token));
  EXPECT_TRUE(reply.ok);
  const auto stamps = state->pairing().slot_last_used.get();
  ASSERT_EQ(stamps.size(), 1u);
  // The stamp is keyed by the entry's hub_row_id together with the slot id, not by origin or
  // local_key.
  EXPECT_EQ(stamps.begin()->first, (SlotKey{"row-s", "slot-1"}));
  EXPECT_EQ(stamps.begin()->second, clock_->wall_now());
  EXPECT_EQ(corvane::testing::read_file(folder() / "bindings.toml"), roster_text);

  // The clock moves from 10:00:00 to 10:00:05, and the second request must replace the first stamp
  // instead of keeping it.
  clock_->advance(5s);
  EXPECT_TRUE(send(state, "https://s.test", request_text("scale.list", slot_token)).ok);
  EXPECT_EQ(state->pairing().slot_last_used.get().at(SlotKey{"row-s", "slot-1"}), clock_->wall_now());
}

TEST_F(DispatcherTest, UnclaimedLegacySlotIsTakenByTheFirstOrigin) {
  const std::string slot_token = generate_local_token();
  // A subdomain of the brand's web domain. The brand saved with the claim must be found from this
  // host, not just from the bare domain.
  const std::string origin_a = "https://app." + std::string(*env::brand_web_domain("tavrin"));
  BindingsFile roster;
  // The two nullopt values are the claimed origin and the brand; both get filled when the slot is
  // claimed.
  roster.legacy_slot = LegacyAccessSlot{hash_token(salt_, slot_token), std::nullopt, std::nullopt};
  save_roster(roster);
  auto state = start();
  LogCapture log;

  EXPECT_TRUE(send(state, origin_a, request_text("printer.list", slot_token)).ok);
  ASSERT_EQ(calls_->size(), 1u);
  EXPECT_EQ(calls_->front().access, AccessVia::kViaLegacySlot);
  // Reads the file again from disk: by the time the reply is back, the claim has been saved. This
  // differs from browser slot stamps, which stay in memory.
  const BindingsFile saved = load_roster();
  ASSERT_TRUE(saved.legacy_slot);
  EXPECT_EQ(saved.legacy_slot->claimed_origin, origin_a);
  EXPECT_EQ(saved.legacy_slot->brand, "tavrin");
  EXPECT_THAT(log.messages("INFO"),
              ::testing::Contains(fmt::format("legacy 槽已被 origin={} 认领（旧令牌自动接管）", origin_a)));

  // Same token, different origin: once claimed, the slot admits origin_a and refuses b.test,
  // although a moment earlier either could have claimed it.
  EXPECT_EQ(send(state, "https://b.test", request_text("printer.list", slot_token)).error->code,
            ErrorCode::kInvalidToken);
  EXPECT_TRUE(send(state, origin_a, request_text("printer.list", slot_token)).ok);
  EXPECT_THAT(log.text(), Not(HasSubstr(slot_token)));
}

// The slot and the configuration hold the hash of the same token. b.test has no entry, so the hub
// token would normally let it in, but a slot claimed by a.test with that very token blocks this
// way. a.test itself and a request without an origin still get in.
TEST_F(DispatcherTest, ConfigurationTokenHeldByAClaimedSlotIsRefusedToOtherOrigins) {
  const std::string hub_token = generate_local_token();
  config_.hub.token_hash = hash_token(salt_, hub_token);
  save_config_file();
  BindingsFile roster;
  roster.legacy_slot = LegacyAccessSlot{hash_token(salt_, hub_token), "https://a.test", std::nullopt};
  save_roster(roster);
  auto state = start();

  EXPECT_EQ(send(state, "https://b.test", request_text("printer.list", hub_token)).error->code,
            ErrorCode::kInvalidToken);
  EXPECT_TRUE(send(state, "https://a.test", request_text("printer.list", hub_token)).ok);
  EXPECT_TRUE(send(state, std::nullopt, request_text("printer.list", hub_token)).ok);
}

// Two active entries carry the placeholder brand "legacy". An accepted request replaces it when
// the origin's domain belongs to a known brand, and leaves it alone when it does not; both
// requests succeed either way.
TEST_F(DispatcherTest, BindingEntranceBackFillsTheLegacyBrand) {
  const std::string origin = "https://" + std::string(*env::brand_web_domain("quessel"));
  const std::string token = generate_local_token();
  const std::string other_token = generate_local_token();
  BindingsFile roster;
  roster.entries.push_back(make_entry("k-1", origin, BindingState::kActive, token, salt_));
  roster.entries.push_back(make_entry("k-2", "https://plain.test", BindingState::kActive, other_token, salt_));
  roster.entries[0].brand = "legacy";
  roster.entries[1].brand = "legacy";
  save_roster(roster);
  auto state = start();
  LogCapture log;

  EXPECT_TRUE(send(state, origin, request_text("printer.list", token)).ok);
  EXPECT_TRUE(send(state, "https://plain.test", request_text("printer.list", other_token)).ok);
  const BindingsFile saved = load_roster();
  EXPECT_EQ(saved.entries[0].brand, "quessel");
  EXPECT_EQ(saved.entries[1].brand, "legacy");  // no brand for that domain
  EXPECT_THAT(log.messages("INFO"),
              ::testing::Contains(fmt::format("brand 回填：origin={} 的 legacy 条目已回填 brand=quessel", origin)));
}

TEST_F(DispatcherTest, BindingEntranceWithNothingToBackFillTakesNoExclusiveLock) {
  const std::string origin = "https://" + std::string(*env::brand_web_domain("quessel"));
  const std::string token = generate_local_token();
  BindingsFile roster;
  // make_entry sets the brand to "tavrin" although the origin is the web domain of "quessel". A
  // brand other than "legacy" counts as filled, so it must still be "tavrin" at the end.
  roster.entries.push_back(make_entry("k-1", origin, BindingState::kActive, token, salt_));
  save_roster(roster);
  auto state = start();
  // Another reader holds the roster: a request that needs no change must still get through.
  std::optional reader{state->roster().file().read_blocking()};
  ConnectionContext connection;
  connection.peer_address = "127.0.0.1";
  connection.origin = origin;
  std::promise<WsReply> done;
  auto finished = done.get_future();
  // Spawned instead of sent through block_on, so that a request stuck on the lock makes the timed
  // wait below fail and does not hang the test thread.
  runtime_.spawn([&]() -> boost::asio::awaitable<void> {
    done.set_value(co_await dispatch_ws_action(state, connection, request_text("printer.list", token)));
  });
  const bool answered = finished.wait_for(30s) == std::future_status::ready;
  // Given up before the ASSERT, which returns from the test on failure; a request still waiting
  // for the lock can then move on.
  reader.reset();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(finished.get().ok);
  EXPECT_EQ(load_roster().entries[0].brand, "tavrin");
}

// A request the reader refuses is logged and answered with what is wrong and where, never with a
// byte of the request: the marker stands for a password sent in a malformed credential request.
TEST_F(DispatcherTest, MalformedRequestsQuoteNothingOfTheRequest) {
  // Digits alone, so the same marker can stand as a bare JSON number and inside a string value.
  const std::string marker = "8675309";
  const std::string secret = "pw-" + marker + "-x";
  auto state = start();
  // Captures down to trace level, so the check for the marker covers the most detailed log lines
  // too.
  LogCapture log(std::string("trace"));
  const struct {
    const char* name;
    std::string text;
    std::string message;  // after "JSON 解析失败: "
  } cases[] = {
      {"a number where a string is", R"({"id":"r1","action":"lumetra.set_rtsp_secret","token":8675309})",
       "invalid type: integer, expected a string at line 1 column 61"},
      {"a fraction where a string is", R"({"id":8675.309,"action":"hub.pair"})",
       "invalid type: floating point, expected a string at line 1 column 14"},
      {"a number beyond 64 bits where a string is",
       R"({"id":"r1","action":"hub.pair","token":-86753098675309867530986753098675309})",
       "invalid type: floating point, expected a string at line 1 column 75"},
      {"a string where a request is", "\"" + secret + "\"",
       "invalid type: string, expected struct Request at line 1 column 14"},
      {"a number where a request is", marker, "invalid type: integer, expected struct Request at line 1 column 7"},
      {"one element too many", R"(["r1","hub.pair","pw-8675309-x",{},"pw-8675309-x"])",
       "trailing characters at line 1 column 36"},
      {"a truncated string", R"({"id":"r1","action":"lumetra.set_rtsp_secret","params":{"password":"pw-8675309-x)",
       "EOF while parsing a string at line 1 column 80"},
      {"a bad escape in a value", R"({"id":"r1","action":"hub.pair","params":{"code":"pw-8675309\x"}})",
       "invalid escape at line 1 column 61"},
      {"a control character in a value",
       "{\"id\":\"r1\",\"action\":\"hub.pair\",\"params\":{\"code\":\"pw-8675309\n\"}}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"a boolean where a string is", R"({"id":"pw-8675309-x","action":true})",
       "invalid type: boolean, expected a string at line 1 column 34"},
  };
  for (const auto& c : cases) {
    const WsReply reply = send(state, std::string("https://a.test"), c.text);
    EXPECT_FALSE(reply.ok) << c.name;
    // Several of these texts hold a readable "id" before the error, yet the reply's id stays
    // empty: a frame that fails to parse yields none of its fields.
    EXPECT_EQ(reply.id, "") << c.name;
    ASSERT_TRUE(reply.error) << c.name;
    EXPECT_EQ(reply.error->code, ErrorCode::kBadRequest) << c.name;
    EXPECT_EQ(reply.error->message, "JSON 解析失败: " + c.message) << c.name;
    EXPECT_EQ(write_reply(reply).find(marker), std::string::npos) << c.name;
  }
  log.stop();
  // One warning for each refused request, so the refusals are logged and the marker checks below
  // are not run on an empty log.
  EXPECT_EQ(log.messages("WARN").size(), std::size(cases));
  EXPECT_EQ(log.text().find(marker), std::string::npos) << log.text();
  EXPECT_EQ(log.output().find(marker), std::string::npos);
  EXPECT_TRUE(calls_->empty());
}

TEST_F(DispatcherTest, FrameFailuresAndActionNames) {
  const std::string hub_token = generate_local_token();
  config_.hub.token_hash = hash_token(salt_, hub_token);
  save_config_file();
  auto state = start();
  LogCapture log;

  // The second text is a complete request followed by " x". Anything but whitespace after the
  // object makes the whole frame malformed; the request with " \n" after it, further down, is
  // accepted.
  for (const std::string& text : {std::string("not json"), request_text("hub.info") + " x"}) {
    const WsReply reply = send(state, std::nullopt, text);
    EXPECT_EQ(reply.id, "");
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->code, ErrorCode::kBadRequest);
    EXPECT_THAT(reply.error->message, StartsWith("JSON 解析失败: "));
  }
  EXPECT_THAT(log.messages("WARN"), ::testing::Each(StartsWith("WS 请求 JSON 解析失败: ")));
  EXPECT_TRUE(send(state, std::nullopt, request_text("hub.info") + " \n").ok);

  // Names are neither case-folded nor trimmed, so "Hub.info" and "hub.info " are not the
  // token-free hub.info. Without a token they get the token refusal, and only a caller with a
  // valid token learns that the action is unknown.
  for (const std::string name : {"Hub.info", "hub.info ", "printer.nothing"}) {
    const WsReply without = send(state, std::nullopt, request_text(name));
    EXPECT_EQ(without.error->code, ErrorCode::kInvalidToken) << name;
    const WsReply with = send(state, std::nullopt, request_text(name, hub_token, "r9"));
    EXPECT_EQ(with.id, "r9");
    ASSERT_TRUE(with.error);
    EXPECT_EQ(with.error->code, ErrorCode::kBadRequest);
    EXPECT_EQ(with.error->message, "未知 action: " + name);
  }
  EXPECT_THAT(log.messages("INFO"), ::testing::Contains("WS 请求：action=Hub.info"));
  EXPECT_THAT(log.messages("WARN"), ::testing::Contains("WS 请求被拒：action=Hub.info token 无效或未配对"));
  EXPECT_THAT(log.text(), Not(HasSubstr(hub_token)));
  // The stored hash must stay out of the log just like the token itself.
  EXPECT_THAT(log.text(), Not(HasSubstr(*config::load_config(nullptr)->hub.token_hash)));
}

TEST_F(DispatcherTest, TableActionWithoutHandlerAnswersAsUnknownAfterTheTokenCheck) {
  const std::string hub_token = generate_local_token();
  config_.hub.token_hash = hash_token(salt_, hub_token);
  save_config_file();
  // Created directly, not through start(), so that no recording handlers are registered and
  // printer.list is in the table without a handler.
  auto state = create_hub_state(*config::load_config(nullptr), hub::HubStateOptions{clock_, nullptr});
  EXPECT_EQ(send(state, std::nullopt, request_text("printer.list")).error->code, ErrorCode::kInvalidToken);
  const WsReply reply = send(state, std::nullopt, request_text("printer.list", hub_token));
  EXPECT_EQ(reply.error->message, "未知 action: printer.list");
  // hub.pair needs no token, so the absent handler is reported at once; for printer.list the token
  // check comes first.
  EXPECT_EQ(send(state, std::nullopt, request_text("hub.pair")).error->message, "未知 action: hub.pair");
}

// The test holds both the configuration and the roster for writing while the request runs. A
// request without a token can be refused from the action name alone, so it must finish without
// waiting for either lock.
TEST_F(DispatcherTest, RejectionWithoutTokenTakesNeitherLock) {
  auto state = start();
  std::optional config_guard{state->config.write_blocking()};
  std::optional bindings_guard{state->roster().file().write_blocking()};
  ConnectionContext connection;
  connection.peer_address = "127.0.0.1";
  connection.origin = "https://a.test";
  std::promise<WsReply> done;
  auto finished = done.get_future();
  runtime_.spawn([&]() -> boost::asio::awaitable<void> {
    done.set_value(co_await dispatch_ws_action(state, connection, request_text("hub.bindings_list")));
  });
  const bool answered = finished.wait_for(30s) == std::future_status::ready;
  // Both guards are dropped before the ASSERT, so that a request blocked on them can continue even
  // when the test is about to fail.
  config_guard.reset();
  bindings_guard.reset();
  ASSERT_TRUE(answered);
  const WsReply reply = finished.get();
  EXPECT_EQ(reply.error->code, ErrorCode::kInvalidToken);
  EXPECT_FALSE(connection.authenticated);
}

// One connection is used throughout, so the flag shows the effect of each step in turn: a
// token-free action succeeds without setting it, a wrong token leaves it false, and the accepted
// hub token sets it.
TEST_F(DispatcherTest, AuthenticatedFlagIsSetOnlyByAnAcceptedToken) {
  const std::string hub_token = generate_local_token();
  config_.hub.token_hash = hash_token(salt_, hub_token);
  save_config_file();
  auto state = start();
  ConnectionContext connection;
  connection.peer_address = "127.0.0.1";
  EXPECT_TRUE(send(state, connection, request_text("hub.info")).ok);
  EXPECT_FALSE(connection.authenticated);
  EXPECT_FALSE(send(state, connection, request_text("printer.list", "wrong")).ok);
  EXPECT_FALSE(connection.authenticated);
  EXPECT_TRUE(send(state, connection, request_text("printer.list", hub_token)).ok);
  EXPECT_TRUE(connection.authenticated);
}

TEST_F(DispatcherTest, PairingAndSecretsOnlyFromThisMachine) {
  const std::string hub_token = generate_local_token();
  config_.hub.token_hash = hash_token(salt_, hub_token);
  save_config_file();
  // Not start(), because that would register recording handlers for these names and the registry
  // refuses a second handler for a name.
  auto state = create_hub_state(*config::load_config(nullptr), hub::HubStateOptions{clock_, nullptr});
  // A pairing handler that counts every code as wrong.
  ActionHandler pair = [](ActionCall& call) -> boost::asio::awaitable<WsReply> {
    (void)call.state->pairing().pair_attempts.begin_pair_attempt("local");
    co_return error_reply(call.request.id, ErrorCode::kInvalidCode, "wrong");
  };
  ASSERT_TRUE(state->actions().register_action("hub.pair", pair));
  ActionHandler plain = [](ActionCall& call) -> boost::asio::awaitable<WsReply> {
    co_return ok_reply(call.request.id, nullptr);
  };
  ASSERT_TRUE(state->actions().register_action("printer.list", plain));
  ASSERT_TRUE(state->actions().register_action("lumetra.set_rtsp_secret", plain));

  // Reads the failure count anew at each call. The pairing handler above adds to it, so it shows
  // whether that handler ran.
  const auto global_count = [&] { return state->pairing().pair_attempts.snapshot().outside.fail_count; };
  ConnectionContext lan;
  lan.peer_address = "192.168.1.20";
  for (const std::string action : {"hub.pair", "lumetra.set_rtsp_secret"}) {
    // The token is valid, so the refusal rests on the peer address alone. It comes before the
    // handler, which is why the count below is still 0, and it does not mark the connection as
    // authenticated.
    const WsReply reply = send(state, lan, request_text(action, hub_token));
    ASSERT_TRUE(reply.error) << action;
    EXPECT_EQ(reply.error->code, ErrorCode::kBadRequest);
    EXPECT_EQ(reply.error->message, "局域网模式下，配对和凭证操作只接受本机发起的请求");
  }
  EXPECT_EQ(global_count(), 0u);
  EXPECT_FALSE(lan.authenticated);
  // The same LAN connection may still use an ordinary action with the same token; the limit
  // applies to the action, not to the peer as a whole.
  EXPECT_TRUE(send(state, lan, request_text("printer.list", hub_token)).ok);

  ConnectionContext local;
  local.peer_address = "127.0.0.1";
  // From loopback the request reaches the handler without a token: the error is now the handler's
  // own kInvalidCode, and the count goes from 0 to 1.
  EXPECT_EQ(send(state, local, request_text("hub.pair")).error->code, ErrorCode::kInvalidCode);
  EXPECT_EQ(global_count(), 1u);
  EXPECT_TRUE(send(state, local, request_text("lumetra.set_rtsp_secret", hub_token)).ok);
}

// The whole 127.x.x.x range counts, as do ::1 and an IPv4 loopback address mapped into IPv6. The
// text must be an exact address: "localhost" is not resolved, a trailing space is not trimmed, and
// an empty string is not loopback.
TEST(LoopbackPeer, Table) {
  struct Case {
    std::string address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},        {"127.8.9.10", true}, {"::1", true},           {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", false}, {"128.0.0.1", false}, {"192.168.1.20", false}, {"::", false},
      {"fe80::1", false},         {"", false},          {"localhost", false},    {"127.0.0.1 ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_loopback_peer(c.address), c.loopback) << c.address;
}

TEST(ActionTable, NamesAndColumns) {
  // Adding or removing an action means changing this number too.
  EXPECT_EQ(action_table_for_tests().size(), 39u);
  for (const std::string_view free : {"hub.info", "hub.pair", "hub.pair_begin", "hub.pair_complete"}) {
    EXPECT_FALSE(action_needs_token(free)) << free;
  }
  EXPECT_TRUE(action_needs_token("hub.pair_browser"));
  // A name missing from the table, including a differently cased or empty one, counts as needing a
  // token. This is what makes the dispatcher refuse unknown names before it reports them as
  // unknown.
  EXPECT_TRUE(action_needs_token("HUB.INFO"));
  EXPECT_TRUE(action_needs_token(""));
  std::size_t pending = 0;
  for (const ActionSpec& spec : action_table_for_tests()) pending += spec.pending_ok ? 1 : 0;
  // A count of one together with the check below pins hub.binding_activate as the single action
  // open to a pending binding.
  EXPECT_EQ(pending, 1u);
  EXPECT_TRUE(find_action("hub.binding_activate")->pending_ok);
}

TEST(ActionRegistryTest, OnlyTableNamesOnce) {
  ActionRegistry registry;
  ActionHandler handler = [](ActionCall& call) -> boost::asio::awaitable<WsReply> {
    co_return ok_reply(call.request.id, nullptr);
  };
  // A new registry already has hub.info, which is why registering it fails on the next line.
  EXPECT_TRUE(registry.find("hub.info"));
  EXPECT_FALSE(registry.register_action("hub.info", handler));
  EXPECT_FALSE(registry.register_action("printer.nothing", handler));
  EXPECT_TRUE(registry.register_action("printer.list", handler));
  EXPECT_FALSE(registry.register_action("printer.list", handler));
  // scale.list is a table name and still free, so the refusal here is due to the null handler.
  EXPECT_FALSE(registry.register_action("scale.list", nullptr));
}

// origin, matched, n, legacy_ok, claimed_origin, legacy_is_hub, hub_ok
AccessFacts facts(std::optional<std::string_view> origin, bool matched, std::size_t n, bool legacy_ok,
                  std::optional<std::string_view> claimed, bool legacy_is_hub, bool hub_ok) {
  // Fields are set by name, so the order of members in AccessFacts does not matter. The order of
  // arguments does: legacy_is_hub and hub_ok are adjacent bools, and swapping them compiles
  // without complaint.
  AccessFacts out;
  out.origin = origin;
  out.matched = matched;
  out.n = n;
  out.legacy_ok = legacy_ok;
  out.claimed_origin = claimed;
  out.legacy_is_hub = legacy_is_hub;
  out.hub_ok = hub_ok;
  return out;
}

TEST(DecideAccess, Rules) {
  struct Case {
    AccessFacts facts;
    AccessVia via;
  };
  const std::string_view a = "https://a.test";
  const std::string_view b = "https://b.test";
  const auto none = std::nullopt;
  // Without an origin just hub_ok counts, so case 1 is refused despite matched and legacy_ok. An
  // empty claimed origin in case 5 is treated as unclaimed. Cases 7 and 8 differ in legacy_is_hub
  // alone: when the slot belongs to another origin, the hub token is accepted unless it is also
  // the slot's token. Case 9 is refused with legacy_ok and hub_ok both true because n is 1.
  const Case cases[] = {
      {facts(none, false, 0, false, none, false, true), AccessVia::kViaHubToken},
      {facts(none, true, 1, true, none, false, false), AccessVia::kRejected},
      {facts(a, true, 1, false, none, false, false), AccessVia::kViaBinding},
      {facts(a, false, 0, true, none, false, false), AccessVia::kViaLegacySlot},
      {facts(a, false, 0, true, a, false, false), AccessVia::kViaLegacySlot},
      {facts(a, false, 0, true, "", false, false), AccessVia::kViaLegacySlot},
      {facts(a, false, 0, true, b, false, false), AccessVia::kRejected},
      {facts(a, false, 0, true, b, false, true), AccessVia::kViaHubToken},
      {facts(a, false, 0, true, b, true, true), AccessVia::kRejected},
      {facts(a, false, 1, true, none, false, true), AccessVia::kRejected},
      {facts(a, false, 0, false, none, false, true), AccessVia::kViaHubToken},
      {facts(a, false, 0, false, none, true, true), AccessVia::kRejected},
      {facts(a, false, 0, false, none, false, false), AccessVia::kRejected},
  };
  // Loops by index so that a failure names the row, counted from 0.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(decide_access(cases[i].facts), cases[i].via) << "case " << i;
  }
}

}  // namespace
