// Queued fetch requests served by runner cycles against the fake standalone backend: which rows are
// taken and in what order, the refusal without an expiry, claims, real copies cut by Debian's
// ffmpeg and their "ready" rows, the access token, and the stored writebacks with their retries.
#include "core/standalone/runner/fetch_requests.hpp"

#include <ctime>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/hash.hpp"
#include "core/standalone/files/standalone_digests.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/unit/standalone/runner_fixture.hpp"

namespace corvane::standalone::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Ten minutes before kFetchNow, so every recording and segment placed here is already over when
// the first cycle runs.
const WallTime kFetchStart = at("2026-03-01T00:00:00Z");
constexpr std::string_view kFetchNow = "2026-03-01T00:10:00+00:00";
// The same instant as kExpiresUtc, written with an offset: 08:00 at +08:00 is 00:00 UTC. A row
// that comes back with the UTC form shows that the expiry was parsed and written anew, not passed
// through as text.
constexpr std::string_view kExpires = "2026-03-02T08:00:00+08:00";
constexpr std::string_view kExpiresUtc = "2026-03-02T00:00:00+00:00";
// Has the form of a usable token, so a request carrying it keeps it; "abc" in the same place gets
// replaced.
const std::string kGivenToken(64, 'a');

// Requests go into the fake cloud, cycle() lets the runner serve them, and the tests then compare
// three traces: the cloud row, the PATCH calls that were sent, and the job, copy and audit files
// in the local folder.
class FetchRequests : public RunnerFixture {
 protected:
  // The members, tz_ among them, are built before this body runs, so tzset() already reads TZ=UTC.
  // Without the call the C library could keep a zone it had read earlier.
  FetchRequests() { ::tzset(); }

  // Sets hub_id in every case but fills in created_at only when the test gave none. Tests that
  // depend on the order of rows must therefore name their own times.
  void add_request(json row) {
    row["hub_id"] = kHubRow;
    if (!row.contains("created_at")) row["created_at"] = "2026-03-01T00:05:00Z";
    backend_.cloud().insert_rows("pack_video_fetch_requests", json::array({std::move(row)}));
  }
  json request_row(const std::string& id) const { return row_of("pack_video_fetch_requests", id); }
  // Reads the file again on each call, so the checks see what was saved on disk and not what the
  // runner holds in memory.
  std::vector<FetchJobState> stored_jobs() const { return load_fetch_jobs(folder()).jobs; }
  json patches() const { return calls("PATCH", "pack_video_fetch_requests"); }
  // Expects the id as it stands in the URL, so "J&1" is looked up as "J%261".
  json patches_of(const std::string& encoded_id) const {
    json out = json::array();
    for (const json& call : patches()) {
      const std::string query = call["query"].get<std::string>();
      // The id must end the query or be followed by "&". A bare prefix test would count a PATCH
      // for J10 as one for J1.
      if (query == "id=eq." + encoded_id || query.starts_with("id=eq." + encoded_id + "&")) out.push_back(call);
    }
    return out;
  }

