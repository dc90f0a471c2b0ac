// The roster pass against the fake cloud's hub API: a real hub state over a private APPDATA with a
// test clock, the real hub API client, bindings.toml and config.toml on disk and the hub log.
#include "core/station/reconcile.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/config/config_store.hpp"
#include "core/hub/lumetra_state.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/station/hub_api_client.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "core/ws/pairing_state.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::station {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// Runs whole passes of roster_reconcile() and checks what they leave behind: the entries in
// bindings.toml, the requests the fake cloud logged, the hub log and the wakes. A test usually
// saves entries with seed(), scripts the cloud's replies, calls run(), which blocks until the pass
// ends, and then reads on_disk(), posted() and tagged(). A pass that finds entries to remove
// fetches the roster a second time and removes them if both evaluations agree, so the scripted
// replies have to account for that second request. For removed entries whose row is revoked it
// then sends detach-ack and revoke-ack, if the entry has a proof.
constexpr const char* kReconcileAnonKey = "anon-key-for-reconcile";
constexpr const char* kRosterPath = "/api/corvanes/roster";
// Logged when a refusal starts a streak. In that round the entries get no mark yet; the second
// refused round sets it.
constexpr const char* kFirstRefusal =
    "对账鉴权皆被拒（第 1 轮）：暂不打待清理注记，等下一轮复核（令牌转交窗口内不误报）";
// A prefix: the error text of the failed fetch follows it directly.
constexpr const char* kSecondFetchFailed = "对账二次拉取失败，整轮不删（§7.4 守卫②）: ";
constexpr const char* kGuardGaveUp =
    "对账删除整轮放弃：二次复核不一致（roster_epoch 或候选集在评估期变化），下周期重来（§7.4 守卫②）";

// Fields in extra are added to the two basic ones. A field left out is absent from the reply,
// which the pass treats differently from a null, as the display names show.
json row(const std::string& id, const std::string& state, json extra = json::object()) {
  json r = {{"id", id}, {"binding_state", state}};
  r.update(extra);
  return r;
}

std::vector<std::string> chain_lines(const std::vector<std::string>& tagged, const std::string& step) {
  std::vector<std::string> out;
  for (const auto& line : tagged) {
    // The space after the step name ends the match there, so a longer step name that begins the
    // same way is not picked up.
    if (line.find("[chain] step=" + step + " ") != std::string::npos) out.push_back(line);
  }
  return out;
}

class ReconcileTest : public ::testing::Test {
 protected:
  // The members are ready before this body runs, so APPDATA already points at the private folder
  // when the hub state is created.
  ReconcileTest() {
    config::HubConfig config;
    config.hub.hub_id = "hub-local-1";
    config.hub.token_salt = "0123456789abcdef0123456789abcdef";
    config.hub.pairing_code = "234567";
    config.cloud.supabase_anon_key = kReconcileAnonKey;
    // The hub gets the test's own clock, so times written by a pass can be compared exactly with
    // now().
    hub_ = ws::create_hub_state(std::move(config), hub::HubStateOptions{.clock = clock_});
    // The reconcile and lumetra parts are set by hand here; the tests read the refusal count and
    // the wakes through them.
    hub_->reconcile_state.set(std::make_shared<ReconcileState>());
    hub_->lumetra.set(std::make_shared<lumetra::LumetraState>());
    log_start_ = log_.tagged().size();  // past the pipeline's own start line
  }

  WallTime now() const { return clock_->wall_now(); }
  std::string base() const { return cloud_.plain_base_url(); }

  // A roster reply taken at the clock's time, with the grace of 10 minutes.
  json roster(const json& rows, const json& config = json::object()) const {
    // The snapshot time is fixed when the reply is built, not when it is sent. A test that moves
    // the clock has to do so before it builds the reply.
    return {{"rows", rows}, {"count", rows.size()}, {"snapshot_at", format_rfc3339(now())}, {"config", config}};
  }
  // Replies are handed out in order, and a list of one serves repeated requests. Calling this
  // again within a test puts new replies in place of the old ones.
  void roster_responses(const json& responses) {
    cloud_.add_route({{"method", "GET"}, {"path", kRosterPath}, {"responses", responses}});
  }
  void roster_rows(const json& rows) { roster_responses(json::array({{{"json", roster(rows)}}})); }
  // The {row} part stands for the row id, so one list of replies serves the acknowledgements of
  // several rows.
  void action_responses(const std::string& action, const json& responses) {
    cloud_.add_route({{"method", "POST"}, {"path", "/api/corvanes/{row}/" + action}, {"responses", responses}});
  }

  void run(ReconcileOptions options = {}) { runtime_.block_on(roster_reconcile(hub_, api_, options)); }

