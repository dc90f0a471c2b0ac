// The fetch-request reaper and the session claim against the fake cloud (its fetch-request table,
// a scripted claim route, faults and the request log), with the real session registry and
// recording stand-ins for the stream session start and the download worker start.
#include "core/lumetra/sessions/session_claim.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/lumetra/shared_state/session_registry.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/unit/lumetra/cloud_tick_support.hpp"
#include "tests/unit/lumetra/log_lines.hpp"

namespace corvane::lumetra {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::logged;
using ::testing::UnorderedElementsAre;

constexpr const char* kRequests = "pack_video_fetch_requests";
constexpr const char* kSessionClaimPath = "/api/wms/lumetra/sessions/claim";
constexpr const char* kSessionStatusPath = "/api/wms/lumetra/sessions/status";
// Stored as the error of an overdue connecting row, while kInterruptedText goes to an active row
// that nothing here serves. Both are compared word for word, in the table and in the log lines.
constexpr const char* kTimeoutText =
    "连接超时：观看端点了播放，但这台电脑没有收到开始播放的请求，请重新打开播放再试一次";
constexpr const char* kInterruptedText = "播放已中断（这台电脑上的播放服务已停止）";
constexpr const char* kNoChannel = "lumetra: 机器通道未配置，本轮跳过观看/下载会话领取";

// Without a mode the key is absent rather than null; the dispatch test relies on such a session
// being taken as a stream.
json session(const std::string& id, std::optional<std::string> mode = std::nullopt) {
  json s = {{"session_id", id}, {"window_id", "w-" + id}, {"watermark", {{"text", "trace"}}}, {"expires_at", ""}};
  if (mode) s["mode"] = *mode;
  return s;
}
// The outer "json" key belongs to the fake cloud's response script; the object inside it is the
// body the claim receives.
json reply(json sessions) { return {{"json", {{"ok", true}, {"sessions", std::move(sessions)}}}}; }

// What the claim started, in order.
struct Started {
  // Taken by both recording starters and by the getters, which return copies.
  std::mutex mutex;
  std::vector<std::string> streams;
  int workers = 0;
  std::vector<std::filesystem::path> folders;

  std::vector<std::string> stream_ids() {
    std::lock_guard lock(mutex);
    return streams;
  }
  int worker_starts() {
    std::lock_guard lock(mutex);
    return workers;
  }
};

// Fixture whose starters record a start and do nothing else. Running marks, the worker flag and
// queued downloads therefore stay as the claim left them until a test changes them, which is why
// tests release slots and reset the flag by hand.
class SessionClaim : public ::testing::Test {
 protected:
  SessionClaim() {
    // The lambdas hold their own shared_ptr to the record, so it lives as long as any copy of the
    // starters. started_ is declared after starters_ but is already built here, since the
    // constructor body runs after all member initialisers.
    starters_.spawn_stream = [started = started_](const asio::any_io_executor&, HubApiTarget,
                                                  std::shared_ptr<LumetraRuntime>, std::filesystem::path folder,
                                                  std::uint32_t, ClaimedSession s) {
      std::lock_guard lock(started->mutex);
      started->streams.push_back(s.session_id);
      started->folders.push_back(folder);
    };
    starters_.start_worker = [started = started_](const asio::any_io_executor&, DownloadWorkerInputs) {
      std::lock_guard lock(started->mutex);
      ++started->workers;
    };
  }

