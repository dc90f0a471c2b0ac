// The claim pass figures, the pending-verdict tables with their deadlines (on a test clock), one
// session moved by sixteen threads at once, and the failure outcome post against the fake cloud.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hub/live_report_state.hpp"
#include "core/live/live_debug.hpp"
#include "core/live/live_report.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/hub_api_target.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::live {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::UnorderedElementsAre;

// The keys come in the table's own order, so the callers compare them without regard to order.
std::vector<std::string> keys(const PendingTable& table) {
  std::vector<std::string> out;
  for (const auto& [session, pending] : table) out.push_back(session);
  return out;
}

class LiveVerdicts : public ::testing::Test {
 protected:
  // The debug parameters are not part of state_ but shared by the whole process, and one test
  // lowers the verdict deadline to 30 s. Restoring the defaults here, which also happens after a
  // failed assertion, keeps that value out of the tests that follow.
  ~LiveVerdicts() override { live_debug_state_changed(default_live_debug_params()); }

  MonoTime now() const { return clock_.mono_now(); }
  // Hands back a copy, and all zeros for a row that does not exist. Zero figures therefore do not
  // show that a row is missing; has_stats is there for that question.
  HubClaimStats stats(const std::string& hub_row_id) {
    return state_.with([&](const LiveReportData& data) {
      const auto found = data.hub_stats.find(hub_row_id);
      return found == data.hub_stats.end() ? HubClaimStats{} : found->second;
    });
  }
  bool has_stats(const std::string& hub_row_id) {
    return state_.with([&](const LiveReportData& data) { return data.hub_stats.contains(hub_row_id); });
  }
  // A copy of all tables taken in one go, so a test can walk it while it changes the state. Each
  // call takes a new one: a copy kept in a variable does not see later changes.
  LiveReportData data() {
    return state_.with([](const LiveReportData& d) { return d; });
  }

  TestClock clock_;
  LiveReportState state_;
};

TEST_F(LiveVerdicts, ClaimRoundsKeepTheFailStreak) {
  struct Step {
    const char* outcome;
    std::uint64_t rows;
    std::uint64_t streak;
  };
  // Each row gives an outcome, its row count and the streak expected after it. The fetch and proof
  // failures add one, exact "ok_empty" and "ok_rows" reset to 0, and the rest leave the streak as
  // it was. "OK_EMPTY" in capitals is such an unknown word: the streak stays at 3.
  const Step steps[] = {
      {"fetch_failed", 0, 1},       {"proof_invalid", 0, 2}, {"machine_not_ready", 0, 2},
      {"proof_not_enrolled", 0, 3}, {"OK_EMPTY", 9, 3},      {"claim_later", 0, 3},
      {"ok_empty", 0, 0},           {"fetch_failed", 0, 1},  {"ok_rows", 4, 0},
  };
  EXPECT_EQ(get_claim_fetch_fail_streak(state_, "row-1"), 0u);
  EXPECT_FALSE(has_stats("row-1"));  // reading creates nothing
  std::uint64_t round = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.outcome);
    clock_.advance(250ms);
    record_claim_round(state_, "row-1", step.outcome, step.rows, clock_.wall_now());
    ++round;
    const HubClaimStats s = stats("row-1");
    EXPECT_EQ(s.claim_fetch_fail_streak, step.streak);
    EXPECT_EQ(get_claim_fetch_fail_streak(state_, "row-1"), step.streak);
    // Every round counts here, also one whose outcome leaves the streak alone, and its row count
    // and outcome text are stored as given.
    EXPECT_EQ(s.rounds, round);
    EXPECT_EQ(s.last_claim_rows, step.rows);
    EXPECT_EQ(s.last_claim_outcome, step.outcome);
  }
  // 1700000000 s plus nine quarter seconds, in the report's time text.
  EXPECT_EQ(stats("row-1").last_round_at, "2023-11-14T22:13:22.250+00:00");
  EXPECT_EQ(get_claim_fetch_fail_streak(state_, "row-2"), 0u);
}

