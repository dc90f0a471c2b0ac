// The three job files: retry and stop rules of fetch jobs and window operations, the copy that
// mirrors its job, the expiry sweep, and what the strict readers refuse.
#include "core/standalone/files/job_files.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::standalone;
using namespace std::chrono_literals;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using nlohmann::json;

namespace {

WallTime job_at(std::string_view text) { return parse_rfc3339(text).value(); }

// Shows whether a file was written at all, even with the same content: a replaced file gets
// another inode, a rewrite in place another mtime.
struct FileStamp {
  bool exists = false;
  ino_t inode = 0;
  timespec mtime{};
  std::string bytes;
  bool operator==(const FileStamp& other) const {
    return exists == other.exists && inode == other.inode && mtime.tv_sec == other.mtime.tv_sec &&
           mtime.tv_nsec == other.mtime.tv_nsec && bytes == other.bytes;
  }
};

// A file that cannot be read by stat gives the default stamp, so two stamps of an absent file are
// equal.
FileStamp stamp_of(const std::filesystem::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return {};
  return {true, info.st_ino, info.st_mtim, read_file(path)};
}

// The fixture does not create the standalone folder. Loading from it must give an empty list, and
// the first save has to create it.
class JobFiles : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return dir_.path() / "standalone"; }
  std::filesystem::path jobs_file() const { return folder() / "standalone-fetch-jobs.json"; }
  std::filesystem::path ops_file() const { return folder() / "standalone-pending-ops.json"; }
  std::filesystem::path copies_file() const { return folder() / "standalone-retrievals.json"; }
  std::filesystem::path retrieval() const { return folder() / "retrieval"; }

  // The retry members keep their defaults, so a test can build the same copy again and compare it
  // whole to show that nothing in it changed.
  RetrievalCopy copy(std::string job_id, WallTime expires_at) const {
    RetrievalCopy c;
    c.job_id = job_id;
    c.segment_local_id = "seg-1";
    c.file_name = job_id + ".mp4";
    c.sha256 = std::string(64, 'a');
    c.request_token_hash = std::string(64, 'b');
    c.expires_at = expires_at;
    c.created_at = now_;
    return c;
  }

  TempDir dir_;
  const WallTime now_ = job_at("2025-03-01T08:15:02Z");
};

TEST_F(JobFiles, AFetchJobBacksOffFourTimesThenStopsUntilItsRequestChanges) {
  FetchJobStore store = load_fetch_jobs(folder());
  EXPECT_TRUE(fetch_job_due(store, "job-1", "fp-1", now_));  // never failed

  // The wait doubles after each failure, and there is none for the fifth, which stops the job.
  const std::chrono::seconds waits[] = {30s, 60s, 120s, 240s};
  WallTime now = now_;
  for (std::uint32_t n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(record_fetch_job_failure(store, "job-1", "fp-1", "claim failed", std::nullopt, now), n);
    const FetchJobState& job = store.jobs.at(0);
    ASSERT_EQ(job.next_retry_at, now + waits[n - 1]);
    EXPECT_FALSE(job.stopped);
    // Each failure is saved before the call returns, so a restart would find the same count and
    // retry time.
    EXPECT_EQ(load_fetch_jobs(folder()).jobs, store.jobs);
    // The limit is inclusive: one nanosecond before next_retry_at the job is not due, at that very
    // instant it is.
    EXPECT_FALSE(fetch_job_due(store, "job-1", "fp-1", *job.next_retry_at - 1ns));
    EXPECT_TRUE(fetch_job_due(store, "job-1", "fp-1", *job.next_retry_at));
    // The next failure happens at the retry time, which shows that a wait runs from the latest
    // failure and not from the first.
    now = *job.next_retry_at;
  }
  EXPECT_EQ(record_fetch_job_failure(store, "job-1", "fp-1", "claim failed", std::nullopt, now), 5u);
  ASSERT_EQ(store.jobs.size(), 1u);
  EXPECT_TRUE(store.jobs[0].stopped);
  // A stopped job has no retry time, so the passing of time alone cannot make it due again.
  EXPECT_EQ(store.jobs[0].next_retry_at, std::nullopt);
  EXPECT_FALSE(fetch_job_due(store, "job-1", "fp-1", now + 24h));
  // Pins the order of the members, the indent of two spaces, the written nulls and the absence of
  // a final newline.
  EXPECT_EQ(read_file(jobs_file()),
            "[\n"
            "  {\n"
            "    \"job_id\": \"job-1\",\n"
            "    \"fingerprint\": \"fp-1\",\n"
            "    \"attempts\": 5,\n"
            "    \"next_retry_at\": null,\n"
            "    \"stopped\": true,\n"
            "    \"last_error\": \"claim failed\",\n"
            "    \"pending_writeback\": null\n"
            "  }\n"
            "]");

  // A changed request is reset and saved before the answer, stopped or not.
  store.jobs[0].pending_writeback = json{{"status", "failed"}};
  // A question with a side effect: the new fingerprint makes the call clear the entry and save it,
  // so the store must be writable here.
  EXPECT_TRUE(fetch_job_due(store, "job-1", "fp-2", now));
  // Only the id and the new fingerprint are set. Attempts, stop mark, last error and the pending
  // update must all be back at their defaults.
  FetchJobState reset;
  reset.job_id = "job-1";
  reset.fingerprint = "fp-2";
  EXPECT_EQ(store.jobs, std::vector<FetchJobState>{reset});
  EXPECT_EQ(load_fetch_jobs(folder()).jobs, store.jobs);
  EXPECT_EQ(record_fetch_job_failure(store, "job-1", "fp-2", "again", std::nullopt, now), 1u);
}