  // The claim route answers the claims of one step in turn.
  void script_claims(std::vector<json> responses) {
    // The route matches only with the hub's id in the x-hub-id header, so a claim sent without it
    // does not get the scripted answer.
    w_.cloud.add_route({{"method", "POST"},
                        {"path", kSessionClaimPath},
                        {"headers", {{"x-hub-id", "hub-1"}}},
                        {"responses", std::move(responses)}});
  }
  void claim() { w_.run(claim_lumetra_session(w_.folder, w_.context, w_.section, w_.rt, starters_)); }
  void reap() { w_.run(fetch_lumetra_requests(w_.context, *w_.rt)); }
  // Reads the request log, which grows over successive claims: after three steps the list holds
  // the modes of all three, in the order sent. Clear the log to look at one step alone.
  std::vector<std::string> claimed_modes() const {
    std::vector<std::string> modes;
    for (const json& e : w_.requests("POST", kSessionClaimPath))
      modes.push_back(w_.body_of(e).at("mode").get<std::string>());
    return modes;
  }
  // Ids run from prefix0 upwards, so a test can free one slot later by unmarking "run-0".
  void fill_running(int count, const std::string& prefix = "run-") {
    for (int i = 0; i < count; ++i) w_.run(lumetra_session_mark_running(*w_.rt, prefix + std::to_string(i)));
  }
  std::uint64_t running() { return w_.run(lumetra_session_running_count(*w_.rt)); }
  bool known(const std::string& id) { return w_.run(lumetra_session_is_known(*w_.rt, id)); }
  // An empty string means that no row has this id.
  std::string rows_status(const std::string& id) const {
    for (const json& row : w_.cloud.rows(kRequests)) {
      if (row["id"] == id) return row["status"].get<std::string>();
    }
    return "";
  }
  // Empties the queue while reading it, so a second call returns nothing and a later claim sees no
  // waiting download.
  std::vector<std::string> queued_downloads() {
    std::vector<std::string> ids;
    while (auto s = w_.run(lumetra_session_pop_download(*w_.rt))) ids.push_back(s->session_id);
    return ids;
  }

  testing_support::CloudStepWorld w_;
  SessionStarters starters_;
  std::shared_ptr<Started> started_ = std::make_shared<Started>();
};

// Six running sessions is the limit. At the limit the step neither drains the waiting stream nor
// sends a claim; the reply is scripted only so that an unwanted claim would be answered and show
// up in the log.
TEST_F(SessionClaim, SixRunningClaimNothingAndLeaveTheStreamQueue) {
  script_claims({reply(json::array())});
  fill_running(6);
  w_.run(lumetra_session_mark_queued(*w_.rt, "waiting"));
  ClaimedSession waiting;
  waiting.session_id = "waiting";
  w_.run(lumetra_session_push_stream(*w_.rt, waiting));

  claim();
  EXPECT_THAT(claimed_modes(), IsEmpty());
  EXPECT_THAT(started_->stream_ids(), IsEmpty());
  // Popping the entry shows it was left in the queue, not taken out and dropped.
  const auto left = w_.run(lumetra_session_pop_stream(*w_.rt));
  ASSERT_TRUE(left);
  EXPECT_EQ(left->session_id, "waiting");
}

TEST_F(SessionClaim, ABusyDownloadChannelClaimsOnlyStreams) {
  script_claims({reply(json::array())});
  // The worker runs (and has just shown progress, so the watchdog leaves it be).
  w_.rt->session_registry().worker_running = true;
  w_.run(lumetra_session_touch_progress(*w_.rt));
  claim();
  EXPECT_THAT(claimed_modes(), ElementsAre("stream"));

  // No worker, but a download waits.
  w_.rt->session_registry().worker_running = false;
  ClaimedSession queued;
  queued.session_id = "dl-waiting";
  ASSERT_TRUE(w_.run(lumetra_session_enqueue_download(*w_.rt, queued)));
  // The enqueue also flagged the worker as running. Releasing it leaves the waiting download as
  // the sole reason to skip the download mode.
  lumetra_session_release_worker(*w_.rt);
  claim();
  EXPECT_THAT(claimed_modes(), ElementsAre("stream", "stream"));

  // Neither: both modes, stream first; the claim carries no device proof.
  w_.run(lumetra_session_pop_download(*w_.rt));
  // The queue is empty and the worker flag is clear now, so this step adds two claims to the
  // cumulative list.
  claim();
  EXPECT_THAT(claimed_modes(), ElementsAre("stream", "stream", "stream", "download"));
  for (const json& e : w_.requests("POST", kSessionClaimPath)) {
    for (const json& h : e["headers"]) EXPECT_NE(h[0].get<std::string>(), "x-hub-device-proof");
  }
}

TEST_F(SessionClaim, UnreadableRepliesWarnAndTheNextModeIsStillClaimed) {
  constexpr const char* kUnreadable = "claim 响应解析失败：";
  // A session that would read correctly, carrying a token. It shows that neither the parse error
  // nor the quoted reply may bring the token into the log.
  json with_token = session("ok-1");
  with_token["relay"] = {{"url", "wss://relay"}, {"hub_token", "SECRET-77"}, {"expires_at", ""}};
  const std::vector<std::tuple<const char*, json, const char*>> bad = {
      {"missing", {{"json", {{"ok", true}}}}, kUnreadable},
      {"null", {{"json", {{"ok", true}, {"sessions", nullptr}}}}, kUnreadable},
      {"object", {{"json", {{"ok", true}, {"sessions", {{"session_id", "x"}}}}}}, kUnreadable},
      {"an element that does not read, holding a token",
       reply(json::array({session("ok-1"), {{"session_id", "s"}, {"relay", "wss://relay/relay?token=SECRET-77"}}})),
       kUnreadable},
      // The hub API call quotes a reply without `ok` true; the sessions in it hold relay tokens.
      {"sessions without ok, holding a token",
       {{"json", {{"sessions", json::array({with_token})}}}},
       "机器通道回执异常："},
  };
  // In each round the stream claim gets the broken reply and the download claim a good one. The
  // download id is built from the case name, so finding it in the queue proves this round's second
  // claim was dispatched.
  for (const auto& [what, response, expected] : bad) {
    SCOPED_TRACE(what);
    w_.cloud.clear_routes();
    w_.cloud.clear_log();
    script_claims({response, reply(json::array({session("dl-" + std::string(what), "download")}))});
    LogCapture log;
    claim();
    EXPECT_THAT(claimed_modes(), ElementsAre("stream", "download"));
    const auto warnings = logged(log, "WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr(std::string("lumetra: 批三会话 stream 轮领取失败（下轮重试）：") + expected));
    // Searches the whole captured text, not just the warning, because the token must not appear at
    // any level.
    EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("SECRET-77")));
    EXPECT_THAT(queued_downloads(), ElementsAre("dl-" + std::string(what)));
    // Nothing of a reply that does not read is dispatched.
    EXPECT_FALSE(known("ok-1"));
    EXPECT_THAT(started_->stream_ids(), IsEmpty());
    w_.rt->session_registry().worker_running = false;
  }
}