// The code the reply names decides; the words of the text never do.
TEST_F(LiveVerdicts, FailedFetchesAreClassifiedByTheReplyCode) {
  // The first field of each is one of the outcome words that raise the fail streak in the test
  // above, so whichever class an error falls into, recording it as a round counts as a failed
  // fetch.
  const ClaimFetchFailure invalid{"proof_invalid", "claim_proof_invalid", "LIVE_CLAIM_FETCH_FAILED"};
  const ClaimFetchFailure not_enrolled{"proof_not_enrolled", "claim_proof_not_enrolled", "LIVE_CLAIM_FETCH_FAILED"};
  const ClaimFetchFailure plain{"fetch_failed", "claim_fetch", "LIVE_CLAIM_FETCH_FAILED"};
  const struct {
    Error error;
    ClaimFetchFailure failure;
  } cases[] = {
      {Error{.text = R"(机器通道被拒 401 Unauthorized：{"code":"HUB_PROOF_INVALID"})",
             .status = 401,
             .peer_code = "HUB_PROOF_INVALID"},
       invalid},
      {Error{.text = R"(机器通道被拒 403 Forbidden：{"code":"HUB_PROOF_NOT_ENROLLED","also":"HUB_PROOF_INVALID"})",
             .status = 403,
             .peer_code = "HUB_PROOF_NOT_ENROLLED"},
       not_enrolled},
      {Error{.text = "机器通道请求失败：upstream said HUB_PROOF_INVALID"}, plain},
      {Error{.text = "hub_proof_invalid", .peer_code = "hub_proof_invalid"}, plain},
      {Error{.text = "机器通道请求失败：Connection refused"}, plain},
      {Error{}, plain},
  };
  // The 403 case names both codes in its text and follows peer_code. A code that appears in the
  // text alone, or in lower case, gives the plain failure, and so does an empty error.
  for (const auto& c : cases) EXPECT_EQ(classify_claim_fetch_error(c.error), c.failure) << c.error.text;
}

// A true verdict counts as active and a false one as failed. A row comes into being with its first
// figure, as row-2 does through the watchdog alone, and verdicts leave the round figures
// untouched.
TEST_F(LiveVerdicts, VerdictsAndWatchdogTimeoutsCountPerHubRow) {
  record_live_verdict(state_, "row-1", true);
  record_live_verdict(state_, "row-1", false);
  record_live_verdict(state_, "row-1", false);
  record_watchdog_timeout(state_, "row-2");
  const HubClaimStats one = stats("row-1");
  EXPECT_EQ(one.verdicts_active, 1u);
  EXPECT_EQ(one.verdicts_failed, 2u);
  EXPECT_EQ(one.rounds, 0u);
  EXPECT_EQ(one.last_round_at, std::nullopt);
  EXPECT_EQ(stats("row-2").watchdog_timeouts, 1u);
  EXPECT_TRUE(has_stats("row-2"));
}

// Follows entries through the three tables. A claim takes the session out of the signalled table,
// and a start takes it out of the claimed one, keeping the hub row and time of the claim, so the
// verdict deadline runs from the claim and not from the start.
TEST_F(LiveVerdicts, ClaimedAndStartedEntries) {
  state_.mark_live_session_signalled("row-s", "s1", now());
  const MonoTime first = now();
  mark_live_session_claimed(state_, "row-1", "s1", first);
  clock_.advance(5s);
  mark_live_session_claimed(state_, "row-2", "s1", now());  // the first claim stays
  EXPECT_EQ(data().claimed_sessions.at("s1"), (PendingVerdict{"row-1", first}));
  EXPECT_TRUE(data().signalled_sessions.empty());

  // Started after its claim: the claimed entry moves over whole.
  mark_live_session_started(state_, "row-3", "s1", now());
  EXPECT_EQ(data().started_sessions.at("s1"), (PendingVerdict{"row-1", first}));
  EXPECT_TRUE(data().claimed_sessions.empty());
  EXPECT_TRUE(is_live_session_started(state_, "s1"));

  // Started without a claim: now; a second start changes nothing.
  const MonoTime started = now();
  mark_live_session_started(state_, "row-4", "s2", started);
  clock_.advance(3s);
  mark_live_session_started(state_, "row-5", "s2", now());
  EXPECT_EQ(data().started_sessions.at("s2"), (PendingVerdict{"row-4", started}));
  // Asking about an unknown session is simply false, and ids are compared with case: "S1" is not
  // "s1".
  EXPECT_FALSE(is_live_session_started(state_, "s3"));
  EXPECT_FALSE(is_live_session_started(state_, "S1"));

  // Claimed again after its start: in both tables until the pending verdict is cleared.
  mark_live_session_claimed(state_, "row-6", "s1", now());
  EXPECT_THAT(keys(data().claimed_sessions), UnorderedElementsAre("s1"));
  EXPECT_TRUE(is_live_session_started(state_, "s1"));
  state_.mark_live_session_signalled("row-s", "s1", now());
  clear_pending_verdict(state_, "s1");
  EXPECT_TRUE(data().claimed_sessions.empty());
  EXPECT_THAT(keys(data().started_sessions), UnorderedElementsAre("s2"));
  EXPECT_THAT(keys(data().signalled_sessions), UnorderedElementsAre("s1"));  // not touched
  drop_signalled_session(state_, "s1");
  drop_signalled_session(state_, "s9");
  EXPECT_TRUE(data().signalled_sessions.empty());
}