TEST_F(JobFiles, PendingCloudUpdatesAreKeptReplacedAndSentOnlyWhileActive) {
  FetchJobStore store = load_fetch_jobs(folder());
  const json body{{"status", "ready"}, {"lan_token", "t"}};
  record_fetch_job_failure(store, "job-1", "fp", "update failed", body, now_);
  // A failure without a body leaves the stored update in place; only a new body, as in the next
  // call, replaces it.
  record_fetch_job_failure(store, "job-1", "fp", "update failed again", std::nullopt, now_);
  EXPECT_EQ(store.jobs[0].pending_writeback, body);
  record_fetch_job_failure(store, "job-1", "fp", "third", json{{"status", "failed"}}, now_);
  EXPECT_EQ(store.jobs[0].pending_writeback, (json{{"status", "failed"}}));
  EXPECT_EQ(store.jobs[0].last_error, "third");

  record_fetch_job_failure(store, "job-2", "fp2", "x", std::nullopt, now_);  // nothing to send
  record_fetch_job_failure(store, "job-3", "fp3", "x", json{{"n", 3}}, now_);
  // Five failures stop job-4 while it still has an update to send, which sets it apart from job-2,
  // which has none.
  for (int i = 0; i < 5; ++i) record_fetch_job_failure(store, "job-4", "fp4", "x", json{{"n", 4}}, now_);
  ASSERT_TRUE(store.jobs[3].stopped);

  // job-1 waits 120 s after its third failure, job-3 30 s after its first.
  EXPECT_TRUE(due_fetch_writebacks(store, now_ + 29s).empty());
  // The thirtieth second is already enough for job-3, while job-1 has 90 s to go.
  auto due = due_fetch_writebacks(store, now_ + 30s);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].job_id, "job-3");
  // After two days both waits are over. The results keep the order of the list, and job-2 is
  // absent because it has no body.
  due = due_fetch_writebacks(store, now_ + 48h);
  ASSERT_EQ(due.size(), 2u);  // never the stopped job-4
  EXPECT_EQ(due[0].job_id, "job-1");
  EXPECT_EQ(due[0].fingerprint, "fp");
  EXPECT_EQ(due[0].body, (json{{"status", "failed"}}));
  EXPECT_EQ(due[1].job_id, "job-3");
}

