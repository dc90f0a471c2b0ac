// One claim pass against the fake cloud's claim, list and status routes, on a hub whose live parts
// are the rig's (gateway on a test clock with recorded events, fork registry, vision ingest, report).
#include "core/live/live_claim_pass.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/live/live_report.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/config_files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/unit/live/live_claim_rig.hpp"

using namespace corvane;
using namespace corvane::live;
using corvane::testing::kLiveListPath;
using corvane::testing::LogCapture;
using nlohmann::json;

namespace {

// Log target that the captures below filter on; the WARN and text checks can find only lines
// logged under this exact name.
constexpr const char* kClaimPassTarget = "corvane_core::live_gateway";
constexpr const char* kClaimPath = "/api/wms/vision/live-sessions/hub/claim";

// Runs whole claim passes on a hub that shares the rig's gateway, runtime, ingest, report and
// clock. A test calls make_hub first, since hub_ is null until then, scripts the cloud's routes,
// moves the clock and calls pass(). The effects are read back from three places: the cloud's
// request log, the recorded events and the report.
class ClaimPass : public corvane::testing::LiveClaimRig {
 protected:
  void make_hub(bool with_hub_api = true) {
    // A gateway the test has made already is kept, so a test that needs the media server running
    // calls make_gateway before make_hub. Otherwise the server stays down.
    if (!gateway_) make_gateway(true, false);
    config::HubConfig config = corvane::testing::paired_cloud_config(cloud_.base_url(), cloud_.anon_key(), "org-1");
    config.cloud.api_base = cloud_.base_url();
    // Only the hub's configuration loses the key. snapshot_ still gets it below, so reads made
    // with the snapshot can go out while the hub API is not ready.
    if (!with_hub_api) config.cloud.supabase_anon_key.clear();
    // The hub gets the clock the gateway runs on, so one advance moves both.
    hub_ = ws::create_hub_state(std::move(config), {.clock = clock_});
    hub_->live_gateway.set(gateway_);
    hub_->lumetra_runtime.set(lumetra_);
    hub_->vision_ring.set(vision_);
    hub_->live_report.set(report_);
    snapshot_.url = cloud_.base_url();
    snapshot_.anon_key = cloud_.anon_key();
    snapshot_.org_id = "org-1";
    snapshot_.hub_row_id = "row-1";
  }
  void claim_answers(const json& response) {
    cloud_.add_route({{"method", "POST"}, {"path", kClaimPath}, {"responses", json::array({response})}});
  }
  void list_answers(const json& response) {
    cloud_.add_route({{"method", "POST"}, {"path", kLiveListPath}, {"responses", json::array({response})}});
  }
  // Blocks until the pass's coroutine has ended; the tests read posts, events and stats directly
  // afterwards without waiting.
  void pass() { rt_.block_on(run_vision_live_claim_pass(hub_, snapshot_, {mediamtx_.search()})); }

  json claims() { return cloud_.log({{"kind", "http"}, {"path", kClaimPath}}); }
  // The ids of every list request, one array per request.
  std::vector<json> list_ids() {
    std::vector<json> out;
    for (const auto& entry : cloud_.log({{"kind", "http"}, {"path", kLiveListPath}})) {
      // The log keeps a request's body as text, so it is parsed before its ids can be compared.
      out.push_back(json::parse(entry["body"].get<std::string>())["ids"]);
    }
    return out;
  }
  HubClaimStats stats() {
    // at() throws when nothing has been counted for row-1, so a pass that filed its numbers under
    // another row id fails the test here. The stats are returned as a copy.
    return report_->with([](const LiveReportData& data) { return data.hub_stats.at("row-1"); });
  }
  MonoTime now() const { return clock_->mono_now(); }