// Confirming a session that was never started returns false and creates no statistics row. After a
// start, the first confirm removes the started entry and counts; the second finds nothing to
// remove, so a repeated report cannot count twice.
TEST_F(LiveVerdicts, AnActiveVerdictIsCountedOncePerStart) {
  EXPECT_FALSE(confirm_live_session_active(state_, "s1"));
  EXPECT_FALSE(has_stats("row-1"));
  EXPECT_TRUE(data().hub_stats.empty());

  mark_live_session_claimed(state_, "row-1", "s1", now());
  mark_live_session_started(state_, "row-2", "s1", now());
  mark_live_session_claimed(state_, "row-1", "s1", now());
  EXPECT_TRUE(confirm_live_session_active(state_, "s1"));
  EXPECT_FALSE(confirm_live_session_active(state_, "s1"));
  // The start named row-2, but the entry had been moved over from the claim under row-1, and that
  // is the row credited.
  EXPECT_EQ(stats("row-1").verdicts_active, 1u);  // under the claim's hub row
  EXPECT_FALSE(has_stats("row-2"));
  // Only the started entry goes; the second claim stands.
  EXPECT_THAT(keys(data().claimed_sessions), UnorderedElementsAre("s1"));
  EXPECT_FALSE(is_live_session_started(state_, "s1"));
}

// Both limits are tested to the millisecond: 19,999 ms is not yet due and 20 s is, while 599,999
// ms is still due and 600 s is gone.
TEST_F(LiveVerdicts, SignalledSessionsAreDueAtTwentySecondsAndDroppedAtTenMinutes) {
  const struct {
    const char* session;
    std::chrono::milliseconds age;
  } entries[] = {{"young", 19'999ms}, {"due", 20s}, {"old", 599'999ms}, {"gone", 600s}, {"older", 900s}};
  const MonoTime at = now() + 1000s;
  for (const auto& e : entries) state_.mark_live_session_signalled("row-1", e.session, at - e.age);
  // The call does more than list. It also deletes the entries that are too old, as the check of
  // the table after it shows: "gone" and "older" have left, while "young" is kept though not yet
  // due.
  EXPECT_THAT(signalled_sessions_due(state_, at), UnorderedElementsAre("due", "old"));
  EXPECT_THAT(keys(data().signalled_sessions), UnorderedElementsAre("young", "due", "old"));
  // An entry stamped after `now` counts as 0 s old.
  state_.mark_live_session_signalled("row-1", "ahead", at + 5s);
  EXPECT_THAT(signalled_sessions_due(state_, at), UnorderedElementsAre("due", "old"));
}