  // The defaults make an entry that can fetch the roster and that may be removed: active, with a
  // proof, on the fake cloud's base and bound 24 hours ago, well past the grace of 10 minutes. A
  // test that wants an entry spared has to change one of these or give it a row.
  ws::BindingEntry entry(const std::string& row_id, ws::BindingState state = ws::BindingState::kActive,
                         std::optional<std::string> proof = "proof-digest") const {
    ws::BindingEntry e;
    e.local_key = row_id;
    e.hub_row_id = row_id;
    e.origin = "https://wms.quillory.example";
    e.org_id = "org-1";
    e.api_base = base();
    e.device_token_hash = std::move(proof);
    e.state = state;
    e.bound_at = now() - 24h;
    return e;
  }
  // Replaces the entries in memory and saves them, so the pass and on_disk() start from the same
  // list. The write lock ends with the function; held any longer, it would block the pass.
  void seed(std::vector<ws::BindingEntry> entries) {
    auto file = hub_->roster().file().write_blocking();
    file->entries = std::move(entries);
    ASSERT_TRUE(ws::save_bindings_file(*file));
  }
  std::filesystem::path folder() const { return dir_.path() / "QuilloryHub"; }
  // Reads the file again, so a change made in memory but not saved does not show. A failed load is
  // reported as a test failure and yields an empty file.
  ws::BindingsFile on_disk() const {
    auto file = ws::load_bindings_file(folder());
    EXPECT_TRUE(file) << file.error().text;
    return file ? *file : ws::BindingsFile{};
  }
  static std::vector<std::string> keys(const ws::BindingsFile& file) {
    std::vector<std::string> out;
    for (const auto& e : file.entries) out.push_back(e.local_key);
    return out;
  }
  json roster_requests() { return cloud_.log({{"kind", "http"}, {"path", kRosterPath}}); }
  // The roster path has the same prefix, so the filter on POST is what keeps the fetches out.
  json actions() { return cloud_.log({{"kind", "http"}, {"method", "POST"}, {"path_prefix", "/api/corvanes/"}}); }
  // "row/action" of every POST, in order.
  std::vector<std::string> posted() {
    std::vector<std::string> out;
    for (const json& request : actions()) {
      // Cuts the prefix off: "/api/corvanes/tomb/detach-ack" becomes "tomb/detach-ack".
      out.push_back(request["path"].get<std::string>().substr(std::string_view("/api/corvanes/").size()));
    }
    return out;
  }
  // Headers are logged as pairs of name and value. The name is compared exactly, including its
  // case, and the first match wins.
  static std::optional<std::string> header_of(const json& request, const std::string& name) {
    for (const json& header : request["headers"]) {
      if (header[0] == name) return header[1].get<std::string>();
    }
    return std::nullopt;
  }
  std::vector<std::string> tagged() const {
    std::vector<std::string> out;
    const std::vector<std::string> all = log_.tagged();
    // Starts behind the lines written during construction and drops debug lines, so a test can
    // list the exact lines of its passes.
    for (std::size_t i = log_start_; i < all.size(); ++i) {
      if (!all[i].starts_with("DEBUG")) out.push_back(all[i]);
    }
    return out;
  }
  std::uint32_t refused_cycles() const { return hub_->reconcile_state.get()->roster_auth_refused_cycles.load(); }
  // Waiting zero seconds takes a permit that is already there and otherwise gives up. A permit is
  // used up by asking, so a second call tells whether more than one was stored.
  bool permit(runtime::Notify& wake) { return runtime_.block_on(wake.wait_for(0s)); }

  // Order matters from here on: the folder must exist before APPDATA is pointed at it, and the
  // clock before the hub state that the constructor builds on it. Destruction runs the other way
  // round.
  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  testing::LogCapture log_{"debug"};
  std::size_t log_start_ = 0;
  testing::FakeCloud cloud_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<hub::HubState> hub_;
  std::shared_ptr<ws::HubApi> api_ = make_hub_api_client();
  runtime::TaskRuntime runtime_{2};  // last: it ends before what its tasks use
};

// ---- Fetch ----

TEST_F(ReconcileTest, NothingIsAskedWithoutHubIdOrEntries) {
  roster_rows(json::array());
  // The second round puts the hub id back and empties the entries, so each round has a single
  // reason to stay quiet. The roster route is there in both; the empty request log means that
  // nothing was asked.
  for (const bool no_hub_id : {true, false}) {
    SCOPED_TRACE(no_hub_id ? "no hub id" : "no entries");
    if (no_hub_id) {
      seed({entry("r1")});
      hub_->config.write_blocking()->hub.hub_id = "";
    } else {
      seed({});
      hub_->config.write_blocking()->hub.hub_id = "hub-local-1";
    }
    run();
    EXPECT_THAT(roster_requests(), IsEmpty());
    EXPECT_THAT(tagged(), IsEmpty());
  }
}

TEST_F(ReconcileTest, TheFirstEntryWithFullCredentialsFetches) {
  ws::BindingEntry evil = entry("r-evil");
  evil.api_base = "https://evil.example";
  ws::BindingEntry pending = entry("r-pending", ws::BindingState::kPending, "pending-proof");
  // The first entry has a proof but a base that is refused, the second has the right base but no
  // proof. The third has both and does the fetch; that it is still pending does not matter.
  seed({evil, entry("r-no-proof", ws::BindingState::kActive, std::nullopt), pending});
  roster_rows(json::array({row("r-evil", "active"), row("r-no-proof", "active"), row("r-pending", "pending")}));

  run();
  const json seen = roster_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(header_of(seen[0], "x-hub-row-id"), "r-pending");
  EXPECT_EQ(header_of(seen[0], "x-hub-device-proof"), "pending-proof");
  EXPECT_EQ(header_of(seen[0], "Authorization"), std::string("Bearer ") + kReconcileAnonKey);
  // One request covers the whole list: the row ids of the two entries that could not fetch are
  // asked for as well, in the order of the entries.
  EXPECT_EQ(seen[0]["params"],
            json::parse(R"([["hub_local_id","hub-local-1"],["row_ids","r-evil,r-no-proof,r-pending"]])"));
  // The refused base is no attempt: no failure line, and the refusal streak is not touched.
  EXPECT_THAT(tagged(), Not(Contains(HasSubstr("对账拉取失败"))));
  EXPECT_EQ(refused_cycles(), 0u);
}