  std::shared_ptr<hub::HubState> hub_;
  cloud::CloudContext snapshot_;
};

TEST_F(ClaimPass, AnEmptyRosterRowIdFallsBackToTheSnapshotsAndNoRowsStartNothing) {
  make_hub();
  // An empty row id has to count as none. Were it used as it is, neither the request headers nor
  // the stats would carry the snapshot's row-1.
  rt_.block_on(lumetra_->set_roster_identity(lumetra::RosterIdentity{"", ""}));
  // An empty array and a null are both a good answer without rows: outcome ok_empty, count 0 and
  // no status post.
  for (const json& sessions : {json::array(), json(nullptr)}) {
    // Without this the second round would find two claims in the log and the size check would
    // fail.
    cloud_.clear_log();
    claim_answers({{"json", {{"ok", true}, {"sessions", sessions}}}});
    pass();
    const json sent = claims();
    ASSERT_EQ(sent.size(), 1u) << sessions;
    EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>()), json::object());
    EXPECT_EQ(stats().last_claim_outcome, "ok_empty");
    EXPECT_EQ(stats().last_claim_rows, 0u);
    EXPECT_TRUE(status_posts().empty());
  }
  const json headers = claims()[0]["headers"];
  // The hub names its row in the headers, as the body is an empty object. Searching the dumped
  // headers leaves the header's own name open.
  EXPECT_NE(headers.dump().find("row-1"), std::string::npos) << headers;
}