// By default a verdict is due at exactly 120 s, for claimed and started sessions alike: 119,999 ms
// is too young and 120,000 ms is enough.
TEST_F(LiveVerdicts, StartedAndClaimedSessionsAreDueAtTheVerdictDeadline) {
  const MonoTime at = now() + 1000s;
  for (const auto& [session, age] : {std::pair{"a", 119'999ms}, {"b", 120'000ms}, {"c", 121'000ms}}) {
    mark_live_session_started(state_, "row-1", session, at - age);
  }
  for (const auto& [session, age] : {std::pair{"x", 29'000ms}, {"y", 119'900ms}, {"z", 120'000ms}}) {
    mark_live_session_claimed(state_, "row-1", session, at - age);
  }
  EXPECT_THAT(started_sessions_due(state_, at), UnorderedElementsAre("b", "c"));
  EXPECT_THAT(claimed_sessions_due(state_, at), UnorderedElementsAre("z"));

  LiveDebugParams params = default_live_debug_params();
  // With 30 s the same entries are judged anew at the same moment, so the deadline is read at the
  // time of the query and not stored with the entry. Just "x", 29 s old, is still too young.
  params.verdict_deadline_secs = 30;
  live_debug_state_changed(params);
  EXPECT_THAT(started_sessions_due(state_, at), UnorderedElementsAre("a", "b", "c"));
  EXPECT_THAT(claimed_sessions_due(state_, at), UnorderedElementsAre("y", "z"));

  // The lists are copies: confirming while walking one is safe, and each counts once.
  for (const std::string& session : started_sessions_due(state_, at)) {
    EXPECT_TRUE(confirm_live_session_active(state_, session));
  }
  EXPECT_EQ(stats("row-1").verdicts_active, 3u);
  EXPECT_TRUE(started_sessions_due(state_, at).empty());
}

// Sixteen threads move one session per round at once (confirm, clear, claim again, signal, read)
// while each also claims and starts sessions of its own. The shared session is started once per
// round, so it may get at most one verdict; no thread's own entry may be lost.
TEST_F(LiveVerdicts, SixteenThreadsOnOneSessionCountAtMostOneVerdict) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 300;
  // One counter per round, so that a double verdict is pinned to its session; atomic, because
  // eight of the threads may add to the same one.
  std::vector<std::atomic<int>> confirmed(kRounds);
  int phase = 0;
  // Runs once per round, after all threads have arrived and before any is let go. That is why
  // phase needs no lock, and why the shared session is sure to be started before a thread touches
  // it. The barrier demands a completion function that cannot throw, hence noexcept.
  auto start_round = [&]() noexcept {
    if (phase < kRounds) mark_live_session_started(state_, "row-shared", "s-" + std::to_string(phase), now());
    ++phase;
  };
  std::barrier sync(kThreads, start_round);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        sync.arrive_and_wait();
        const std::string shared = "s-" + std::to_string(r);
        const std::string own = "t" + std::to_string(t) + "-" + std::to_string(r);
        // Four threads take each role. Those of case 0 confirm in every round, so by the end of a
        // round the started entry has gone, either counted by one confirm or removed by a clear
        // that came first.
        switch (t % 4) {
          case 0:
            if (confirm_live_session_active(state_, shared)) ++confirmed[r];
            break;
          case 1: clear_pending_verdict(state_, shared); break;
          case 2:
            // A new claim after the start puts the session in the claimed table beside its started
            // entry. The confirm that follows looks at the started entry alone, so the claim can
            // neither earn a verdict nor be used up by one.
            mark_live_session_claimed(state_, "row-shared", shared, now());
            if (confirm_live_session_active(state_, shared)) ++confirmed[r];
            break;
          default:
            state_.mark_live_session_signalled("row-shared", shared, now());
            (void)is_live_session_started(state_, shared);
            (void)started_sessions_due(state_, now());
            (void)claimed_sessions_due(state_, now());
            break;
        }
        // Each thread's own session has an id of its own, such as "t3-17", and ends in the started
        // table, where nobody confirms or clears it. All 16 * 300 = 4800 must be there at the end;
        // a lost update would show as a smaller number.
        mark_live_session_claimed(state_, "row-own", own, now());
        mark_live_session_started(state_, "row-own", own, now());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  int total = 0;
  for (int r = 0; r < kRounds; ++r) {
    EXPECT_LE(confirmed[r].load(), 1) << "round " << r;
    total += confirmed[r].load();
  }
  // The counter in the statistics must equal the number of confirms that returned true. A round
  // won by a clear adds nothing to either, so the total may differ from run to run.
  EXPECT_EQ(stats("row-shared").verdicts_active, static_cast<std::uint64_t>(total));
  const LiveReportData after = data();
  EXPECT_EQ(after.started_sessions.size(), static_cast<std::size_t>(kThreads * kRounds));
  for (const auto& [session, pending] : after.started_sessions) {
    EXPECT_EQ(pending.hub_row_id, "row-own") << session;  // every shared start was confirmed or cleared
  }
  // The threads' own claims moved on to the started table, so whatever is left here are claims on
  // shared sessions, whose ids begin with "s-".
  for (const auto& [session, pending] : after.claimed_sessions) EXPECT_EQ(session.substr(0, 2), "s-");
  for (const auto& [session, pending] : after.started_sessions)
    EXPECT_TRUE(confirm_live_session_active(state_, session));
  EXPECT_EQ(stats("row-own").verdicts_active, static_cast<std::uint64_t>(kThreads * kRounds));
}

class LiveOutcomePost : public LiveVerdicts {
 protected:
  static constexpr const char* kPath = "/api/wms/vision/live-sessions/hub/status";

  // s1 claimed again after its start and signalled again; s2 waits beside it.
  void pend() {
    // Empties the three tables but leaves the statistics alone, so the failure counter runs on
    // from one case to the next.
    state_.with([](LiveReportData& d) {
      d.claimed_sessions.clear();
      d.started_sessions.clear();
      d.signalled_sessions.clear();
    });
    // The start has to come before the claim to get s1 into both tables. The other way round, the
    // start would move the claimed entry over and leave nothing in the claimed table to clear.
    // Signalling comes last because a claim removes a signalled entry.
    mark_live_session_started(state_, "row-1", "s1", now());
    mark_live_session_claimed(state_, "row-1", "s1", now());
    state_.mark_live_session_signalled("row-1", "s1", now());
    mark_live_session_claimed(state_, "row-1", "s2", now());
  }
  // Waits until the coroutine has finished, so the tables and the fake cloud's log can be checked
  // at once.
  void post(lumetra::HubApiTarget to) {
    rt_.block_on(post_live_session_outcome(state_, std::move(to), "row-1", "s1", "start_failed",
                                           "LIVE_RELAY_OR_TOKEN_MISSING",
                                           json{{"token_empty", false}, {"relay_empty", true}}));
  }

  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  testing::FakeCloud cloud_;
  runtime::TaskRuntime rt_{2};
};

// The figures in the table are running totals: the two accepted posts bring the count to 1 and 2,
// and the refused, the "ok false" and the unreachable ones leave it at 2. A 200 reply alone is not
// enough; the body has to say ok.
TEST_F(LiveOutcomePost, AnAcceptedPostCountsOneFailedVerdictAndEveryPostClears) {
  testing::LogCapture log;
  const std::string closed_port = "https://127.0.0.1:" + std::to_string(testing::free_port());
  const struct {
    const char* name;
    json response;  // null: nothing listens
    std::optional<std::string> proof;
    std::uint64_t failed;
  } cases[] = {
      {"accepted", {{"json", {{"ok", true}}}}, "proof-1", 1},
      {"accepted without a proof", {{"json", {{"ok", true}}}}, std::nullopt, 2},
      {"refused 403", {{"status", 403}, {"text", "denied"}}, "proof-1", 2},
      {"ok false", {{"json", {{"ok", false}}}}, "proof-1", 2},
      {"closed port", nullptr, "proof-1", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.clear_routes();
    cloud_.clear_log();
    pend();
    lumetra::HubApiTarget to = testing::fake_hub_api_target(cloud_, c.proof);
    if (c.response.is_null()) {
      // The target is pointed at a port where nothing listens, so the request fails on the
      // connection itself and the fake cloud sees nothing of it.
      to.api_base = closed_port;
    } else {
      cloud_.add_route({{"method", "POST"}, {"path", kPath}, {"responses", json::array({c.response})}});
    }
    post(to);
    EXPECT_EQ(stats("row-1").verdicts_failed, c.failed);
    EXPECT_EQ(stats("row-1").verdicts_active, 0u);
    const LiveReportData after = data();
    // The same after every case, whether accepted or not: s1 leaves the claimed and started tables
    // so that it is not judged again, while s2 and the signalled entry stay.
    EXPECT_THAT(keys(after.claimed_sessions), UnorderedElementsAre("s2"));
    EXPECT_TRUE(after.started_sessions.empty());
    EXPECT_THAT(keys(after.signalled_sessions), UnorderedElementsAre("s1"));

    const json seen = cloud_.log({{"kind", "http"}, {"path", kPath}});
    if (c.response.is_null()) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    // Compared as text, so the order of keys counts: nlohmann::json writes them sorted, and
    // relay_empty comes before token_empty although the caller named them the other way round.
    EXPECT_EQ(seen[0]["body"],
              R"({"end_reason":"start_failed","fail_code":"LIVE_RELAY_OR_TOKEN_MISSING",)"
              R"("fail_detail":{"relay_empty":true,"token_empty":false},"outcome":"failed","session_id":"s1"})");
    bool proof_sent = false;
    for (const json& header : seen[0]["headers"]) {
      std::string name = header[0].get<std::string>();
      // HTTP header names are not case-sensitive, so the name is lowered before the comparison.
      // The lambda takes an unsigned char because tolower is undefined for negative values.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (name == "x-hub-device-proof") proof_sent = header[1] == "proof-1";
    }
    // Without a proof the header must be absent altogether, yet the post is still sent and, when
    // accepted, counted.
    EXPECT_EQ(proof_sent, c.proof.has_value());
  }
  // Checked after all cases, so the failure paths, which are the likeliest to log details of a
  // request, are covered too: neither the proof nor the key may appear in the log.
  EXPECT_FALSE(log.contains("proof-1"));
  EXPECT_FALSE(log.contains(cloud_.anon_key()));
}

}  // namespace
}  // namespace corvane::live