TEST_F(ReconcileTest, RowIdsAreTrimmedDistinctAndEncoded) {
  ws::BindingEntry spaced = entry("a b");
  spaced.hub_row_id = "  a b ";
  ws::BindingEntry blank = entry("blank", ws::BindingState::kPending, std::nullopt);
  blank.hub_row_id = "   ";
  ws::BindingEntry slashed = entry("x/y", ws::BindingState::kPending, std::nullopt);
  // The ids "  a b " and "a b" are the same after trimming and are sent once, the blank one is
  // left out, and the slash in "x/y" is encoded. The comma between ids stays as it is, since it
  // separates them.
  seed({spaced, blank, entry("a b", ws::BindingState::kPending, std::nullopt), slashed});
  roster_rows(json::array({row("  a b ", "active"), row("a b", "active"), row("x/y", "active")}));

  run();
  const json seen = roster_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["query"], "hub_local_id=hub-local-1&row_ids=a%20b,x%2Fy");
}

// ---- Refusals ----

TEST_F(ReconcileTest, RefusalStreakOverCycles) {
  seed({entry("r1"), entry("r2", ws::BindingState::kActive, std::nullopt),
        entry("r3", ws::BindingState::kPending, std::nullopt)});
  // One reply for each of the five passes, with the streak going 1, 1, 2, 0, 1. The 503 neither
  // adds to it nor ends it. The pass with the roster uses a single reply, because r3, which has no
  // row, is pending and so not up for removal; a second fetch there would use up the 403 meant for
  // the last pass.
  roster_responses(json::array({{{"status", 401}},
                                {{"status", 503}, {"text", "busy"}},
                                {{"status", 401}},
                                {{"json", roster(json::array({row("r1", "active"), row("r2", "pending")}))}},
                                {{"status", 403}}}));
  const auto notes = [&] {
    std::vector<std::optional<std::string>> out;
    for (const auto& e : on_disk().entries) out.push_back(e.cloud_missing_note);
    return out;
  };
  const std::vector<std::optional<std::string>> none(3);
  const std::optional<std::string> mark = std::string(kCloudMissingNote);

  run();
  EXPECT_EQ(refused_cycles(), 1u);
  EXPECT_THAT(tagged(), ElementsAre("WARN 对账拉取失败（条目 r1）: AUTH: roster 被拒 401 Unauthorized",
                                    std::string("WARN ") + kFirstRefusal));
  EXPECT_EQ(notes(), none);

  // Remembers where the second pass starts in the log, so that its lines can be compared on their
  // own.
  const std::size_t before_503 = tagged().size();
  run();
  EXPECT_EQ(refused_cycles(), 1u);
  const std::vector<std::string> after_503 = tagged();
  EXPECT_THAT(std::vector<std::string>(after_503.begin() + static_cast<std::ptrdiff_t>(before_503), after_503.end()),
              ElementsAre("WARN 对账拉取失败（条目 r1）: roster 被拒 503 Service Unavailable: busy"));
  EXPECT_EQ(notes(), none);

  run();
  EXPECT_EQ(refused_cycles(), 2u);
  EXPECT_THAT(
      tagged(),
      Contains("WARN 对账鉴权累计 2 轮皆被拒（自上次成功以来）：已给本地条目打待清理注记，不删任何条目（§7.4）"));
  // Both active entries are marked, even r2, which has no proof and asked nothing itself. The
  // pending r3 is not.
  EXPECT_EQ(notes(), (std::vector<std::optional<std::string>>{mark, mark, std::nullopt}));
  EXPECT_THAT(keys(on_disk()), ElementsAre("r1", "r2", "r3"));

  // A roster resets the streak and clears the marks of living bindings in the same cycle.
  run();
  EXPECT_EQ(refused_cycles(), 0u);
  // The row of r1 is active and that of r2 pending; both count as living and clear the mark.
  EXPECT_EQ(notes(), none);
  EXPECT_THAT(tagged(), Contains("INFO 对账清除待清理注记：条目 r2 的云端绑定仍存活（§7.4 注记自动收敛）"));

  run();
  // 403 counts as a refusal just like 401, and after a good roster the count starts again at one,
  // with the mild message of a first round.
  EXPECT_EQ(refused_cycles(), 1u);
  EXPECT_EQ(tagged().back(), std::string("WARN ") + kFirstRefusal);
}

TEST_F(ReconcileTest, MarksClearWhileTheCloudBindingLives) {
  // Marked entries are pending and have no proof. They therefore cannot do the fetch, and a
  // revoked or absent row does not get them removed, so the fate of the mark can be seen.
  const auto marked = [&](const std::string& key, std::optional<std::string> row_id, const std::string& org) {
    ws::BindingEntry e = entry(key, ws::BindingState::kPending, std::nullopt);
    e.hub_row_id = std::move(row_id);
    e.org_id = org;
    e.cloud_missing_note = std::string(kCloudMissingNote);
    return e;
  };
  // The entry "fetcher" is here to ask for the roster, and its row is the one that shows org-live
  // to be alive.
  seed({entry("fetcher"), marked("own-active", "own-active", "org-gone"),
        marked("own-pending", "own-pending", "org-gone"), marked("rowless", std::nullopt, "org-live"),
        marked("revoked-org-alive", "revoked-org-alive", "org-live"),
        marked("revoked-org-gone", "revoked-org-gone", "org-gone"), marked("rowless-no-org", std::nullopt, ""),
        marked("suspended", "suspended", "org-gone")});
  roster_rows(json::array({row("fetcher", "active", {{"organization_id", "org-live"}}), row("own-active", "active"),
                           row("own-pending", "pending"), row("revoked-org-alive", "revoked"),
                           row("revoked-org-gone", "revoked"), row("suspended", "suspended")}));

  run();
  std::vector<std::string> still_marked;
  for (const auto& e : on_disk().entries) {
    if (e.cloud_missing_note) still_marked.push_back(e.local_key);
  }
  // A mark goes when the entry's own row is active or pending, or when its organization has a
  // living row; that second way clears "rowless" and "revoked-org-alive". It stays for a revoked
  // row in an organization without living rows, for a suspended row, and for an entry with neither
  // row nor organization, whose empty org must not match the rows that name none.
  EXPECT_THAT(still_marked, UnorderedElementsAre("revoked-org-gone", "rowless-no-org", "suspended"));
}