TEST_F(SessionClaim, DispatchByModeWithTheRunningLimitAndALaterDrain) {
  fill_running(4);
  // With 4 running, s1 makes 5, the repeated s1 is skipped as known, and s2 makes 6: its mode
  // "Download" does not match the lower-case word, so it counts as a stream. That leaves s3
  // waiting. In the second reply d2 is new and d1 already known.
  script_claims({reply(json::array({session("d1", "download"), session("s1"), session("s1"), session("s2", "Download"),
                                    session("s3", "stream")})),
                 reply(json::array({session("d2", "download"), session("d1", "download")}))});
  // The modes are settled before the first reply is dispatched. By the download claim six sessions
  // run and the worker is flagged, yet the claim still goes out, which is how d2 becomes known.
  claim();
  // Downloads queue whatever the count; streams start while fewer than 6 run, the rest wait.
  EXPECT_THAT(started_->stream_ids(), ElementsAre("s1", "s2"));
  EXPECT_EQ(started_->worker_starts(), 1);  // the second download found the worker flagged
  EXPECT_EQ(running(), 6u);
  for (const char* id : {"d1", "d2", "s3"}) EXPECT_TRUE(known(id)) << id;
  EXPECT_EQ(started_->folders.front(), w_.folder);
  // The worker (a stand-in) shows progress, so the watchdog leaves it alone.
  w_.run(lumetra_session_touch_progress(*w_.rt));

  // At 6 running nothing is claimed and s3 keeps waiting; once a slot frees, the next step's drain
  // starts it before claiming.
  w_.cloud.clear_routes();
  script_claims({reply(json::array())});
  claim();
  // These are still the two claims of the first step; the log was not cleared, so an unchanged
  // list means this step sent none.
  EXPECT_THAT(claimed_modes(), ElementsAre("stream", "download"));
  // Brings the count from 6 to 5. The drain then starts s3 and fills the slot again before the
  // step gets to claiming.
  w_.run(lumetra_session_unmark_running(*w_.rt, "run-0"));
  claim();
  EXPECT_THAT(started_->stream_ids(), ElementsAre("s1", "s2", "s3"));
  EXPECT_EQ(running(), 6u);
  EXPECT_THAT(claimed_modes(), ElementsAre("stream", "download"));  // full again: no claim
  // d1 came in both replies but is queued once.
  EXPECT_THAT(queued_downloads(), ElementsAre("d1", "d2"));
}