TEST_F(JobFiles, AFinishedWritebackRemovesAnActiveJobOrClearsItsUpdate) {
  FetchJobStore store = load_fetch_jobs(folder());
  // Four failures leave a job active and the fifth stops it, so these two loops build one entry of
  // each kind.
  for (int i = 0; i < 4; ++i) record_fetch_job_failure(store, "active", "fp", "x", json{{"n", 1}}, now_);
  for (int i = 0; i < 5; ++i) record_fetch_job_failure(store, "stopped", "fp", "x", json{{"n", 2}}, now_);
  record_fetch_job_failure(store, "plain", "fp", "x", std::nullopt, now_);

  // An active job has nothing left to do once its update is delivered, so the whole entry goes.
  finish_fetch_writeback(store, "active");
  ASSERT_EQ(store.jobs.size(), 2u);
  EXPECT_EQ(store.jobs[0].job_id, "stopped");

  // A stopped job loses only its update. The entry must stay, since it is what keeps the same
  // request from being tried again.
  finish_fetch_writeback(store, "stopped");
  ASSERT_EQ(store.jobs.size(), 2u);
  EXPECT_TRUE(store.jobs[0].pending_writeback.is_null());
  EXPECT_TRUE(store.jobs[0].stopped);
  EXPECT_EQ(store.jobs[0].attempts, 5u);
  EXPECT_EQ(load_fetch_jobs(folder()).jobs, store.jobs);

  remove_fetch_job(store, "plain");
  remove_fetch_job(store, "stopped");
  // Removing the last entry writes an empty list and does not delete the file.
  EXPECT_EQ(read_file(jobs_file()), "[]");
}

TEST_F(JobFiles, ACopyMirrorsItsJobAndIsLeftUnwrittenWithoutOne) {
  ASSERT_TRUE(save_retrieval_copies(folder(), {copy("job-0", now_ + 1h), copy("job-1", now_ + 1h)}));
  FetchJobStore store = load_fetch_jobs(folder());

  // Two failures at the same instant count as two attempts, and the second sets the wait to 60 s.
  // The copy of the same job id must show both values.
  record_fetch_job_failure(store, "job-1", "fp", "x", std::nullopt, now_);
  record_fetch_job_failure(store, "job-1", "fp", "x", std::nullopt, now_);
  auto copies = load_retrieval_copies(folder());
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[1].attempts, 2u);
  EXPECT_EQ(copies[1].next_retry_at, now_ + 60s);
  // The copy of another job stays exactly as it was saved.
  EXPECT_EQ(copies[0], copy("job-0", now_ + 1h));

  for (int i = 0; i < 3; ++i) record_fetch_job_failure(store, "job-1", "fp", "x", std::nullopt, now_);
  copies = load_retrieval_copies(folder());
  // A copy has no stop mark of its own; five attempts without a retry time are how it shows a
  // stopped job.
  EXPECT_EQ(copies[1].attempts, 5u);
  EXPECT_EQ(copies[1].next_retry_at, std::nullopt);

  const FileStamp before = stamp_of(copies_file());
  // Nothing in the copy list belongs to job-9, so its failure is saved in the job file alone and
  // the copy file keeps its inode and mtime.
  record_fetch_job_failure(store, "job-9", "fp", "x", std::nullopt, now_);
  EXPECT_EQ(stamp_of(copies_file()), before);
}