// ---- Roster data ----

TEST_F(ReconcileTest, RosterSettingsReachTheHubState) {
  seed({entry("r1")});
  EXPECT_EQ(hub_->pairing().roster_interval_minutes.get(), std::nullopt);
  EXPECT_EQ(hub_->pairing().browser_slot_limit.get(), std::nullopt);
  struct Case {
    json config;
    std::int64_t ttl;
    std::uint64_t slots;
  };
  // The minutes are taken as sent, even -3, and become 10 when absent. The slot limit is cut off
  // at zero from below, so -5 gives 0, and becomes 4 when absent. The same hub serves all four
  // cases, so the last one also shows that defaults overwrite the values of an earlier roster.
  const Case cases[] = {
      {{{"pair_pending_ttl_minutes", 7}, {"browser_slot_max", 6}}, 7, 6},
      {{{"pair_pending_ttl_minutes", -3}, {"browser_slot_max", 0}}, -3, 0},
      {{{"browser_slot_max", -5}}, 10, 0},
      {json::object(), 10, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump());
    roster_responses(json::array({{{"json", roster(json::array({row("r1", "active")}), c.config)}}}));
    run();
    EXPECT_EQ(hub_->pairing().roster_interval_minutes.get(), c.ttl);
    EXPECT_EQ(hub_->pairing().browser_slot_limit.get(), c.slots);
  }
}

TEST_F(ReconcileTest, SlotRevocationsRemoveTheSlotOnceWithOneAudit) {
  ws::BindingEntry e = entry("r1");
  e.browser_slots = {ws::BrowserSlot{"s1", "hash-1", "Desk A", now() - 2h, std::nullopt},
                     ws::BrowserSlot{"s2", "hash-2", "Desk B", now() - 1h, std::nullopt},
                     ws::BrowserSlot{"s3", "hash-3", "Desk C", now() - 1h, std::nullopt}};
  seed({e});
  // The request for s1 comes twice. The first one removes the slot, the second finds nothing and
  // must leave no audit, so three requests make two audits. The first requested_at is not a valid
  // time either, which must not stop the revocation.
  roster_rows(json::array({row("r1", "active",
                               {{"browser_slot_revoke_requests",
                                 json::array({{{"slot_id", "s1"}, {"requested_at", "2024-05-01T08:00:00Z \"x\""}},
                                              {{"slot_id", "s1"}},
                                              {{"slot_id", "s2"}}})}})}));

  run();
  const ws::BindingsFile file = on_disk();
  ASSERT_EQ(file.entries.size(), 1u);
  ASSERT_EQ(file.entries[0].browser_slots.size(), 1u);
  EXPECT_EQ(file.entries[0].browser_slots[0].slot_id, "s3");
  const auto& audits = file.entries[0].pending_grant_audits;
  ASSERT_EQ(audits.size(), 2u);
  for (std::size_t i = 0; i < audits.size(); ++i) {
    EXPECT_EQ(audits[i].action, "browser_grant_revoked");
    EXPECT_EQ(audits[i].via, "cloud_revoke");
    EXPECT_EQ(audits[i].reason, "cloud_revoke");
    EXPECT_EQ(audits[i].origin, "https://wms.quillory.example");
    EXPECT_EQ(audits[i].operator_name, std::nullopt);
    // The audit carries the time at which the hub did it, not the requested_at from the cloud.
    EXPECT_EQ(audits[i].issued_at, now());
    EXPECT_FALSE(audits[i].event_id.empty());
  }
  EXPECT_EQ(audits[0].slot_id, "s1");
  EXPECT_EQ(audits[0].slot_label, "Desk A");
  EXPECT_EQ(audits[1].slot_id, "s2");
  EXPECT_EQ(audits[1].slot_label, "Desk B");
  // The requested time is logged as text with its quotes escaped, or as None when the request has
  // none.
  EXPECT_THAT(
      tagged(),
      ElementsAre(
          "INFO 云端逐槽吊销已执行：条目 r1 槽 s1（requested_at=Some(\"2024-05-01T08:00:00Z \\\"x\\\"\")，配对合一稿 §5.2）",
          "INFO 云端逐槽吊销已执行：条目 r1 槽 s2（requested_at=None，配对合一稿 §5.2）"));
}

TEST_F(ReconcileTest, ABlockedSaveIsLoggedAndTheNextRequestStillTried) {
  ws::BindingEntry e = entry("r1");
  e.browser_slots = {ws::BrowserSlot{"s1", "hash-1", "Desk A", now(), std::nullopt},
                     ws::BrowserSlot{"s2", "hash-2", "Desk B", now(), std::nullopt}};
  seed({e});
  // A directory under this name makes saving the bindings fail. It is created after seed(), which
  // has to save itself.
  std::filesystem::create_directory(folder() / "bindings.toml.new");
  roster_rows(json::array({row(
      "r1", "active", {{"browser_slot_revoke_requests", json::array({{{"slot_id", "s1"}}, {{"slot_id", "s2"}}})}})}));

  run();
  std::vector<std::string> failures;
  for (const auto& line : tagged()) {
    if (line.find("云端逐槽吊销执行失败") != std::string::npos) failures.push_back(line);
  }
  // Two failures, so the one for s1 did not end the loop over the requests. Both slots are still
  // on disk, which leaves them for the next pass.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_THAT(failures[0], ::testing::StartsWith("WARN 云端逐槽吊销执行失败（条目 r1 槽 s1，下轮重试）: "));
  EXPECT_THAT(failures[1], ::testing::StartsWith("WARN 云端逐槽吊销执行失败（条目 r1 槽 s2，下轮重试）: "));
  EXPECT_EQ(on_disk().entries.at(0).browser_slots.size(), 2u);
}