  // A real recording of `seconds` from `start` in the data folder (names in UTC here).
  void record(WallTime start, int seconds) {
    const fs::path data = config_.lumetra.segments_dir;
    fs::create_directories(data);
    // to_time_t takes only the system clock's own time point type, hence the cast from WallTime.
    const std::time_t t =
        std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(start));
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char name[64];
    // A start of 2026-03-01 00:00:00 gives seg-20260301T000000.mp4.
    std::strftime(name, sizeof name, "seg-%Y%m%dT%H%M%S.mp4", &utc);
    const fs::path path = data / name;
    // At 10 frames a second, -g 10 puts a keyframe at least once a second, so a cut at a whole
    // second has one close by.
    testing::make_media({"-f", "lavfi", "-i", fmt::format("testsrc2=size=160x120:rate=10:duration={}", seconds), "-c:v",
                         "libx264", "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", path.string()});
    // The file is dated to the end of its recording, as if the recorder had just closed it: five
    // seconds from 00:00:00 give 00:00:05. The count is split into seconds and the nanoseconds
    // left over, which relies on WallTime counting nanoseconds.
    const auto ns = (start + std::chrono::seconds(seconds)).time_since_epoch().count();
    const struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                                      {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  double copy_seconds(const std::string& job) const {
    const std::string out = testing::ffprobe({"-show_entries", "format=duration", "-of", "csv=p=0"},
                                             folder() / "retrieval" / (job + ".mp4"));
    // std::stod throws on an empty string, so no output from ffprobe is turned into -1 first.
    return out.empty() ? -1 : std::stod(out);
  }

  // Segment names are local times; the zone is read again once TZ is back as it was.
  struct ZoneReset {
    ~ZoneReset() { ::tzset(); }
  } zone_reset_;
  // Must stay declared after zone_reset_. Members are destroyed in reverse order, so TZ is put
  // back here first and ~ZoneReset calls tzset() afterwards; swapped, the C library would keep UTC
  // for later tests.
  testing::ScopedEnv tz_{"TZ", "UTC"};
};

// The second in created_at equals the number in the id, so ascending creation order is R01 to R21
// although R21 is inserted first. With a limit of 20, R21 is the row left over.
TEST_F(FetchRequests, TwentyRowsACycleInCreationOrderAndNoExpiryIsRefused) {
  add_segment("S1", kFetchStart, kFetchStart + 20s, "W1");
  // Inserted newest first; every request lacks a usable expiry.
  for (int n = 21; n >= 1; --n) {
    json row{{"id", fmt::format("R{:02}", n)},
             {"window_id", "W1"},
             {"created_at", fmt::format("2026-03-01T00:00:{:02}Z", n)}};
    // Even rows carry text that is no time and odd rows have no expiry at all; both must end in
    // the same refusal.
    if (n % 2 == 0) row["expires_at"] = "tomorrow";
    add_request(std::move(row));
  }
  cycle();
  const json sent = patches();
  // One PATCH for each row: a refusal goes straight from queued to failed, with no claim before
  // it.
  ASSERT_EQ(sent.size(), 20u);
  for (int n = 1; n <= 20; ++n) {
    // The filter on status makes the refusal conditional, so a row that is no longer queued is not
    // overwritten.
    EXPECT_EQ(sent[n - 1]["query"], fmt::format("id=eq.R{:02}&status=eq.queued", n));
    const json row = request_row(fmt::format("R{:02}", n));
    EXPECT_EQ(row["status"], "failed");
    EXPECT_EQ(row["error"], "调取任务缺过期时间参数");
    EXPECT_EQ(row["completed_at"], kFetchNow);
  }
  EXPECT_EQ(request_row("R21")["status"], "queued");
  const std::vector<json> refused = audit("fetch_failed_missing_expires");
  ASSERT_EQ(refused.size(), 20u);
  EXPECT_EQ(refused[0]["detail"], (json{{"job_id", "R01"}}));
  const std::vector<FetchJobState> jobs = stored_jobs();
  // The entry stays although the refusal reached the backend. It counts one attempt, and the null
  // writeback says that nothing is left to send.
  ASSERT_EQ(jobs.size(), 20u);
  EXPECT_EQ(jobs[0].attempts, 1u);
  EXPECT_EQ(jobs[0].last_error, "调取任务缺过期时间参数");
  EXPECT_TRUE(jobs[0].pending_writeback.is_null());
  // %26 and %2B are the encoded "&" and "+" of the hub id. Sent bare, the first would end the
  // filter and the second could be read as a space.
  EXPECT_EQ(calls("GET", "pack_video_fetch_requests")[0]["query"],
            "hub_id=eq.row%261%2Bx&status=eq.queued&order=created_at.asc&limit=20"
            "&select=id,window_id,range_start,range_end,expires_at,kind,created_at,lan_access_token");
}

TEST_F(FetchRequests, RowsOfOtherWindowsAndLostClaimsAreLeftAlone) {
  add_segment("S1", kFetchStart, kFetchStart + 20s, "W1");
  // W1 is the only window with a local segment, so a row for W9 and a row without a window are
  // passed over without any PATCH.
  add_request({{"id", "elsewhere"}, {"window_id", "W9"}, {"expires_at", kExpires}});
  add_request({{"id", "no-window"}, {"expires_at", kExpires}});
  add_request({{"id", "taken"}, {"window_id", "W1"}, {"expires_at", kExpires}});
  // Another hub changed the row between the read and the claim.
  backend_.fault("PATCH", "pack_video_fetch_requests", {{"status", 200}, {"json", json::array()}},
                 {{"id", "eq.taken"}});
  cycle();
  const json sent = patches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["query"], "id=eq.taken&status=eq.queued");
  // An empty list in reply to the claim means that no row matched. That is not a failure: no
  // attempt is counted, no retry is planned and nothing is audited.
  EXPECT_TRUE(stored_jobs().empty());
  EXPECT_TRUE(audit().empty());
}