TEST_F(JobFiles, AWindowOperationStopsAtTheThirdFailureUntilItsFlagsChange) {
  PendingOpStore store = load_pending_ops(folder());
  const std::string key = pending_op_key("win-1", "merge");
  EXPECT_EQ(key, "win-1:merge");
  EXPECT_TRUE(pending_op_allowed(store, key, "fp-1"));

  EXPECT_EQ(record_pending_op_failure(store, key, "win-1", "merge", "fp-1", "first"), 1u);
  // An operation has no waiting time: after the first and second failures it may run again at
  // once, unlike a fetch job.
  EXPECT_TRUE(pending_op_allowed(store, key, "fp-1"));
  // An existing entry keeps its own window, op and fingerprint.
  EXPECT_EQ(record_pending_op_failure(store, key, "other", "split", "fp-x", "second"), 2u);
  EXPECT_TRUE(pending_op_allowed(store, key, "fp-1"));
  EXPECT_EQ(record_pending_op_failure(store, key, "win-1", "merge", "fp-1", "third"), 3u);
  ASSERT_EQ(store.ops.size(), 1u);
  EXPECT_TRUE(store.ops[0].stopped);
  EXPECT_EQ(store.ops[0].window_id, "win-1");
  EXPECT_EQ(store.ops[0].op, "merge");
  EXPECT_EQ(store.ops[0].fingerprint, "fp-1");
  EXPECT_EQ(store.ops[0].last_error, "third");
  // Here the limit is three failures, against five for a fetch job.
  EXPECT_FALSE(pending_op_allowed(store, key, "fp-1"));
  EXPECT_EQ(load_pending_ops(folder()).ops, store.ops);

  // Flags still to write are listed whether stopped or not.
  set_pending_op_flags(store, key, "ignored", "ignored", "ignored", json{{"merge_error", "x"}});
  // The key is new, so this call creates an entry from its arguments, with no failure counted. For
  // the known key above, the three "ignored" texts must not replace what is stored.
  set_pending_op_flags(store, "win-2:split", "win-2", "split", "fp-2", json{{"split_done", true}});
  auto writebacks = pending_flag_writebacks(store);
  ASSERT_EQ(writebacks.size(), 2u);
  EXPECT_EQ(writebacks[0].key, key);
  EXPECT_EQ(writebacks[0].window_id, "win-1");
  EXPECT_EQ(writebacks[0].flags, (json{{"merge_error", "x"}}));
  EXPECT_EQ(writebacks[1].window_id, "win-2");
  EXPECT_EQ(load_pending_ops(folder()).ops, store.ops);

  // As with fetch jobs, asking with another fingerprint resets the entry and saves it. The flags
  // still to be written are dropped too, as the comparison with a fresh entry shows.
  EXPECT_TRUE(pending_op_allowed(store, key, "fp-new"));
  PendingOpState reset{.key = key, .window_id = "win-1", .op = "merge", .fingerprint = "fp-new"};
  EXPECT_EQ(store.ops[0], reset);
  EXPECT_EQ(load_pending_ops(folder()).ops, store.ops);

  remove_pending_op(store, key);
  remove_pending_op(store, "win-2:split");
  // Removing a key that is not in the list is allowed and changes nothing.
  remove_pending_op(store, "never:there");
  EXPECT_EQ(read_file(ops_file()), "[]");
}

TEST_F(JobFiles, ErrorTextsAreCutTo300Characters) {
  std::string chinese;
  // Each of these characters takes three bytes in UTF-8, so 301 of them make 903 bytes, and a cut
  // to 300 characters leaves 900.
  for (int i = 0; i < 301; ++i) chinese += "错";
  FetchJobStore jobs = load_fetch_jobs(folder());
  record_fetch_job_failure(jobs, "job-1", "fp", chinese, std::nullopt, now_);
  ASSERT_TRUE(jobs.jobs[0].last_error);
  EXPECT_EQ(jobs.jobs[0].last_error->size(), 900u);
  // substr counts bytes, so 900 here means the first 300 whole characters.
  EXPECT_EQ(*jobs.jobs[0].last_error, chinese.substr(0, 900));
  EXPECT_EQ(load_fetch_jobs(folder()).jobs[0].last_error, jobs.jobs[0].last_error);

  // A cut byte sequence would make the whole file unreadable next time.
  PendingOpStore ops = load_pending_ops(folder());
  // The two bytes at the end begin a three-byte character that never finishes. They are stored as
  // one replacement character, EF BF BD, which brings the text to exactly 300 characters.
  record_pending_op_failure(ops, "w:merge", "w", "merge", "fp", std::string(299, 'x') + "\xE9\x94");
  ASSERT_EQ(load_pending_ops(folder()).ops.size(), 1u);
  EXPECT_EQ(ops.ops[0].last_error, std::string(299, 'x') + "\xEF\xBF\xBD");
}