TEST_F(ReconcileTest, DisplayNamesFollowTheRows) {
  std::vector<ws::BindingEntry> entries;
  for (const char* id : {"keep", "clear", "set", "legacy"}) {
    ws::BindingEntry e = entry(id);
    e.display_name = "Old";
    entries.push_back(e);
  }
  seed(entries);
  {
    // The block gives the lock back before the pass needs the configuration. Naming "legacy" as
    // the hub's own row ties that entry to the configuration, so its display name has to reach
    // config.toml as well as bindings.toml.
    auto config = hub_->config.write_blocking();
    config->cloud.hub_row_id = "legacy";
    config->hub.display_name = "Old";
  }
  // The rows cover the three cases: no field keeps the old name, null clears it, and text replaces
  // it.
  const auto rows = [](const std::string& legacy_name) {
    return json::array({row("keep", "active"), row("clear", "active", {{"display_name", nullptr}}),
                        row("set", "active", {{"display_name", "Packing 3"}}),
                        row("legacy", "active", {{"display_name", legacy_name}})});
  };
  roster_rows(rows("Front desk"));

  run();
  std::vector<std::optional<std::string>> names;
  for (const auto& e : on_disk().entries) names.push_back(e.display_name);
  EXPECT_EQ(names, (std::vector<std::optional<std::string>>{"Old", std::nullopt, "Packing 3", "Front desk"}));
  EXPECT_EQ(hub_->config.read_blocking()->hub.display_name, "Front desk");
  auto saved = config::load_config(nullptr, *clock_);
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(saved->hub.display_name, "Front desk");

  // A configuration that cannot be saved (a secret without a sealer) keeps the old name in memory
  // and on disk; the next cycle saves.
  hub_->config.write_blocking()->edge_console.claim_token = SecretText("claim-secret");
  roster_rows(rows("Back desk"));
  run();
  EXPECT_EQ(hub_->config.read_blocking()->hub.display_name, "Front desk");
  EXPECT_EQ(config::load_config(nullptr, *clock_)->hub.display_name, "Front desk");
  // Bindings and configuration are saved separately: the entry already has the new name although
  // the configuration could not take it.
  EXPECT_EQ(on_disk().entries.at(3).display_name, "Back desk");

  hub_->config.write_blocking()->edge_console.claim_token.reset();
  // The roster is the same as before and the entry is already named "Back desk". The configuration
  // still catches up, so its name must be compared with the row and not be tied to a change in the
  // entry.
  run();
  EXPECT_EQ(hub_->config.read_blocking()->hub.display_name, "Back desk");
  EXPECT_EQ(config::load_config(nullptr, *clock_)->hub.display_name, "Back desk");
}

// ---- Settling rows ----

TEST_F(ReconcileTest, RowsSettleOnTheirEntriesAndShellsStandForMissingOnes) {
  // Its row is active as well, but without its credential the entry must not be healed; it stays
  // pending with no cloud state.
  ws::BindingEntry lost = entry("lost", ws::BindingState::kPending);
  lost.credential_missing = true;
  seed({entry("fetcher"), entry("healing", ws::BindingState::kPending), lost});
  // Moves the clock away from the time of seeding, so that the confirmation times below are known
  // to come from this pass.
  clock_->advance(5s);
  // Four rows have no entry. Active and suspended ones get a shell, revoked and pending ones do
  // not, so two shells follow the seeded entries in the order of their rows.
  roster_rows(
      json::array({row("fetcher", "active"), row("healing", "active"), row("lost", "active"),
                   row("new-active", "active", {{"organization_id", "org-9"}}), row("new-suspended", "suspended"),
                   row("new-revoked", "revoked"), row("new-pending", "pending")}));

  run();
  ws::BindingsFile file = on_disk();
  EXPECT_THAT(keys(file), ElementsAre("fetcher", "healing", "lost", "shell_new-active", "shell_new-suspended"));
  const ws::BindingEntry& healed = file.entries[1];
  EXPECT_EQ(healed.state, ws::BindingState::kActive);
  EXPECT_EQ(healed.cloud_state, "active");
  EXPECT_EQ(healed.last_confirmed_at, now());
  const ws::BindingEntry& untouched = file.entries[2];
  EXPECT_EQ(untouched.state, ws::BindingState::kPending);
  EXPECT_EQ(untouched.cloud_state, std::nullopt);
  // A shell holds no proof and no base, so it can neither fetch nor acknowledge. It is pending,
  // which also keeps it out of the removals.
  for (std::size_t i : {3u, 4u}) {
    const ws::BindingEntry& shell = file.entries[i];
    EXPECT_EQ(shell.state, ws::BindingState::kPending);
    EXPECT_TRUE(shell.credential_missing);
    EXPECT_EQ(shell.device_token_hash, std::nullopt);
    EXPECT_EQ(shell.api_base, "");
    EXPECT_EQ(shell.last_confirmed_at, now());
    EXPECT_EQ(shell.bound_at, now());
  }
  EXPECT_EQ(file.entries[3].cloud_state, "active");
  EXPECT_EQ(file.entries[3].org_id, "org-9");
  EXPECT_EQ(file.entries[4].cloud_state, "suspended");
  EXPECT_EQ(file.entries[4].org_id, "");

  const auto healed_lines = chain_lines(tagged(), "pair_settle");
  // One line for the healed entry and one for each new shell. "fetcher" was active before and
  // "lost" is left alone, so neither gets one.
  ASSERT_EQ(healed_lines.size(), 3u);
  EXPECT_THAT(healed_lines[0], HasSubstr("org=org-1 hub=healing dev=- "));
  EXPECT_THAT(
      healed_lines[0],
      HasSubstr(
          "result=ok reason=healed 对账自愈：条目在位而状态未认下，云端 active 事实确认后同轮转正（配对合一稿 §4.3）"));
  EXPECT_THAT(healed_lines[1], HasSubstr("org=org-9 hub=new-active "));
  EXPECT_THAT(
      healed_lines[1],
      HasSubstr(
          "result=ok reason=diverged 对账发现云端有行而本地无条目：已立壳呈凭证已丢失（射程外不可自愈，需重新配对，配对合一稿 §4.3）"));
  // The row names no organization: the shell stores an empty text, and the log shows a dash.
  EXPECT_THAT(healed_lines[2], HasSubstr("org=- hub=new-suspended "));

  // The next cycle finds the shells and leaves them as they are.
  const std::size_t lines_before = chain_lines(tagged(), "pair_settle").size();
  // With the clock five seconds on, a shell that was written again would show the new time; the
  // check below expects it to lag by those five seconds.
  clock_->advance(5s);
  roster_rows(
      json::array({row("fetcher", "active"), row("healing", "active"), row("lost", "active"),
                   row("new-active", "active", {{"organization_id", "org-9"}}), row("new-suspended", "suspended")}));
  run();
  file = on_disk();
  EXPECT_THAT(keys(file), ElementsAre("fetcher", "healing", "lost", "shell_new-active", "shell_new-suspended"));
  EXPECT_EQ(file.entries[3].last_confirmed_at, now() - 5s);
  EXPECT_EQ(chain_lines(tagged(), "pair_settle").size(), lines_before);
}