TEST_F(SessionClaim, WithoutMachineChannelOnlyAWarning) {
  w_.context.hub_api.reset();
  script_claims({reply(json::array({session("s1")}))});
  // A worker that would look stalled to the watchdog.
  w_.rt->session_registry().worker_running = true;
  // Flagged as running, with a current download but no progress recorded. The flag still being set
  // at the end shows that the missing channel ends the step before the watchdog acts.
  w_.run(lumetra_session_set_current_download(*w_.rt, "dl-stuck"));
  LogCapture log;
  claim();
  EXPECT_THAT(logged(log), ElementsAre(std::string("WARN ") + kNoChannel));
  // Not even a failed attempt: no HTTP request of any kind leaves the step.
  EXPECT_THAT(w_.cloud.log({{"kind", "http"}}), IsEmpty());
  EXPECT_TRUE(w_.rt->session_registry().worker_running);
}

// ---- the reaper ----

class FetchRequestReaper : public SessionClaim {
 protected:
  // Counts back from the test world's clock, not the system's, so ages such as exactly 60 s are
  // exact when the reaper reads the same clock.
  std::string ago(std::chrono::milliseconds by) const {
    return format_rfc3339(w_.clock->wall_now() - by, TimeForm::kOffset);
  }
  std::map<std::string, json> rows() const {
    std::map<std::string, json> out;
    for (const json& row : w_.cloud.rows(kRequests)) out[row["id"].get<std::string>()] = row;
    return out;
  }
  json patches() const { return w_.table_requests("PATCH", kRequests); }
};