TEST_F(JobFiles, TheSweepDropsExpiredCopiesAndTheirFilesOnly) {
  std::filesystem::create_directories(retrieval());
  write_file(retrieval() / "job-1.mp4", "video");
  write_file(retrieval() / "job-2.mp4", "video");
  write_file(folder() / "x", "outside the retrieval folder");
  write_file(folder() / "standalone-index.json", "{}");
  // The next three names point out of the retrieval folder. The sweep must drop their records and
  // leave whatever they point at untouched.
  RetrievalCopy escape = copy("job-3", now_ - 1s);
  escape.file_name = "../x";
  RetrievalCopy dot = copy("job-4", now_ - 1s);
  dot.file_name = "..";
  // Expires exactly at now_, as does job-1, and that already counts as expired; job-2, one
  // nanosecond later, stays.
  RetrievalCopy nested = copy("job-5", now_);
  nested.file_name = "../standalone-index.json";
  ASSERT_TRUE(save_retrieval_copies(folder(), {copy("job-1", now_), copy("job-2", now_ + 1ns), escape, dot, nested}));

  // Counts job-1, job-3, job-4 and job-5: records taken off the list, although only one file is
  // deleted.
  EXPECT_EQ(sweep_expired_retrieval_copies(folder(), now_), 4u);
  EXPECT_FALSE(std::filesystem::exists(retrieval() / "job-1.mp4"));
  EXPECT_TRUE(std::filesystem::exists(retrieval() / "job-2.mp4"));
  EXPECT_EQ(read_file(folder() / "x"), "outside the retrieval folder");
  EXPECT_EQ(read_file(folder() / "standalone-index.json"), "{}");
  // The name ".." leads to the parent folder, so both folders must still be there afterwards.
  EXPECT_TRUE(std::filesystem::is_directory(retrieval()));
  EXPECT_EQ(load_retrieval_copies(folder()), std::vector<RetrievalCopy>{copy("job-2", now_ + 1ns)});

  // Nothing expired: the copy file is not written.
  const FileStamp before = stamp_of(copies_file());
  EXPECT_EQ(sweep_expired_retrieval_copies(folder(), now_), 0u);
  EXPECT_EQ(stamp_of(copies_file()), before);

  // A copy whose file is already gone still leaves the list.
  std::filesystem::remove(retrieval() / "job-2.mp4");
  // The count is again one, for the record, with no file left to delete.
  EXPECT_EQ(sweep_expired_retrieval_copies(folder(), now_ + 1s), 1u);
  EXPECT_EQ(read_file(copies_file()), "[]");
}