TEST_F(ReconcileTest, AShellLaterThanTheSettledEntryIsPruned) {
  ws::BindingEntry shell = ws::create_shell_binding("r1", "org-1", "active", now(), *clock_);
  // The entry and the shell stand for the same row. The row settles on the real entry, which
  // leaves the shell nothing to stand for.
  seed({entry("r1"), shell, entry("r2")});
  roster_rows(json::array({row("r1", "active"), row("r2", "active")}));

  run();
  EXPECT_THAT(keys(on_disk()), ElementsAre("r1", "r2"));
}

// ---- Removal guards ----

TEST_F(ReconcileTest, DeletionCandidatesFollowTheGraceStateAndBase) {
  const WallTime snapshot = now();
  // Calls the rule directly with a reply built by hand, so the grace can be set freely. The base
  // is passed with a slash at its end while the entries have none; they must still count as the
  // same base.
  const auto candidates = [&](std::int64_t grace, std::vector<ws::BindingEntry> entries, const json& rows) {
    ws::RosterReply reply;
    reply.snapshot_at = snapshot;
    reply.roster_grace_minutes = grace;
    for (const json& r : rows) {
      reply.rows.push_back(
          ws::RosterRow{.row_id = r["id"].get<std::string>(), .state = r["binding_state"].get<std::string>()});
    }
    return deletion_candidates(entries, reply, base() + "/");
  };
  const auto bound = [&](const std::string& id, std::chrono::seconds before,
                         ws::BindingState state = ws::BindingState::kActive) {
    ws::BindingEntry e = entry(id, state);
    e.bound_at = snapshot - before;
    return e;
  };
  struct Case {
    std::string name;
    std::int64_t grace;
    std::vector<ws::BindingEntry> entries;
    json rows;
    std::vector<std::string> expected;
  };
  const json no_rows = json::array();
  ws::BindingEntry other_base = bound("other", 3600s);
  other_base.api_base = "https://api.quillory.example";
  ws::BindingEntry rowless = bound("rowless", 3600s);
  rowless.hub_row_id.reset();
  // An entry has to be older than the grace, not just as old: with a grace of 10 minutes, 600
  // seconds stays and 601 goes. Zero and negative graces act as one minute, hence 60 stays and 61
  // goes. With the largest grace nothing is old enough, and a subtraction that overflowed would
  // show here. Active entries alone qualify, and active, pending and suspended rows protect them,
  // while a revoked or absent row does not. Entries of another base or without a row id are left
  // out.
  const Case cases[] = {
      {"grace 0 is a minute", 0, {bound("at", 60s), bound("before", 61s)}, no_rows, {"before"}},
      {"grace -5 is a minute", -5, {bound("at", 60s), bound("before", 61s)}, no_rows, {"before"}},
      {"grace 10", 10, {bound("at", 600s), bound("before", 601s), bound("new", 0s)}, no_rows, {"before"}},
      {"huge grace", std::numeric_limits<std::int64_t>::max(), {bound("old", 3600s)}, no_rows, {}},
      {"states",
       10,
       {bound("pending", 3600s, ws::BindingState::kPending), bound("revoking", 3600s, ws::BindingState::kRevoking),
        bound("active", 3600s)},
       no_rows,
       {"active"}},
      {"row states",
       10,
       {bound("a", 3600s), bound("p", 3600s), bound("s", 3600s), bound("r", 3600s), bound("gone", 3600s)},
       json::array({row("a", "active"), row("p", "pending"), row("s", "suspended"), row("r", "revoked")}),
       {"r", "gone"}},
      {"other base and no row id", 10, {other_base, rowless, bound("same", 3600s)}, no_rows, {"same"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(candidates(c.grace, c.entries, c.rows), c.expected);
  }
  // Order does not matter but the number of copies does: {a, b, a} and {a, b, b} hold the same
  // keys and still differ.
  EXPECT_TRUE(same_candidate_set({"a", "b", "a"}, {"a", "a", "b"}));
  EXPECT_FALSE(same_candidate_set({"a", "b", "a"}, {"a", "b", "b"}));
  EXPECT_FALSE(same_candidate_set({"a"}, {"a", "a"}));
}

TEST_F(ReconcileTest, AFailedSecondFetchRemovesNothing) {
  seed({entry("r1"), entry("gone")});
  // The first reply has no row for "gone", which makes it a candidate and causes the second fetch.
  // That one fails, so the first evaluation alone must not remove it.
  roster_responses(
      json::array({{{"json", roster(json::array({row("r1", "active")}))}}, {{"status", 503}, {"text", "down"}}}));

  run();
  EXPECT_THAT(tagged(),
              Contains(std::string("WARN ") + kSecondFetchFailed + "roster 被拒 503 Service Unavailable: down"));
  EXPECT_THAT(keys(on_disk()), ElementsAre("r1", "gone"));
  EXPECT_EQ(roster_requests().size(), 2u);
}

TEST_F(ReconcileTest, ASaveDuringTheSecondFetchGivesTheRoundUp) {
  seed({entry("r1"), entry("gone")});
  const json first = roster(json::array({row("r1", "active")}));
  json held = {{"hold", true}, {"json", first}};
  // Both replies are the same, so the candidates agree and the save in between is the one thing
  // that can stop the removal. The second reply is held back to leave time for that save.
  roster_responses(json::array({{{"json", first}}, held}));

  auto pass = std::async(std::launch::async, [&] { run(); });
  // The second request shows that the first evaluation is over. A save made before this point
  // could come ahead of it and would then not count as a change.
  ASSERT_EQ(cloud_.wait_log({{"kind", "http"}, {"path", kRosterPath}}, 2).size(), 2u);
  {
    // Another task (a pairing, say) saves the roster meanwhile.
    auto file = hub_->roster().file().write_blocking();
    // Nothing in the entries changes; the save alone is enough to make the pass give up. The lock
    // has to be released before the reply is, or the pass could not get at the roster.
    ASSERT_TRUE(ws::save_bindings_file(*file));
  }
  cloud_.release_stalls();
  ASSERT_EQ(pass.wait_for(60s), std::future_status::ready);
  // Passes on an exception thrown in the other thread, which would otherwise go unnoticed.
  pass.get();
  EXPECT_THAT(tagged(), Contains(std::string("WARN ") + kGuardGaveUp));
  EXPECT_THAT(keys(on_disk()), ElementsAre("r1", "gone"));
  EXPECT_THAT(actions(), IsEmpty());
}

TEST_F(ReconcileTest, AbsentRowsAreRemovedWithoutAcknowledgement) {
  ws::BindingEntry other_base = entry("elsewhere");
  other_base.api_base = "https://api.quillory.example";
  ws::BindingEntry no_proof = entry("revoked-no-proof", ws::BindingState::kActive, std::nullopt);
  // "gone" has no row, and "revoked-no-proof" has a revoked row but no proof to acknowledge with.
  // Both are removed without a request. "elsewhere" has no row either but belongs to another base,
  // about which this roster says nothing.
  seed({entry("r1"), entry("gone"), other_base, no_proof});
  roster_rows(json::array({row("r1", "active"), row("revoked-no-proof", "revoked")}));

  run();
  EXPECT_THAT(keys(on_disk()), ElementsAre("r1", "elsewhere"));
  EXPECT_THAT(tagged(), Contains("INFO 对账删除本地条目 gone（云端已无此绑定/已吊销，§7.4 三重守卫通过）"));
  EXPECT_THAT(tagged(), Contains("INFO 对账删除本地条目 revoked-no-proof（云端已无此绑定/已吊销，§7.4 三重守卫通过）"));
  EXPECT_THAT(actions(), IsEmpty());
  // The wakes come with an accepted detach-ack, and here none was sent.
  EXPECT_FALSE(permit(hub_->pairing().bindings_wake));
}

// ---- Acknowledgements ----

TEST_F(ReconcileTest, RevokedRowsAreAcknowledgedToTheirOwnBase) {
  ws::BindingEntry legacy = entry("legacy");
  legacy.org_id = "org-7";
  ws::BindingEntry plain = entry("plain");
  // The extra slashes must not make this another base, and they must not get into the path of the
  // acknowledgements.
  plain.api_base = base() + "///";
  seed({entry("r1"), legacy, plain});
  hub_->config.write_blocking()->cloud.hub_row_id = "legacy";
  // Absent from the first roster, revoked in the second: both evaluations list the bindings.
  roster_responses(json::array(
      {{{"json", roster(json::array({row("r1", "active")}))}},
       {{"json", roster(json::array({row("r1", "active"), row("legacy", "revoked"), row("plain", "revoked")}))}}}));
  action_responses("detach-ack", json::array({{{"status", 200}}}));
  action_responses("revoke-ack", json::array({{{"status", 204}}}));

  // The second roster alone calls the two rows revoked, so the acknowledgements follow the second
  // evaluation; judged by the first, these entries would go without any.
  run();
  EXPECT_THAT(keys(on_disk()), ElementsAre("r1"));
  EXPECT_THAT(posted(), ElementsAre("legacy/detach-ack", "legacy/revoke-ack", "plain/detach-ack", "plain/revoke-ack"));
  const json seen = actions();
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // Requests 0 and 2 are the detach-acks of "legacy" and "plain", 1 and 3 their revoke-acks. Just
  // the first concerns the row named in the configuration, so legacy_row is true for index 0.
  for (const std::size_t i : {0u, 2u}) {
    const json body = json::parse(seen[i]["body"].get<std::string>());
    EXPECT_TRUE(std::regex_match(body["trace_id"].get<std::string>(), uuid_v4)) << body;
    EXPECT_EQ(body["executed_at"], format_rfc3339(now(), TimeForm::kOffset));
    EXPECT_THAT(body["executed_at"].get<std::string>(), HasSubstr("+00:00"));
    EXPECT_EQ(body["binding_removed"], true);
    EXPECT_EQ(body["legacy_row"], i == 0);
    EXPECT_EQ(body["woken"], json::array({"bindings", "lm", "vision"}));
    EXPECT_EQ(header_of(seen[i], "x-hub-device-proof"), "proof-digest");
  }
  EXPECT_EQ(seen[1]["body"], "{}");
  const auto ok_lines = chain_lines(tagged(), "detach_ack");
  ASSERT_EQ(ok_lines.size(), 2u);
  EXPECT_THAT(ok_lines[0], ::testing::StartsWith("INFO [chain] step=detach_ack org=org-7 hub=legacy dev=- trace="));
  EXPECT_THAT(
      ok_lines[0],
      HasSubstr(
          " dur_ms=- result=ok reason=poll_reconcile_fallback 轮询对账补发 detach-ack（解绑广播未达/已丢失，墓碑条目删除同轮回执）"));
}

TEST_F(ReconcileTest, DetachRetriesWithBothPausesThenWakesTheLoops) {
  seed({entry("r1"), entry("tomb")});
  roster_rows(json::array({row("r1", "active"), row("tomb", "revoked")}));
  action_responses("detach-ack", json::array({{{"status", 500}}, {{"status", 500}}, {{"status", 200}}}));
  action_responses("revoke-ack", json::array({{{"status", 200}}}));
  // The two pauses differ clearly, so swapping them fails the test: the second gap would then be
  // about 0.3 seconds and not 1.2.
  const ReconcileOptions options{.first_retry_pause = 300ms, .second_retry_pause = 1200ms};

  run(options);
  EXPECT_THAT(posted(), ElementsAre("tomb/detach-ack", "tomb/detach-ack", "tomb/detach-ack", "tomb/revoke-ack"));
  const json seen = actions();
  // The gaps are real seconds between requests as the cloud logged them, not test clock time. They
  // are checked from below, because a slow machine can only make them longer.
  const double first_gap = seen[1]["time"].get<double>() - seen[0]["time"].get<double>();
  const double second_gap = seen[2]["time"].get<double>() - seen[1]["time"].get<double>();
  EXPECT_GE(first_gap, 0.3);
  EXPECT_GE(second_gap, 1.2);
  const auto lines = chain_lines(tagged(), "detach_ack");
  // Three tries end in one line, for the final result; the two failed ones are not reported as
  // failures of the step.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("result=ok"));
  for (runtime::Notify* wake : {&hub_->pairing().bindings_wake, &hub_->lumetra.get()->lumetra_registry_wake,
                                &hub_->reconcile_state.get()->vision_sync_wake}) {
    EXPECT_TRUE(permit(*wake));
    EXPECT_FALSE(permit(*wake));  // one permit, not one per wake
  }
  // The live wake is not among those raised by a removal.
  EXPECT_FALSE(permit(hub_->lumetra.get()->lumetra_live_wake));
}

TEST_F(ReconcileTest, ARefusedDetachStopsAtOnceAndRevokeAckStillGoes) {
  seed({entry("r1"), entry("tomb")});
  roster_rows(json::array({row("r1", "active"), row("tomb", "revoked")}));
  // The 200 is there for a retry that must not happen: unlike a 500, a 401 ends the tries at once.
  // One detach-ack in the list of posts shows that the second reply was not used.
  action_responses("detach-ack", json::array({{{"status", 401}}, {{"status", 200}}}));
  action_responses("revoke-ack", json::array({{{"status", 500}, {"text", "later"}}}));

  run();
  // The revoke-ack goes out even though the detach-ack was refused, and its own 500 is not
  // retried.
  EXPECT_THAT(posted(), ElementsAre("tomb/detach-ack", "tomb/revoke-ack"));
  const auto lines = chain_lines(tagged(), "detach_ack");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("WARN [chain] step=detach_ack org=org-1 hub=tomb "));
  EXPECT_THAT(
      lines[0],
      HasSubstr(
          "result=fail reason=detach_ack_failed 轮询对账补发 detach-ack 未成（继续 revoke-ack，云端呈现保持待确认）: AUTH: detach-ack 被拒 401 Unauthorized"));
  EXPECT_THAT(
      tagged(),
      Contains(
          "WARN 墓碑 revoke-ack 失败（行 tomb，墓碑保留期内云端仍可再对账）: revoke-ack 被拒 500 Internal Server Error: later"));
  // The local entry is gone although both acknowledgements failed: the removal does not depend on
  // them. The wakes do, and stay quiet.
  EXPECT_THAT(keys(on_disk()), ElementsAre("r1"));
  EXPECT_FALSE(permit(hub_->pairing().bindings_wake));
  EXPECT_FALSE(permit(hub_->lumetra.get()->lumetra_registry_wake));
  EXPECT_FALSE(permit(hub_->reconcile_state.get()->vision_sync_wake));
}

}  // namespace
}  // namespace corvane::station