TEST_F(FetchRequestReaper, ClosesWhatNoSessionHereServes) {
  // Holds query syntax on purpose. Put into the PATCH unescaped, it would end the id filter early
  // and add a second status filter.
  const std::string amp_id = "x&status=eq.connecting";
  // c-old at 60.5 s is closed and c-60 at exactly 60 s is not, so a connecting row must be older
  // than a minute. Age does not matter for active rows: a-lost is 5 s old and is closed because no
  // session here serves it. The descending ages also fix the order of the PATCH requests.
  w_.cloud.insert_rows(
      kRequests, json::array({
                     {{"id", "c-old"}, {"hub_id", "hub-1"}, {"status", "connecting"}, {"created_at", ago(60500ms)}},
                     {{"id", "c-60"}, {"hub_id", "hub-1"}, {"status", "connecting"}, {"created_at", ago(60s)}},
                     {{"id", "a-lost"}, {"hub_id", "hub-1"}, {"status", "active"}, {"created_at", ago(5s)}},
                     {{"id", "a-running"}, {"hub_id", "hub-1"}, {"status", "active"}, {"created_at", ago(4s)}},
                     {{"id", "a-queued"}, {"hub_id", "hub-1"}, {"status", "active"}, {"created_at", ago(3s)}},
                     {{"id", "a-playing"}, {"hub_id", "hub-1"}, {"status", "active"}, {"created_at", ago(2s)}},
                     {{"id", amp_id}, {"hub_id", "hub-1"}, {"status", "active"}, {"created_at", ago(1s)}},
                     {{"id", "other-hub"}, {"hub_id", "hub-2"}, {"status", "active"}, {"created_at", ago(1s)}},
                     {{"id", "pending"}, {"hub_id", "hub-1"}, {"status", "awaiting_hub"}, {"created_at", ago(600s)}},
                 }));
  // Three ways an active row counts as served: its session is running, is queued, or is the
  // current play session.
  w_.run(lumetra_session_mark_running(*w_.rt, "a-running"));
  w_.run(lumetra_session_mark_queued(*w_.rt, "a-queued"));
  w_.run(w_.rt->set_play_session_for_tests(PlaySession{.stream_id = "p", .session_id = "a-playing"}));
  LogCapture log;

  reap();
  const auto read = w_.table_requests("GET", kRequests);
  ASSERT_EQ(read.size(), 1u);
  // Pinned as a whole. The hub filter keeps other-hub out, the status filter keeps the
  // awaiting_hub row out however old it is, and one pass reads at most 20 rows, oldest first.
  EXPECT_EQ(read[0]["query"],
            "hub_id=eq.hub-1&status=in.(connecting,active)&order=created_at.asc&limit=20&select=id,status,created_at");

  const auto stored = rows();
  // The exact body comparison below needs w_.clock to give the same time here as during the reap.
  const std::string completed = format_rfc3339(w_.clock->wall_now(), TimeForm::kOffset);
  for (const auto& [id, reason] : std::vector<std::pair<std::string, std::string>>{
           {"c-old", kTimeoutText}, {"a-lost", kInterruptedText}, {amp_id, kInterruptedText}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(stored.at(id)["status"], "failed");
    EXPECT_EQ(stored.at(id)["error"], reason);
    EXPECT_EQ(parse_rfc3339(stored.at(id)["completed_at"].get<std::string>()), w_.clock->wall_now());
  }
  for (const char* id : {"c-60", "a-running", "a-queued", "a-playing", "other-hub", "pending"}) {
    EXPECT_NE(stored.at(id)["status"], "failed") << id;
  }
  // The id holding "&" is one filter value, sent with the status as read and a representation.
  const json sent = patches();
  ASSERT_EQ(sent.size(), 3u);
  const json& amp = sent[2];
  // "&" and "=" inside the id arrive as %26 and %3D. The status filter repeats the value that was
  // read, so the write takes effect only if the row has not changed since.
  EXPECT_EQ(amp["query"], "id=eq.x%26status%3Deq.connecting&hub_id=eq.hub-1&status=eq.active");
  EXPECT_EQ(w_.body_of(amp), (json{{"status", "failed"}, {"error", kInterruptedText}, {"completed_at", completed}}));
  EXPECT_THAT(logged(log, "INFO"),
              ElementsAre(fmt::format("lumetra: 观看会话 c-old 已收口 failed（{}）", kTimeoutText),
                          fmt::format("lumetra: 观看会话 a-lost 已收口 failed（{}）", kInterruptedText),
                          fmt::format("lumetra: 观看会话 {} 已收口 failed（{}）", amp_id, kInterruptedText)));
}

TEST_F(FetchRequestReaper, ARowThatMovedOnOrHasNoReadableTimeStaysAsItIs) {
  // The read sees "moved" still connecting and long overdue; by the PATCH the row is "ended".
  w_.cloud.insert_rows(kRequests, json::array({{{"id", "moved"}, {"hub_id", "hub-1"}, {"status", "ended"}}}));
  // Only the GET is answered from this script; the PATCH reaches the stored rows. That stages a
  // row changing between read and write. The other rows lack a readable time, a string id or a
  // status, and are passed over.
  w_.cloud.add_fault({{"method", "GET"},
                      {"path", std::string("/rest/v1/") + kRequests},
                      {"json", json::array({{{"id", "moved"}, {"status", "connecting"}, {"created_at", ago(3600s)}},
                                            {{"id", "no-time"}, {"status", "connecting"}, {"created_at", "yesterday"}},
                                            {{"id", "no-time-2"}, {"status", "connecting"}},
                                            {{"id", 7}, {"status", "active"}},
                                            {{"id", "no-status"}}})}});
  LogCapture log;
  reap();
  const json sent = patches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["query"], "id=eq.moved&hub_id=eq.hub-1&status=eq.connecting");
  // The PATCH filter asks for connecting and the stored row says ended, so nothing matches and the
  // row keeps its status.
  EXPECT_EQ(rows().at("moved")["status"], "ended");
  // Nothing was closed, so nothing says it was.
  EXPECT_THAT(logged(log, "INFO"), IsEmpty());
  // A write that matches no row is a normal outcome, not a failure, and unreadable rows are
  // skipped silently.
  EXPECT_THAT(logged(log, "WARN"), IsEmpty());
}