TEST_F(JobFiles, TheFilesArePrettyPrivateAndWrittenInUtc) {
  // 16:15:02.25 at +08:00 is 08:15:02.250 UTC. The file below shows a fraction with three digits,
  // while times on a whole second have none.
  RetrievalCopy c = copy("job-1", job_at("2025-03-01T16:15:02.25+08:00"));
  c.next_retry_at = job_at("2025-03-01T08:16:02Z");
  ASSERT_TRUE(save_retrieval_copies(folder(), {c}));
  EXPECT_EQ(read_file(copies_file()),
            "[\n"
            "  {\n"
            "    \"job_id\": \"job-1\",\n"
            "    \"segment_local_id\": \"seg-1\",\n"
            "    \"file_name\": \"job-1.mp4\",\n"
            "    \"sha256\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "    \"request_token_hash\": \"" +
                std::string(64, 'b') +
                "\",\n"
                "    \"expires_at\": \"2025-03-01T08:15:02.250Z\",\n"
                "    \"created_at\": \"2025-03-01T08:15:02Z\",\n"
                "    \"attempts\": 0,\n"
                "    \"next_retry_at\": \"2025-03-01T08:16:02Z\"\n"
                "  }\n"
                "]");
  PendingOpStore ops = load_pending_ops(folder());
  // The members go in as b, a and come out as a, b, because the JSON library keeps object members
  // sorted by name. A flag set to null is written and not left out.
  set_pending_op_flags(ops, "w:split", "w", "split", "fp", json{{"b", 1}, {"a", nullptr}});
  EXPECT_EQ(read_file(ops_file()),
            "[\n"
            "  {\n"
            "    \"key\": \"w:split\",\n"
            "    \"window_id\": \"w\",\n"
            "    \"op\": \"split\",\n"
            "    \"fingerprint\": \"fp\",\n"
            "    \"attempts\": 0,\n"
            "    \"stopped\": false,\n"
            "    \"last_error\": null,\n"
            "    \"pending_flags\": {\n"
            "      \"a\": null,\n"
            "      \"b\": 1\n"
            "    }\n"
            "  }\n"
            "]");
  FetchJobStore jobs = load_fetch_jobs(folder());
  // Creates the third file, so that the loop below finds all of them. Its body shows why the mode
  // matters: pending updates can hold a token.
  record_fetch_job_failure(jobs, "job-1", "fp", "x", json{{"lan_token", "secret"}}, now_);
  for (const auto& file : {copies_file(), ops_file(), jobs_file()}) {
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
    // The mask 07777 also covers the setuid, setgid and sticky bits, so none of those may be set
    // either.
    EXPECT_EQ(info.st_mode & 07777, 0600u) << file;
  }
  struct stat info{};
  ASSERT_EQ(::stat(folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(JobFiles, AFileThatIsNotExactlyOneValidListReadsAsEmpty) {
  // These records hold only what a reader insists on; "stopped", "last_error" and the pending
  // members are left to their defaults.
  const std::string job = R"({"job_id":"j","fingerprint":"f","attempts":1})";
  const std::string op = R"({"key":"w:merge","window_id":"w","op":"merge","fingerprint":"f","attempts":1})";
  const std::string copy_record = R"({"job_id":"j","segment_local_id":"s","file_name":"j.mp4","sha256":"d",)"
                                  R"("request_token_hash":"h","expires_at":"2025-03-01T08:15:02Z",)"
                                  R"("created_at":"2025-03-01T08:15:02Z"})";
  // Inserts before the closing brace, so {"a":1} with "b":2 becomes {"a":1,"b":2}. The record must
  // already have a member, because a comma is put in front.
  auto with = [](std::string record, std::string_view member) {
    record.insert(record.size() - 1, std::string(",") + std::string(member));
    return record;
  };
  // Changes the first match only and works on a copy. The text has to occur in the record, since
  // std::string::replace throws when find returns npos.
  auto replace = [](std::string record, std::string_view from, std::string_view to) {
    return record.replace(record.find(from), from.size(), to);
  };
  // The count is the number of entries that must be read; 0 means that the whole file is refused.
  struct Case {
    const char* name;
    std::string text;
    std::size_t count;
  };
  // One bad record empties the whole list, as "one bad of two" shows. 4294967296 is 2 to the power
  // of 32, one more than a 32-bit count can hold. White space after the list is accepted, a second
  // value is not. Two entries with the same key are both read, whereas one member given twice
  // within a record is refused. "bad time" matches on into the next member, so only expires_at is
  // changed.
  const std::vector<std::pair<std::filesystem::path, std::vector<Case>>> files = {
      {"standalone-fetch-jobs.json",
       {{"minimal", "[" + job + "]\n \r\n", 1},
        {"extra member", "[" + with(job, R"("later":{"x":1})") + "]", 1},
        {"missing fingerprint", "[" + replace(job, R"("fingerprint":"f",)", "") + "]", 0},
        {"member twice", "[" + with(job, R"("job_id":"k")") + "]", 0},
        {"negative attempts", "[" + replace(job, "\"attempts\":1", "\"attempts\":-1") + "]", 0},
        {"attempts too large", "[" + replace(job, "\"attempts\":1", "\"attempts\":4294967296") + "]", 0},
        {"attempts fraction", "[" + replace(job, "\"attempts\":1", "\"attempts\":1.5") + "]", 0},
        {"stopped null", "[" + with(job, R"("stopped":null)") + "]", 0},
        {"object not list", job, 0},
        {"second value", "[" + job + "][]", 0},
        {"empty", "", 0}}},
      {"standalone-pending-ops.json",
       {{"minimal", "[" + op + "," + op + "]", 2},
        {"missing op", "[" + replace(op, R"("op":"merge",)", "") + "]", 0},
        {"negative attempts", "[" + replace(op, "\"attempts\":1", "\"attempts\":-1") + "]", 0},
        {"one bad of two", "[" + op + "," + with(op, R"("key":"x")") + "]", 0}}},
      {"standalone-retrievals.json",
       {{"minimal", "[" + copy_record + "]", 1},
        {"missing expires_at", "[" + replace(copy_record, R"("expires_at":"2025-03-01T08:15:02Z",)", "") + "]", 0},
        {"bad time", "[" + replace(copy_record, "2025-03-01T08:15:02Z\",\"created", "soon\",\"created") + "]", 0},
        {"negative attempts", "[" + with(copy_record, R"("attempts":-1)") + "]", 0}}},
  };
  for (const auto& [name, cases] : files) {
    for (const Case& c : cases) {
      SCOPED_TRACE(name.string() + ": " + c.name);
      // A new folder for every case, so no file of an earlier case can be read by mistake.
      TempDir dir;
      write_file(dir.path() / name, c.text);
      std::size_t count = 0;
      if (name == "standalone-fetch-jobs.json") count = load_fetch_jobs(dir.path()).jobs.size();
      if (name == "standalone-pending-ops.json") count = load_pending_ops(dir.path()).ops.size();
      if (name == "standalone-retrievals.json") count = load_retrieval_copies(dir.path()).size();
      EXPECT_EQ(count, c.count);
      EXPECT_EQ(read_file(dir.path() / name), c.text);  // a damaged file is left as it is
    }
  }

  // Unknown members disappear at the next save; defaults fill what is missing.
  std::filesystem::create_directories(folder());
  write_file(jobs_file(), "[" + with(job, R"("later":{"x":1})") + "]");
  FetchJobStore store = load_fetch_jobs(folder());
  ASSERT_EQ(store.jobs.size(), 1u);
  EXPECT_FALSE(store.jobs[0].stopped);
  EXPECT_TRUE(store.jobs[0].pending_writeback.is_null());
  // Loading does not rewrite the file, so the unknown member is still on disk until this save.
  save_fetch_jobs(store);
  EXPECT_EQ(read_file(jobs_file()).find("later"), std::string::npos);
}

TEST(FlagValues, ReplacingAFlagKeepsTheOtherMembers) {
  const json flags{{"merge_request", {{"with", "w2"}}}, {"note", "keep"}};
  // The old flag goes, the new one is added under its own name, and "note" is carried over
  // untouched.
  EXPECT_EQ(replace_flag_with_value(flags, "merge_request", "merge_done", json{{"id", "n"}}),
            (json{{"note", "keep"}, {"merge_done", {{"id", "n"}}}}));
  EXPECT_EQ(replace_flag_with_text(flags, "merge_request", "merge_error", "失败"),
            (json{{"note", "keep"}, {"merge_error", "失败"}}));
  // With no old flag to remove, the new value is still set, here over an existing "note".
  EXPECT_EQ(replace_flag_with_text(flags, "absent", "note", "replaced"),
            (json{{"merge_request", {{"with", "w2"}}}, {"note", "replaced"}}));
  // Flags that are null, a list or a text count as an empty object, so the result holds the new
  // flag alone.
  for (const json& not_object : {json(nullptr), json::array({1}), json("text")}) {
    EXPECT_EQ(replace_flag_with_text(not_object, "a", "b", "c"), (json{{"b", "c"}}));
  }
}

}  // namespace