TEST_F(ClaimPass, ClaimedRowsStartWithThePlanesRelayOneCameraInOrder) {
  make_hub();
  cloud_.insert_rows("platform_config", json{{"key", "vision_live.relay_url"}, {"value", "https://relay.test"}});
  // No session token: each start posts its failure, which shows that it ran and with which relay.
  const auto claimed = [](const char* id, const char* camera) { return json{{"id", id}, {"camera_id", camera}}; };
  // r3 on camera c2 sits between the two rows of c1, so the order check on r1 and r2 covers rows
  // of one camera that are not neighbours.
  claim_answers(
      {{"json",
        {{"ok", true}, {"sessions", json::array({claimed("r1", "c1"), claimed("r3", "c2"), claimed("r2", "c1")})}}}});
  pass();
  EXPECT_EQ(stats().last_claim_outcome, "ok_rows");
  // The three rows are counted although each of their starts fails: outcome and row count describe
  // the claim, not the starts.
  EXPECT_EQ(stats().last_claim_rows, 3u);
  std::vector<std::string> order;
  for (const json& post : status_posts()) {
    EXPECT_EQ(post["outcome"], "failed");
    EXPECT_EQ(post["fail_detail"]["relay_empty"], false) << post;
    order.push_back(post["session_id"].get<std::string>());
  }
  ASSERT_EQ(order.size(), 3u);
  // The index of an id in arrival order; an id that never arrived gives order.size(), here 3.
  const auto at = [&](const std::string& id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  EXPECT_LT(at("r1"), at("r2"));
  // This checks presence alone. r3 is on another camera, so its place relative to r1 and r2 is
  // left open.
  EXPECT_LT(at("r3"), 3);
}

TEST_F(ClaimPass, WithoutARowIdThePassWarnsOnceAndClaimsNothing) {
  make_hub();
  snapshot_.hub_row_id.reset();
  LogCapture log = LogCapture::of_target(kClaimPassTarget);
  pass();
  // The clock has not moved, so the second pass falls inside the throttle window and adds neither
  // an event nor a WARN line.
  pass();
  log.stop();
  // The comparison is with the whole list, so it also shows that a pass without a row id sends no
  // heartbeat event.
  EXPECT_EQ(event_codes(), std::vector<std::string>{"LIVE_HUB_ROW_UNRESOLVED"});
  EXPECT_EQ(log.messages("WARN"),
            std::vector<std::string>{"live: 本地无有效云端 Hub 行 id，本轮跳过（已节流上云 LIVE_HUB_ROW_UNRESOLVED）"});
  EXPECT_TRUE(claims().empty());
}

TEST_F(ClaimPass, WithoutTheMachineChannelThePlaneStillRunsAndNoClaimIsMade) {
  make_hub(false);
  cloud_.insert_rows("platform_config", json{{"key", "vision_live.relay_url"}, {"value", "https://relay.test"}});
  pass();
  // One minute is far below the throttle's 30, so the second pass counts as round 2 but repeats no
  // event.
  clock_->advance(std::chrono::seconds(60));
  pass();
  EXPECT_EQ(event_codes(), std::vector<std::string>{"LIVE_MACHINE_NOT_READY"});
  EXPECT_EQ(stats().last_claim_outcome, "machine_not_ready");
  EXPECT_EQ(stats().rounds, 2u);
  EXPECT_TRUE(claims().empty());
  // The read of the relay setting is the evidence that the plane ran although no claim could be
  // made.
  EXPECT_FALSE(cloud_.log({{"kind", "http"}, {"path", "/rest/v1/platform_config"}}).empty());
}

TEST_F(ClaimPass, AFailingClaimFailsSignalledSessionsAfterTheirGrace) {
  make_hub();
  claim_answers({{"status", 401}, {"json", {{"code", "HUB_PROOF_INVALID"}}}});
  // The two signals are one second apart. At the pass sig-20 is 1 + 19 = 20 s old and sig-19 is 19
  // s old, which brackets the grace: 20 s is enough to fail, 19 s is not.
  report_->mark_live_session_signalled("row-1", "sig-20", now());
  clock_->advance(std::chrono::seconds(1));
  report_->mark_live_session_signalled("row-1", "sig-19", now());
  clock_->advance(std::chrono::seconds(19));
  LogCapture log = LogCapture::of_target(kClaimPassTarget);
  pass();
  log.stop();

  const json posts = status_posts();
  ASSERT_EQ(posts.size(), 1u) << posts;
  EXPECT_EQ(posts[0]["session_id"], "sig-20");
  EXPECT_EQ(posts[0]["outcome"], "failed");
  EXPECT_EQ(posts[0]["end_reason"], "claim_fetch_failed");
  EXPECT_EQ(posts[0]["fail_code"], "LIVE_CLAIM_FETCH_FAILED");
  EXPECT_EQ(posts[0]["fail_detail"], (json{{"stage", "claim"},
                                           {"sub_reason", "claim_proof_invalid"},
                                           {"claim_fetch_fail_streak", 1},
                                           {"hub_row_id", "row-1"}}));
  // The failed session leaves the table, so a later failing round does not post it again, while
  // the younger one stays pending.
  EXPECT_FALSE(report_->signalled_session_for_tests("sig-20"));
  EXPECT_TRUE(report_->signalled_session_for_tests("sig-19"));
  EXPECT_EQ(stats().last_claim_outcome, "proof_invalid");
  EXPECT_EQ(event_codes(), std::vector<std::string>{"LIVE_CLAIM_FETCH_FAILED"});
  ASSERT_FALSE(events().empty());
  EXPECT_NE(events()[0].message.find("sub_reason=claim_proof_invalid，连败 1 轮"), std::string::npos);
  EXPECT_NE(log.text().find("live: 会话拉取失败（下轮重试）: "), std::string::npos) << log.text();

  // Time stands still here: the streak still grows to 2, but the throttle holds back a second
  // event.
  pass();
  EXPECT_EQ(stats().claim_fetch_fail_streak, 2u);
  EXPECT_EQ(event_codes().size(), 1u);
}

TEST_F(ClaimPass, TheHeartbeatGoesOutOncePerFiveMinutes) {
  make_hub();
  claim_answers({{"json", {{"ok", true}, {"sessions", json::array()}}}});
  pass();
  clock_->advance(std::chrono::seconds(299));
  pass();
  clock_->advance(std::chrono::seconds(1));
  pass();
  std::vector<std::string> beats;
  for (const auto& event : events()) {
    if (event.error_code == "LIVE_LOOP_HEARTBEAT") beats.push_back(event.message);
  }
  // The passes run at 0, 299 and 300 s. The first one beats at once, the one at 299 s only adds to
  // rounds, and the one at 300 s beats again, which is why the second message says rounds=3.
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_TRUE(beats[0].starts_with("直播循环存活：rounds=1 最近领取=")) << beats[0];
  EXPECT_TRUE(beats[1].starts_with("直播循环存活：rounds=3 ")) << beats[1];
}

TEST_F(ClaimPass, TheWatchdogFailsSessionsStillStartingAtTheDeadline) {
  // Has to come before make_hub, which would otherwise make a gateway whose server is down.
  make_gateway();  // a running media server keeps the forks and splits of tracked sessions
  make_hub();
  claim_answers({{"json", {{"ok", true}, {"sessions", json::array()}}}});
  list_answers({{"json",
                 {{"ok", true},
                  {"sessions", json::array({{{"id", "w-start"}, {"status", "starting"}},
                                            {{"id", "w-active"}, {"status", "active"}}})}}}});
  // Three kinds of due session: one the cloud still calls starting, one it calls active, and
  // w-gone, which its answer does not list. Only the first may be failed.
  for (const char* id : {"w-start", "w-active", "w-gone"}) mark_live_session_claimed(*report_, "row-1", id, now());
  set_fork("c1", "w-start");
  vision_->with_registry(
      [](vision::IngestRegistry& registry) { registry.live_splits["u1"] = {"w-start", "rtsp://x"}; });
  gateway_->track("w-start");
  // The watchdog's query names every due session; the verdicts' names the tracked one only.
  const auto watchdog_queries = [&] {
    std::size_t n = 0;
    // Adds 1 for a query that names three ids and 0 for any other.
    for (const json& ids : list_ids()) n += ids.size() == 3;
    return n;
  };

  clock_->advance(std::chrono::seconds(119));
  pass();
  EXPECT_EQ(watchdog_queries(), 0u);
  // Asking one second ahead finds all three due: the deadline is exactly 120 s, and the pass at
  // 119 s took none of them off the table.
  EXPECT_EQ(claimed_sessions_due(*report_, now() + std::chrono::seconds(1)).size(), 3u);

  clock_->advance(std::chrono::seconds(1));
  LogCapture log = LogCapture::of_target(kClaimPassTarget);
  pass();
  log.stop();
  EXPECT_EQ(watchdog_queries(), 1u);
  EXPECT_FALSE(gateway_->is_tracked("w-start"));
  const json posts = status_posts();
  ASSERT_EQ(posts.size(), 1u) << posts;
  EXPECT_EQ(posts[0]["session_id"], "w-start");
  EXPECT_EQ(posts[0]["end_reason"], "start_failed");
  EXPECT_EQ(posts[0]["fail_code"], "LIVE_START_TIMEOUT");
  // Compared as text: the default json type sorts its keys, so the dump has one fixed form, with
  // the wait as an integer.
  EXPECT_EQ(posts[0]["fail_detail"].dump(), R"({"waited_secs":120,"watchdog":"hub_local"})");
  EXPECT_EQ(stats().watchdog_timeouts, 1u);
  EXPECT_FALSE(fork_of("c1"));
  EXPECT_TRUE(vision_->with_registry([](vision::IngestRegistry& registry) { return registry.live_splits.empty(); }));
  // All three are settled after one good answer. The active and the unlisted session are dropped
  // without a post, so they are not asked about again.
  EXPECT_TRUE(claimed_sessions_due(*report_, now()).empty());
  EXPECT_NE(log.text().find("live: 会话 w-start 领取后超 120s 未落回执，看门狗自裁（LIVE_START_TIMEOUT）"),
            std::string::npos)
      << log.text();
}

TEST_F(ClaimPass, AFailingWatchdogQueryKeepsTheSessionsPending) {
  make_hub();
  claim_answers({{"json", {{"ok", true}, {"sessions", json::array()}}}});
  list_answers({{"status", 500}, {"text", "busy"}});
  mark_live_session_claimed(*report_, "row-1", "w-1", now());
  clock_->advance(std::chrono::seconds(120));
  LogCapture log = LogCapture::of_target(kClaimPassTarget);
  pass();
  log.stop();
  EXPECT_TRUE(status_posts().empty());
  // With no answer nothing is known about the session. It must stay due, or no later round would
  // judge it.
  EXPECT_EQ(claimed_sessions_due(*report_, now()), std::vector<std::string>{"w-1"});
  EXPECT_NE(log.text().find("live: 看门狗对账查询失败（下轮再试）: "), std::string::npos) << log.text();
}

}  // namespace