TEST_F(FetchRequests, AFailedClaimWaitsForItsRetryTime) {
  add_segment("S1", kFetchStart, kFetchStart + 20s, "W1");
  add_request({{"id", "J&1"}, {"window_id", "W1"}, {"expires_at", kExpires}});
  // The fault has no "times" member and so also meets the second claim, which is how attempts gets
  // to 2 below.
  backend_.fault("PATCH", "pack_video_fetch_requests", {{"status", 503}, {"json", {{"message", "down"}}}});
  cycle();
  const std::vector<json> failed = audit("fetch_claim_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["detail"]["job_id"], "J&1");
  ASSERT_EQ(stored_jobs().size(), 1u);
  EXPECT_EQ(stored_jobs()[0].attempts, 1u);
  EXPECT_EQ(patches_of("J%261").size(), 1u);

  // The first wait is 30 s. After 29 s the request is left alone, and one second later, exactly at
  // the retry time, it is due.
  clock_.advance(29s);
  cycle();
  EXPECT_EQ(patches_of("J%261").size(), 1u);
  clock_.advance(1s);
  cycle();
  EXPECT_EQ(patches_of("J%261").size(), 2u);
  EXPECT_EQ(stored_jobs()[0].attempts, 2u);
}

TEST_F(FetchRequests, AFailedCommandIsWrittenBackAndItsEntryKept) {
  // No recording exists for the segment.
  add_segment("S1", kFetchStart, kFetchStart + 20s, "W1");
  add_request({{"id", "J1"}, {"window_id", "W1"}, {"expires_at", kExpires}});
  cycle();
  const json row = request_row("J1");
  EXPECT_EQ(row["status"], "failed");
  ASSERT_TRUE(row["error"].is_string());
  // The wording of the command's error is left open; it only has to be there and to equal the text
  // kept in the entry.
  EXPECT_FALSE(row["error"].get<std::string>().empty());
  EXPECT_EQ(row["completed_at"], kFetchNow);
  const std::vector<FetchJobState> jobs = stored_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].attempts, 1u);
  EXPECT_EQ(jobs[0].last_error, row["error"].get<std::string>());
  // The failed status was delivered, so there is nothing to send again, yet the entry remains with
  // its attempt counted.
  EXPECT_TRUE(jobs[0].pending_writeback.is_null());
  EXPECT_TRUE(audit("fetch_writeback_failed").empty());
}

TEST_F(FetchRequests, ReadyCopiesCarryTheTokenOnlyWhenMadeHere) {
  // Two files that meet at 00:00:05 and together cover the ten seconds of S1, so the whole segment
  // can only come from joining both.
  record(kFetchStart, 5);
  record(kFetchStart + 5s, 5);
  add_segment("S1", kFetchStart, kFetchStart + 10s, "W1");
  // No range: the whole segment; a token that is no hub token is replaced.
  add_request({{"id", "whole"}, {"window_id", "W1"}, {"expires_at", kExpires}, {"lan_access_token", "abc"}});
  // A range and a proper token of the requester.
  add_request({{"id", "part"},
               {"window_id", "W1"},
               {"expires_at", kExpires},
               {"range_start", "2026-03-01T00:00:01Z"},
               {"range_end", "2026-03-01T00:00:03Z"},
               {"lan_access_token", kGivenToken},
               {"created_at", "2026-03-01T00:06:00Z"}});
  // Both requests are served in this one cycle, "whole" first because its default created_at is a
  // minute earlier.
  cycle();

  const json whole = request_row("whole");
  EXPECT_EQ(whole["status"], "ready") << whole.dump();
  EXPECT_EQ(whole["expires_at"], kExpiresUtc);
  EXPECT_EQ(whole["completed_at"], kFetchNow);
  // The issue time is written only together with a token made here; for the requester's own token
  // it stays null, as checked for "part".
  EXPECT_EQ(whole["lan_token_issued_at"], kFetchNow);
  const std::string made = whole["lan_access_token"].get<std::string>();
  EXPECT_TRUE(usable_access_token(made));
  EXPECT_NE(made, "abc");
  // Ten seconds are expected. The bound leaves room for inexact cuts but lies well above the five
  // seconds that a single file would give.
  EXPECT_GT(copy_seconds("whole"), 8.0);

  const json part = request_row("part");
  EXPECT_EQ(part["status"], "ready") << part.dump();
  EXPECT_EQ(part["lan_access_token"], kGivenToken);
  EXPECT_TRUE(part["lan_token_issued_at"].is_null());
  // The range is two seconds long. An uncut five-second recording would exceed the bound.
  EXPECT_LT(copy_seconds("part"), 4.0);
  // The ready write carried no token of the requester.
  EXPECT_EQ(patches_of("part").back()["body"].get<std::string>().find(kGivenToken), std::string::npos);

  const std::vector<RetrievalCopy> copies = load_retrieval_copies(folder());
  ASSERT_EQ(copies.size(), 2u);
  for (const RetrievalCopy& copy : copies) {
    // The row is picked by job id, so the check does not depend on the order of the copy list.
    const json& row = copy.job_id == "whole" ? whole : part;
    EXPECT_EQ(copy.sha256, row["copy_sha256"].get<std::string>());
    // The same digest must appear in three places: the copy list, the cloud row and a fresh hash
    // of the file on disk. The token is kept in the list only as its hash.
    EXPECT_EQ(copy.sha256, file_sha256_hex(folder() / "retrieval" / copy.file_name).value());
    EXPECT_EQ(copy.request_token_hash, sha256_hex(row["lan_access_token"].get<std::string>()));
  }
  // Unlike a refusal or a failed command, a delivered copy leaves no entry behind.
  EXPECT_TRUE(stored_jobs().empty());
  // Tokens stay out of the audit file.
  const std::string audit_text = testing::read_file(folder() / "standalone-audit.jsonl");
  EXPECT_EQ(audit_text.find(made), std::string::npos);
  EXPECT_EQ(audit_text.find(kGivenToken), std::string::npos);
}