TEST_F(FetchRequestReaper, FailuresAreWarnings) {
  // The fault applies once, so the second reap reads the real table and gets as far as its PATCH.
  w_.cloud.add_fault({{"method", "GET"},
                      {"path", std::string("/rest/v1/") + kRequests},
                      {"times", 1},
                      {"status", 503},
                      {"text", "down"}});
  LogCapture log;
  reap();
  EXPECT_THAT(logged(log, "WARN"), ElementsAre("lumetra: 拉取观看会话失败：Supabase 503 Service Unavailable: down"));

  // No created_at is needed: an active row is judged by whether a session serves it, not by its
  // age.
  w_.cloud.insert_rows(kRequests, json::array({{{"id", "a1"}, {"hub_id", "hub-1"}, {"status", "active"}}}));
  w_.cloud.add_fault(
      {{"method", "PATCH"}, {"path", std::string("/rest/v1/") + kRequests}, {"status", 500}, {"text", "no"}});
  reap();
  // The capture keeps growing, so index 0 is still the read failure of the first reap.
  EXPECT_THAT(logged(log, "WARN")[1], ::testing::StartsWith("lumetra: 观看会话 a1 收口回写失败：Supabase 500"));
}

// ---- the retrieval tick ----

TEST_F(SessionClaim, RetrievalTickWithoutMachineChannelStillReapsAndLogsItsChainLineOnChange) {
  // Without the hub API the tick can still reach the tables: the camera status is written and a1
  // is closed, and only the claim is skipped.
  w_.context.hub_api.reset();
  w_.set_roster({"cam-a"});
  w_.run(w_.rt->set_lumetra_camera_list(
      {LumetraCameraStatus{.local_key = "k", .camera_id = "cam-a", .state = "recording"}}));
  w_.cloud.insert_rows(kRequests, json::array({{{"id", "a1"}, {"hub_id", "hub-1"}, {"status", "active"}}}));
  // Both memos outlive the three ticks below. They carry what was last logged, so an unchanged
  // camera count is not logged again.
  RetrievalCountMemo counts;
  CameraStatusLogMemo camera_memo;
  const RetrievalTickOptions options{.starters = starters_, .count_memo = &counts, .camera_memo = &camera_memo};
  const std::string line =
      "lm-chain step=retrieval_tick org_id=org-1 hub_row_id=hub-1 camera_statuses={} result=ok reason_code=ok";
  LogCapture log;

  w_.run(lumetra_retrieval_tick(w_.context, w_.section, w_.rt, options));
  EXPECT_EQ(w_.cloud.rows("pack_hub_camera_status").size(), 1u);
  EXPECT_EQ(rows_status("a1"), "failed");
  EXPECT_THAT(w_.requests("POST", kSessionClaimPath), IsEmpty());
  EXPECT_THAT(w_.requests("POST", kSessionStatusPath), IsEmpty());
  // The order matters too: the camera status step logs first, then the reaper, and the claim's
  // warning comes last.
  EXPECT_THAT(logged(log), ElementsAre("INFO " + fmt::format(fmt::runtime(line), 1),
                                       fmt::format("INFO lumetra: 观看会话 a1 已收口 failed（{}）", kInterruptedText),
                                       std::string("WARN ") + kNoChannel));

  // This tick still has one camera and adds no chain line; after the list is emptied the next one
  // logs 0. Three ticks therefore give two lines.
  w_.run(lumetra_retrieval_tick(w_.context, w_.section, w_.rt, options));
  w_.run(w_.rt->set_lumetra_camera_list({}));
  w_.run(lumetra_retrieval_tick(w_.context, w_.section, w_.rt, options));
  std::vector<std::string> chain;
  for (const std::string& m : logged(log, "INFO")) {
    if (m.starts_with("lm-chain")) chain.push_back(m);
  }
  EXPECT_THAT(chain, ElementsAre(fmt::format(fmt::runtime(line), 1), fmt::format(fmt::runtime(line), 0)));
}

}  // namespace
}  // namespace corvane::lumetra