TEST_F(FetchRequests, AFailedReadyWriteIsStoredAndRetriedWhenDue) {
  record(kFetchStart, 5);
  add_segment("S1", kFetchStart, kFetchStart + 5s, "W1");
  // Kept in a variable because the same row is inserted a second time later on. It bypasses
  // add_request and so names its own hub_id and created_at.
  const json row{{"id", "J1"},
                 {"window_id", "W1"},
                 {"expires_at", kExpires},
                 {"hub_id", kHubRow},
                 {"created_at", "2026-03-01T00:05:00Z"}};
  // A backend without the digest column takes the claim but refuses the ready write.
  json lean = json::parse(testing::read_file(standalone_schema_dir() / "pack_video_fetch_requests.json"));
  json columns = json::array();
  for (const json& column : lean["columns"]) {
    if (column["name"] != "copy_sha256") columns.push_back(column);
  }
  lean["columns"] = columns;
  backend_.cloud().put_table(lean);
  backend_.cloud().insert_rows("pack_video_fetch_requests", json::array({row}));
  cycle();

  const std::vector<json> failed = audit("fetch_writeback_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["detail"]["job_id"], "J1");
  // The phase tells a failed ready write from a failed refusal, whose audit detail has no such
  // member.
  EXPECT_EQ(failed[0]["detail"]["phase"], "ready");
  std::vector<FetchJobState> jobs = stored_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].pending_writeback["status"], "ready");
  // The stored body holds the token itself, because the retry has to send it again. That is why
  // the mode of the file is checked below.
  EXPECT_TRUE(usable_access_token(jobs[0].pending_writeback["lan_access_token"].get<std::string>()));
  EXPECT_EQ(request_row("J1")["status"], "fetching");
  struct stat info{};
  ASSERT_EQ(::stat((folder() / "standalone-fetch-jobs.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);

  // The full table again, the row as it was left.
  backend_.cloud().put_table(
      json::parse(testing::read_file(standalone_schema_dir() / "pack_video_fetch_requests.json")));
  json fetching = row;
  fetching["status"] = "fetching";
  backend_.cloud().insert_rows("pack_video_fetch_requests", json::array({fetching}));
  clock_.advance(29s);
  cycle();
  EXPECT_EQ(request_row("J1")["status"], "fetching");
  clock_.advance(1s);
  cycle();
  const json ready = request_row("J1");
  EXPECT_EQ(ready["status"], "ready");
  // The retry sends the stored token and does not make a new one; a new one would no longer match
  // the hash kept with the copy.
  EXPECT_EQ(ready["lan_access_token"], jobs[0].pending_writeback["lan_access_token"]);
  EXPECT_EQ(ready["copy_sha256"], load_retrieval_copies(folder()).at(0).sha256);
  // The claim has already moved the row to "fetching", so a filter on status=eq.queued would match
  // nothing here.
  EXPECT_EQ(patches_of("J1").back()["query"], "id=eq.J1");
  EXPECT_EQ(audit("fetch_writeback_retried_ok").size(), 1u);
  EXPECT_TRUE(stored_jobs().empty());
}

TEST_F(FetchRequests, AStoredWritebackStopsAfterFiveFailuresUntilTheRequestChanges) {
  add_segment("S1", kFetchStart, kFetchStart + 20s, "W1");
  // Lacking an expiry, the request is refused at once. Its range_end plays no part in that and is
  // there to be changed later.
  add_request({{"id", "J1"}, {"window_id", "W1"}, {"range_end", "2026-03-01T00:00:10Z"}});
  backend_.fault("PATCH", "pack_video_fetch_requests", {{"status", 503}, {"json", {{"message", "down"}}}});
  cycle();  // the refusal fails and is stored
  // Each pause is exactly the wait set by the failure before it, so every cycle sends once: one
  // refusal and four retries make five failures.
  for (const auto pause : {30s, 60s, 120s, 240s}) {
    clock_.advance(pause);
    cycle();
  }
  std::vector<FetchJobState> jobs = stored_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0].stopped);
  EXPECT_EQ(jobs[0].attempts, 5u);
  EXPECT_EQ(patches_of("J1").size(), 5u);
  // Retries go by id alone.
  EXPECT_EQ(patches_of("J1")[1]["query"], "id=eq.J1");
  clock_.advance(3600s);
  cycle();
  EXPECT_EQ(patches_of("J1").size(), 5u);

  // A changed request is due again from zero.
  backend_.cloud().update_rows("pack_video_fetch_requests", {{"id", "J1"}}, {{"range_end", "2026-03-01T00:00:12Z"}});
  // The row is still queued because every PATCH was answered with 503, so it is read and refused
  // anew. That write fails too, which makes six calls in all but only one attempt for the changed
  // request.
  cycle();
  EXPECT_EQ(patches_of("J1").size(), 6u);
  jobs = stored_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].attempts, 1u);
  EXPECT_FALSE(jobs[0].stopped);
}

TEST_F(FetchRequests, AStoredRefusalIsSentAgainByIdAndFinishes) {
  add_segment("S1", kFetchStart, kFetchStart + 20s, "W1");
  add_request({{"id", "J1"}, {"window_id", "W1"}});
  // "times" limits the fault to the first PATCH, so the retry gets through.
  backend_.fault("PATCH", "pack_video_fetch_requests",
                 {{"status", 503}, {"json", {{"message", "down"}}}, {"times", 1}});
  cycle();
  const std::vector<json> failed = audit("fetch_writeback_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_FALSE(failed[0]["detail"].contains("phase"));
  EXPECT_EQ(stored_jobs().at(0).pending_writeback["error"], "调取任务缺过期时间参数");
  clock_.advance(30s);
  cycle();
  EXPECT_EQ(request_row("J1")["status"], "failed");
  EXPECT_EQ(audit("fetch_writeback_retried_ok").size(), 1u);
  // A refusal delivered by a retry removes its entry, whereas one delivered at the first try
  // leaves an entry with one attempt.
  EXPECT_TRUE(stored_jobs().empty());
}

TEST_F(FetchRequests, AReplyThatIsNoListEndsTheStageQuietly) {
  add_segment("S1", kFetchStart, kFetchStart + 20s, "W1");
  add_request({{"id", "J1"}, {"window_id", "W1"}});
  // Both replies have status 200 but hold an object where a list is expected, so the check is on
  // the shape of the body and not on an HTTP error.
  backend_.fault("GET", "pack_video_fetch_requests", {{"status", 200}, {"json", {{"id", "J1"}}}});
  backend_.fault("GET", "pack_video_windows", {{"status", 200}, {"json", {{"id", "W1"}}}});
  cycle();
  EXPECT_TRUE(patches().empty());
  EXPECT_TRUE(audit().empty());
  // The window stage still ran after the fetch stage.
  EXPECT_EQ(calls("GET", "pack_video_windows").size(), 1u);
}

TEST_F(FetchRequests, WithoutAHubRowNothingIsAskedOrLoaded) {
  add_segment("S1", kFetchStart, kFetchStart + 20s, "W1");
  add_request({{"id", "J1"}, {"window_id", "W1"}});
  // A due writeback on disk is not touched either.
  FetchJobStore store = load_fetch_jobs(folder());
  // Dated an hour back, so the 30 s wait is long over and only the absent hub row can hold this
  // writeback back.
  record_fetch_job_failure(store, "J0", "f", "down", json{{"status", "failed"}}, clock_.wall_now() - 1h);
  const std::string before = testing::read_file(folder() / "standalone-fetch-jobs.json");
  settings_.hub_row_id.reset();
  cycle();
  // Not one request of any kind, so the check covers the other stages of the cycle as well.
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_EQ(testing::read_file(folder() / "standalone-fetch-jobs.json"), before);
}

}  // namespace
}  // namespace corvane::standalone::test
