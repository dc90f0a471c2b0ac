/*
 * Checks the measurement queue on disk, from the format of one line up to whole-file operations
 * under several threads, and the encoding of evidence frames to JPEG. An operation that changes
 * the queue reads the file, moves unreadable lines to a quarantine file, and writes the remaining
 * entries back whole; counts and snapshots leave the file as it is. Entries that are given up go
 * to a dead-letter file. These files lie in one folder, and the functions are handed the queue
 * path and find the others beside it. Error cases mostly put a folder where a file is expected.
 */
#include "core/records/dim_queue.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <turbojpeg.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "support/file_size_limit.hpp"
#include "support/test_support.hpp"
#include "tests/support/log_capture.hpp"

using namespace corvane::records::dim;
using corvane::testing::LogCapture;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using corvane::testing::FileSizeLimit;

// attempts defaults to 1 here, whereas a line without that member reads as 0, so the two origins
// can be told apart in the written files.
QueueEntry entry(std::string ref, std::uint32_t attempts = 1) {
  return QueueEntry{.client_ref = std::move(ref),
                    .payload = json{{"length_mm", 100}},
                    .queued_at = "2026-03-01T08:00:00+00:00",
                    .attempts = attempts,
                    .evidence = std::nullopt};
}

// Keeps the file order and duplicates; tests where the order depends on thread timing sort the
// result themselves.
std::vector<std::string> refs(const std::vector<QueueEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.client_ref);
  return out;
}

// The two accepted forms, both without attempts and evidence. Rewriting either one gives the full
// object form, so the text in the file changes although the entry does not.
const std::string kGoodA = R"({"client_ref":"a","payload":{},"queued_at":"t1"})";
const std::string kGoodB = R"(["b",{"x":1},"t2"])";

// In the array form the first three positions are required and the last two may be missing, while
// a sixth element is refused. attempts must fit an unsigned 32-bit integer: 4294967296 is one more
// than the largest value, and negative or fractional numbers are refused instead of converted.
TEST(DimQueueLine, ReadsObjectAndArrayForms) {
  const struct {
    std::string line;
    std::string error;  // empty: reads
  } cases[] = {
      {kGoodA, ""},
      {kGoodB, ""},
      {R"(["b",{"x":1},"t2",4,["r",null]])", ""},
      {R"(["b",{}])", "invalid length 2, expected struct QueueEntry with 5 elements"},
      {R"([])", "invalid length 0, expected struct QueueEntry with 5 elements"},
      {R"(["b",{},"t",1,null,6])", "trailing characters"},
      {R"({"client_ref":"a","payload":{},"queued_at":"t","attempts":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"client_ref":"a","payload":{},"queued_at":"t","attempts":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"client_ref":"a","payload":{},"queued_at":"t","attempts":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"client_ref":"a","queued_at":"t"})", "missing field `payload`"},
      {R"({"client_ref":"a","payload":{},"queued_at":"t","evidence":"x"})",
       "invalid type: string \"x\", expected struct EvidenceJpegsB64"},
  };
  for (const auto& c : cases) {
    auto read = read_queue_line(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.line << ": " << read.error().text;
    } else {
      ASSERT_FALSE(read) << c.line;
      // Only the start of the message is pinned down, as more text may follow it.
      EXPECT_THAT(read.error().text, StartsWith(c.error)) << c.line;
    }
  }
  auto array = read_queue_line(kGoodB);
  ASSERT_TRUE(array);
  EXPECT_EQ(array->attempts, 0u);
  EXPECT_FALSE(array->evidence);
  // The evidence may itself be an array. Here "r" is the rgb picture, null leaves depth empty, and
  // the missing third element leaves station empty too.
  auto evidence = read_queue_line(R"(["b",{},"t",4,["r",null]])");
  ASSERT_TRUE(evidence);
  EXPECT_EQ(evidence->evidence, (EvidenceJpegsB64{"r", std::nullopt, std::nullopt}));
}

// The top-level keys have a fixed order, while keys inside the payload come out sorted at each
// depth. Absent optional members are written as defaults or null. A payload of null is a value and
// is kept, unlike a missing payload, which the reader refuses.
TEST(DimQueueLine, WritesEveryKeyInOrder) {
  const struct {
    std::string in, out;
  } cases[] = {
      {R"({"queued_at":"t","payload":{"b":1,"a":{"d":2,"c":3}},"client_ref":"r"})",
       R"({"client_ref":"r","payload":{"a":{"c":3,"d":2},"b":1},"queued_at":"t","attempts":0,"evidence":null})"},
      {R"({"client_ref":"r","payload":[],"queued_at":"t","attempts":3,"evidence":{"rgb":"QQ==","depth":null}})",
       R"({"client_ref":"r","payload":[],"queued_at":"t","attempts":3,"evidence":{"rgb":"QQ==","depth":null,"station":null}})"},
      {R"(["r",null,"t"])", R"({"client_ref":"r","payload":null,"queued_at":"t","attempts":0,"evidence":null})"},
  };
  for (const auto& c : cases) {
    auto read = read_queue_line(c.in);
    ASSERT_TRUE(read) << c.in << ": " << read.error().text;
    EXPECT_EQ(write_queue_line(*read), c.out);
  }
}

// queue and bad are computed from dir, so dir has to stay the first member.
class DimQueueFiles : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path queue = dimensioning_queue_path(dir.path());
  std::filesystem::path bad = dir / "dimensioning-queue.bad.jsonl";
  LogCapture log{"warn"};
};

TEST_F(DimQueueFiles, MessyFileReadsGoodEntriesAndBadLines) {
  // Covers a blank first line, a CRLF ending, a bad line with spaces around it, an empty line, a
  // line of spaces, and a last entry without a line feed.
  write_file(queue, "\r\n" + kGoodA + "\r\n  not json  \n\n   \n" + kGoodB);
  auto file = parse_queue_file(queue);
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(refs(file->entries), (std::vector<std::string>{"a", "b"}));
  // The bad line is reported without the surrounding spaces; blank lines are not reported at all.
  EXPECT_THAT(file->bad_lines, ::testing::ElementsAre("not json"));

  // A queue file that does not exist reads as an empty queue, not as a failure.
  auto missing = parse_queue_file(dir / "none.jsonl");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->entries.empty() && missing->bad_lines.empty());
}

TEST_F(DimQueueFiles, EnqueueQuarantinesBadLinesAndRewrites) {
  write_file(queue, kGoodA + "\r\n  not json  \n\n" + kGoodB);
  ASSERT_TRUE(enqueue_measurement(queue, entry("c")));

  auto file = parse_queue_file(queue);
  ASSERT_TRUE(file);
  EXPECT_EQ(refs(file->entries), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(file->bad_lines.empty());
  EXPECT_EQ(read_file(bad), "not json\n");
  // The entries read in short form are written back with all five keys, so one enqueue brings an
  // old file into a uniform shape.
  EXPECT_EQ(
      read_file(queue),
      R"({"client_ref":"a","payload":{},"queued_at":"t1","attempts":0,"evidence":null})"
      "\n"
      R"({"client_ref":"b","payload":{"x":1},"queued_at":"t2","attempts":0,"evidence":null})"
      "\n"
      R"({"client_ref":"c","payload":{"length_mm":100},"queued_at":"2026-03-01T08:00:00+00:00","attempts":1,"evidence":null})"
      "\n");
  // After the rewrite the file must be readable and writable by its owner alone. The mask drops
  // the bits outside the nine read, write and execute permissions.
  EXPECT_EQ(std::filesystem::status(queue).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "WARN");
  EXPECT_EQ(lines[0].message, "量方队列发现 1 行损坏记录，已转存隔离文件 " + bad.string());

  // Nothing left to quarantine the next time.
  ASSERT_TRUE(enqueue_measurement(queue, entry("d")));
  // The first enqueue took the bad line out of the queue, so the second one must not append it to
  // the quarantine file again.
  EXPECT_EQ(read_file(bad), "not json\n");
}

TEST_F(DimQueueFiles, InvalidUtf8SpoilsOnlyItsLine) {
  // The bytes 0xff and 0xfe cannot occur in valid UTF-8, so this line fails although its JSON
  // structure is fine. The lines around it must still be read.
  const std::string spoiled = "{\"client_ref\":\"\xff\xfe\",\"payload\":{},\"queued_at\":\"t\"}";
  write_file(queue, kGoodA + "\n" + spoiled + "\n" + kGoodB + "\n");
  auto file = parse_queue_file(queue);
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(refs(file->entries), (std::vector<std::string>{"a", "b"}));

  ASSERT_TRUE(enqueue_measurement(queue, entry("c")));
  // The quarantined line has to be the raw input; replacing the invalid bytes would destroy what
  // is left for a later repair.
  EXPECT_EQ(read_file(bad), spoiled + "\n");  // bytes unchanged
  file = parse_queue_file(queue);
  ASSERT_TRUE(file);
  EXPECT_EQ(refs(file->entries), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(DimQueueFiles, UnreadableQueueFailsAndStaysUntouched) {
  std::filesystem::create_directory(queue);  // reading a folder fails, also for root
  // The file inside shows whether the folder was touched, and it also keeps a rename from taking
  // the folder's place.
  write_file(queue / "keep", "x");
  auto enqueued = enqueue_measurement(queue, entry("c"));
  ASSERT_FALSE(enqueued);
  EXPECT_THAT(enqueued.error().text, HasSubstr("Is a directory"));
  EXPECT_EQ(read_file(queue / "keep"), "x");
  // The failure comes from the read, before any line could be sorted out as bad, so no quarantine
  // file may appear.
  EXPECT_FALSE(std::filesystem::exists(bad));

  // The failure of the bump is observed through the log, since the call hands nothing back that is
  // checked here.
  bump_queue_attempts(queue, "c");
  EXPECT_THAT(log.messages(), HasSubstr("量方队列 attempts 写回失败："));
  EXPECT_TRUE(std::filesystem::is_directory(queue));
}

TEST_F(DimQueueFiles, FailedWriteKeepsOldFile) {
  ASSERT_TRUE(enqueue_measurement(queue, entry("a")));
  // Taken before the failing write, so the later comparison covers the exact bytes and not just
  // the entries.
  const std::string before = read_file(queue);
  corvane::Status written;
  {
    // Eight bytes are less than a single entry line, so the write itself fails. The inner block
    // ends the limit's lifetime before the checks run.
    FileSizeLimit limit(8);
    written = enqueue_measurement(queue, entry("b"));
  }
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().text, StartsWith("写入量方队列失败："));
  EXPECT_THAT(written.error().text, HasSubstr("File too large"));
  // The old content survives because the new one does not go straight into the queue file; writing
  // in place would have cut it short here.
  EXPECT_EQ(read_file(queue), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left
}

TEST_F(DimQueueFiles, FailedRenameIsReportedAsReplace) {
  std::filesystem::create_directory(queue);
  write_file(queue / "keep", "x");
  // Calling the rewrite directly skips the read, which would fail first on a folder. That way the
  // failure comes from the step that replaces the queue, and the message must say so.
  auto written = rewrite_queue_file_for_tests(queue, {entry("a")});
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().text, StartsWith("替换量方队列失败："));
  EXPECT_EQ(read_file(queue / "keep"), "x");
}

TEST_F(DimQueueFiles, BadLinesStayQueuedWhenQuarantineFails) {
  write_file(queue, kGoodA + "\nnot json\n");
  std::filesystem::create_directory(bad);  // the quarantine file cannot be opened
  // A broken quarantine file must not block new measurements. The enqueue succeeds, and the bad
  // line is written back into the queue instead of being lost.
  ASSERT_TRUE(enqueue_measurement(queue, entry("c")));
  auto file = parse_queue_file(queue);
  ASSERT_TRUE(file);
  EXPECT_EQ(refs(file->entries), (std::vector<std::string>{"a", "c"}));
  EXPECT_THAT(file->bad_lines, ::testing::ElementsAre("not json"));
  const auto lines = log.lines();
  // First the error about the quarantine file, then the usual report about the bad line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_THAT(lines[0].message, StartsWith("量方队列坏行隔离文件打开失败："));
  EXPECT_THAT(lines[1].message, StartsWith("量方队列发现 1 行损坏记录"));
}

// With x, dup, dup all at 1 attempt, the result is 1, 2, 1: the search stops at the first entry
// with the reference. An unknown reference changes nothing and is not logged.
TEST_F(DimQueueFiles, BumpChangesOnlyTheFirstMatch) {
  for (const char* ref : {"x", "dup", "dup"}) ASSERT_TRUE(enqueue_measurement(queue, entry(ref, 1)));
  bump_queue_attempts(queue, "dup");
  bump_queue_attempts(queue, "missing");
  auto file = parse_queue_file(queue);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->entries.size(), 3u);
  EXPECT_EQ(file->entries[0].attempts, 1u);
  EXPECT_EQ(file->entries[1].attempts, 2u);
  EXPECT_EQ(file->entries[2].attempts, 1u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DimQueueFiles, DeadLetterLine) {
  auto e = entry("ref-1", 5);
  // The keys are given out of order on purpose; the file shows them sorted. attempts and evidence
  // are set as well, to show that a dead letter of this queue leaves both out.
  e.payload = json{{"z", 1}, {"a", 2}};
  e.evidence = EvidenceJpegsB64{"QQ==", std::nullopt, std::nullopt};
  ASSERT_TRUE(write_dead_letter(queue, e, "HTTP 422: rejected"));
  // The second call must append, so both lines are expected in the order of the calls.
  ASSERT_TRUE(write_dead_letter(queue, entry("ref-2"), "second"));
  const std::string text = read_file(dir / "dimensioning-deadletter.jsonl");
  EXPECT_EQ(
      text,
      R"({"client_ref":"ref-1","payload":{"a":2,"z":1},"queued_at":"2026-03-01T08:00:00+00:00","reason":"HTTP 422: rejected"})"
      "\n"
      R"({"client_ref":"ref-2","payload":{"length_mm":100},"queued_at":"2026-03-01T08:00:00+00:00","reason":"second"})"
      "\n");
  EXPECT_THAT(log.messages(), HasSubstr("量方补传死信隔离：client_ref=ref-1 原因=HTTP 422: rejected"));
}

TEST_F(DimQueueFiles, FailedDeadLetterIsReturned) {
  std::filesystem::create_directory(dir / "dimensioning-deadletter.jsonl");
  auto written = write_dead_letter(queue, entry("r"), "gone");
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().text, StartsWith("量方死信文件打开失败："));
  // The failure is returned and logged as an error, and the notice naming the entry and the reason
  // still follows, so a trace of the entry remains in the log.
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_EQ(lines[1].message, "量方补传死信隔离：client_ref=r 原因=gone");
}

// A station measuring through a long outage: the queue (rewritten whole at every change, with
// each entry's pictures) stops at its cap; the oldest measurements leave for the dead letters, which
// the station's status counts, and are never simply lost.
TEST_F(DimQueueFiles, PastTheCapTheOldestBecomeDeadLetters) {
  // The full queue is written as one text. Filling it through enqueue_measurement would read and
  // rewrite the growing file once for each entry.
  std::string text;
  for (std::size_t n = 0; n < kQueueCap; ++n) {
    QueueEntry e = entry("m-" + std::to_string(n));
    e.evidence = EvidenceJpegsB64{"QQ==", std::nullopt, std::nullopt};
    text += write_queue_line(e) + "\n";
  }
  write_file(queue, text);
  const auto dead = dir / "dimensioning-deadletter.jsonl";

  // Each enqueue goes one over the cap and pushes out one entry: new-1 removes m-0 and new-2
  // removes m-1, which leaves m-2 at the front and new-2 at the back.
  ASSERT_TRUE(enqueue_measurement(queue, entry("new-1")));
  ASSERT_TRUE(enqueue_measurement(queue, entry("new-2")));
  auto file = parse_queue_file(queue);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->entries.size(), kQueueCap);
  EXPECT_EQ(file->entries.front().client_ref, "m-2");
  EXPECT_EQ(file->entries.back().client_ref, "new-2");
  // The dead letters stand in the order in which the entries were pushed out and carry the
  // overflow reason. Their evidence pictures are not written.
  EXPECT_EQ(
      read_file(dead),
      R"({"client_ref":"m-0","payload":{"length_mm":100},"queued_at":"2026-03-01T08:00:00+00:00","reason":")" +
          std::string(kQueueOverflowReason) + "\"}\n" +
          R"({"client_ref":"m-1","payload":{"length_mm":100},"queued_at":"2026-03-01T08:00:00+00:00","reason":")" +
          std::string(kQueueOverflowReason) + "\"}\n");
  // The count and the reason are asked for with the queue path; the dead-letter file is found
  // beside it.
  EXPECT_EQ(dead_letter_count(queue), 2u);
  EXPECT_EQ(first_dead_letter_reason(queue), std::string(kQueueOverflowReason));
  EXPECT_THAT(log.messages(), HasSubstr("量方队列超上限 2000 条，最旧 1 条未上传记录已转入死信"));

  // Dead letters that cannot be written: the oldest stay queued rather than go unrecorded.
  std::filesystem::remove(dead);
  // With a folder in its place the dead-letter file cannot be opened. The enqueue still succeeds
  // and the queue grows to one over the cap, so the cap yields when keeping it would lose a
  // measurement.
  std::filesystem::create_directory(dead);
  ASSERT_TRUE(enqueue_measurement(queue, entry("new-3")));
  file = parse_queue_file(queue);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->entries.size(), kQueueCap + 1);
  EXPECT_EQ(file->entries.front().client_ref, "m-2");
}

// An enqueue reads the file, adds an entry and writes the whole back. If two of them overlapped,
// both could start from the same content and the later write would erase the other's entry, so the
// calls have to take turns.
TEST_F(DimQueueFiles, ConcurrentEnqueuesLoseNothing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([this, i] { EXPECT_TRUE(enqueue_measurement(queue, entry("t" + std::to_string(i)))); });
  }
  for (auto& t : threads) t.join();
  auto file = parse_queue_file(queue);
  ASSERT_TRUE(file);
  // The threads finish in no set order, so both lists are sorted before comparing. The expected
  // one needs it too, since as text "t10" comes before "t2".
  auto got = refs(file->entries);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (int i = 0; i < 16; ++i) want.push_back("t" + std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(DimQueueFiles, SnapshotAndCountsLeaveTheFileAlone) {
  write_file(queue, kGoodA + "\r\n{not json}\n\n   \n" + kGoodB + "\n");
  const std::string before = read_file(queue);

  EXPECT_EQ(refs(read_queue_snapshot(queue)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(queued_upload_count(queue), 2u);
  // A bad line is counted while it still lies in the queue, without being moved.
  EXPECT_EQ(queue_bad_line_count(queue), 1u);
  EXPECT_EQ(read_file(queue), before);
  EXPECT_FALSE(std::filesystem::exists(bad));
  EXPECT_TRUE(log.lines().empty());

  // The next change moves the line to the quarantine file, where it is still counted.
  ASSERT_TRUE(enqueue_measurement(queue, entry("c")));
  EXPECT_EQ(read_file(bad), "{not json}\n");
  // The count covers the queue and the quarantine file together: before the enqueue it was 1 + 0,
  // now it is 0 + 1, so moving a line does not change the total.
  EXPECT_EQ(queue_bad_line_count(queue), 1u);
  EXPECT_EQ(queued_upload_count(queue), 3u);
  EXPECT_EQ(refs(read_queue_snapshot(queue)), (std::vector<std::string>{"a", "b", "c"}));

  // Blank quarantine lines are not counted; one holding an invalid byte is.
  std::ofstream(bad, std::ios::app) << "\n  \r\n\xff\xfe\n";
  // One line from before plus the one with invalid bytes makes 2. The temporary stream is closed
  // at the end of its statement, so the appended text is on disk by now.
  EXPECT_EQ(queue_bad_line_count(queue), 2u);

  const auto missing = dimensioning_queue_path(dir / "no-folder");
  EXPECT_TRUE(read_queue_snapshot(missing).empty());
  EXPECT_EQ(queued_upload_count(missing), 0u);
  EXPECT_EQ(queue_bad_line_count(missing), 0u);
}

TEST_F(DimQueueFiles, RemoveSentEntries) {
  const QueueEntry b = entry("b", 2);
  // Two entries share the reference "dup" but differ in attempts, with b between them. A CRLF and
  // a blank line make the file differ from its clean form.
  write_file(queue, kGoodA + "\r\n\n" + write_queue_line(entry("dup")) + "\n" + write_queue_line(b) + "\n" +
                        write_queue_line(entry("dup", 3)) + "\n");

  // No match: the same entries come back, written out again in their clean form.
  auto left = remove_sent_entries(queue, {"missing"});
  ASSERT_TRUE(left) << left.error().text;
  // The result is the number of entries that remain, not the number removed.
  EXPECT_EQ(*left, 4u);
  EXPECT_EQ(read_file(queue), R"({"client_ref":"a","payload":{},"queued_at":"t1","attempts":0,"evidence":null})"
                              "\n" +
                                  write_queue_line(entry("dup")) + "\n" + write_queue_line(b) + "\n" +
                                  write_queue_line(entry("dup", 3)) + "\n");

  // Every entry of a reference goes, whatever its attempts.
  left = remove_sent_entries(queue, {"dup"});
  // Unlike the attempts bump, which stops at the first match, removal takes out both dup entries:
  // 4 - 2 = 2.
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 2u);
  auto kept = read_queue_snapshot(queue);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].client_ref, "a");
  // Compares the whole entry, so a rewrite that changed the attempts of an unrelated entry would
  // be caught.
  EXPECT_EQ(kept[1], b);

  // The references are given in another order than the entries have in the file, which makes no
  // difference. The emptied queue is left without any content.
  left = remove_sent_entries(queue, {"b", "a"});
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 0u);
  EXPECT_EQ(read_file(queue), "");
}

TEST_F(DimQueueFiles, RemoveQuarantinesBadLines) {
  write_file(queue, kGoodA + "\nnot json\n" + kGoodB + "\n");
  // Removal treats bad lines just as an enqueue does: they go to the quarantine file, do not count
  // as remaining entries, and stay in the bad-line count.
  auto left = remove_sent_entries(queue, {"a"});
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 1u);
  EXPECT_EQ(read_file(bad), "not json\n");
  EXPECT_EQ(refs(read_queue_snapshot(queue)), (std::vector<std::string>{"b"}));
  EXPECT_EQ(queue_bad_line_count(queue), 1u);
}

TEST_F(DimQueueFiles, UnreadableQueueCountsNothingAndIsNotRewritten) {
  std::filesystem::create_directory(queue);  // reading a folder fails, also for root
  write_file(queue / "keep", "x");

  // The calls that only look treat an unreadable queue as empty and give no error, whereas the
  // removal below has to report it, since nothing was removed.
  EXPECT_TRUE(read_queue_snapshot(queue).empty());
  EXPECT_EQ(queued_upload_count(queue), 0u);
  EXPECT_EQ(queue_bad_line_count(queue), 0u);

  auto left = remove_sent_entries(queue, {"a"});
  ASSERT_FALSE(left);
  EXPECT_THAT(left.error().text, HasSubstr("Is a directory"));
  EXPECT_TRUE(std::filesystem::is_directory(queue));
  EXPECT_EQ(read_file(queue / "keep"), "x");
  // Still just the keep file inside the folder, so no temporary file was left in there either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(queue), {}), 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // nothing written beside it
}

// Enqueue and removal both rewrite the whole file, so they must exclude each other and not just
// their own kind. Otherwise a removal could write back a list read before an enqueue and drop the
// new entry, or an enqueue could bring back an entry already removed.
TEST_F(DimQueueFiles, RemovingWhileOthersEnqueueLosesNothing) {
  constexpr int kOld = 40, kWriters = 8, kPerWriter = 10;
  std::vector<QueueEntry> old;
  for (int k = 0; k < kOld; ++k) old.push_back(entry("old-" + std::to_string(k)));
  // Seeds the 40 old entries in a single write. With the 80 new ones the queue stays far below its
  // cap, so no entry leaves as an overflow.
  ASSERT_TRUE(rewrite_queue_file_for_tests(queue, old));

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value, as the loop goes on changing it. kPerWriter needs no capture because
    // it is a constant expression.
    threads.emplace_back([this, w] {
      for (int j = 0; j < kPerWriter; ++j) {
        EXPECT_TRUE(enqueue_measurement(queue, entry("new-" + std::to_string(w) + "-" + std::to_string(j))));
      }
    });
  }
  // A single thread removes the old entries one at a time, so 40 removals compete with the 80
  // enqueues.
  threads.emplace_back([this] {
    for (int k = 0; k < kOld; ++k) EXPECT_TRUE(remove_sent_entries(queue, {"old-" + std::to_string(k)}));
  });
  for (auto& t : threads) t.join();

  auto got = refs(read_queue_snapshot(queue));
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (int w = 0; w < kWriters; ++w) {
    for (int j = 0; j < kPerWriter; ++j) want.push_back("new-" + std::to_string(w) + "-" + std::to_string(j));
  }
  std::sort(want.begin(), want.end());
  // Exactly the 8 × 10 new references must be left: a missing one means a lost enqueue, an old one
  // means an undone removal.
  EXPECT_EQ(got, want);
}

TEST_F(DimQueueFiles, DeadLetterCountAndFirstReason) {
  const auto dead = dir / "dimensioning-deadletter.jsonl";
  // Counting does not parse, so a line that is not JSON or holds invalid bytes still counts if it
  // is not blank. The reason is taken from the very first line: if that line is blank, broken, not
  // an object or has a reason that is not a string, there is none, even if a later line has one.
  const struct {
    const char* name;
    std::string text;
    std::size_t count;
    std::optional<std::string> reason;
  } cases[] = {
      {"blank lines are not counted", "{\"reason\":\"r1\"}\n\n  \r\n{\"reason\":\"r2\"}\n", 2, "r1"},
      {"first line ends in CRLF", "{\"client_ref\":\"a\",\"reason\":\"timeout\"}\r\n{\"reason\":\"x\"}\n", 2,
       "timeout"},
      {"invalid byte spoils only its line", "{\"reason\":\"r1\"}\n\xff\xfe\n{\"reason\":\"r3\"}", 3, "r1"},
      {"blank first line", "\n{\"reason\":\"later\"}\n", 1, std::nullopt},
      {"first line not JSON", "oops\n{\"reason\":\"later\"}\n", 2, std::nullopt},
      {"numeric reason", "{\"reason\":5}\n", 1, std::nullopt},
      {"first line not an object", "[\"reason\"]\n", 1, std::nullopt},
      {"no line feed at all", "{\"reason\":\"only\"}", 1, "only"},
      {"empty file", "", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(dead, c.text);
    EXPECT_EQ(dead_letter_count(queue), c.count) << c.name;
    EXPECT_EQ(first_dead_letter_reason(queue), c.reason) << c.name;
  }

  std::filesystem::remove(dead);
  EXPECT_EQ(dead_letter_count(queue), 0u);
  EXPECT_FALSE(first_dead_letter_reason(queue));

  // Dead letters are appended, so the reason reported is the one written first, HTTP 500, and not
  // the latest.
  ASSERT_TRUE(write_dead_letter(queue, entry("r1"), "HTTP 500"));
  ASSERT_TRUE(write_dead_letter(queue, entry("r2"), "HTTP 502"));
  EXPECT_EQ(dead_letter_count(queue), 2u);
  EXPECT_EQ(first_dead_letter_reason(queue), "HTTP 500");

  std::filesystem::remove(dead);
  std::filesystem::create_directory(dead);
  // An unreadable dead-letter file gives the same answers as a missing one.
  EXPECT_EQ(dead_letter_count(queue), 0u);
  EXPECT_FALSE(first_dead_letter_reason(queue));
}

// The last path component is replaced and the folder kept. A bare file name has no folder, and the
// result must then stay relative too, without a leading slash.
TEST(DimQueuePaths, Beside) {
  EXPECT_EQ(path_beside("/c/dimensioning-queue.jsonl", "x.json"), std::filesystem::path("/c/x.json"));
  EXPECT_EQ(path_beside("dimensioning-queue.jsonl", "x.json"), std::filesystem::path("x.json"));
}

// ---- evidence pictures ----

class DimEvidenceJpeg : public ::testing::Test {
 protected:
  LogCapture log{"warn"};
};

// The sizes are not checked against the data, so tests can build frames whose width and height
// contradict their content.
SidecarEvidenceImage frame(std::uint64_t w, std::uint64_t h, std::string b64) {
  return SidecarEvidenceImage{.width = w, .height = h, .rgb_b64 = std::move(b64)};
}

TEST_F(DimEvidenceJpeg, EncodesDecodableJpeg) {
  // Four pixels of three bytes: red, green, blue and white. The length of 12 is passed because the
  // text holds zero bytes, at which a plain C string would end.
  const std::string pixels("\xff\x00\x00\x00\xff\x00\x00\x00\xff\xff\xff\xff", 12);
  // Spaces and line feeds around the base64 text are accepted; a space inside it is refused, as
  // the next test shows.
  auto jpeg = evidence_frame_to_jpeg(frame(2, 2, "  " + corvane::base64_encode(pixels) + "\n"));
  ASSERT_TRUE(jpeg);
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  ASSERT_EQ(tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size(), &width,
                                &height, &subsamp, &colorspace),
            0);
  // 2 × 2 pixels × 3 bytes. The decoder fills rows of 6 bytes, since a pitch of 0 means that the
  // rows are packed without gaps.
  std::vector<unsigned char> rgb(12);
  EXPECT_EQ(tjDecompress2(handle, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size(), rgb.data(), 2, 0,
                          2, TJPF_RGB, 0),
            0);
  tjDestroy(handle);
  // Size and a successful decode are checked, but not the colours, because JPEG is lossy and the
  // pixels need not come back the same.
  EXPECT_EQ(width, 2);
  EXPECT_EQ(height, 2);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DimEvidenceJpeg, RefusedFramesGiveNoImage) {
  // A 2x2 frame needs 2 × 2 × 3 = 12 bytes, so one text is a byte short and the other fits
  // exactly.
  const std::string eleven = corvane::base64_encode(std::string(11, 'x'));
  const std::string twelve = corvane::base64_encode(std::string(12, 'x'));
  EXPECT_FALSE(evidence_frame_to_jpeg(frame(2, 2, eleven)));
  // Checked before the other refusals, because they may add messages of their own and the
  // comparison is exact.
  EXPECT_EQ(log.messages(), "证据图形状不符（2x2 期望 12 字节、实际 11），丢弃该类\n");

  // With a height of 4 and a width of 0 the expected size is 0 bytes, which the empty text would
  // match, so the zero side has to be refused for itself.
  EXPECT_FALSE(evidence_frame_to_jpeg(frame(0, 4, "")));
  // In 64 bits the product 2^40 × 2^40 wraps round to 0, so a plain multiplication would give a
  // wrong expected size.
  EXPECT_FALSE(evidence_frame_to_jpeg(frame(1ull << 40, 1ull << 40, twelve)));  // width × height × 3 overflows
  EXPECT_FALSE(evidence_frame_to_jpeg(frame(1ull << 62, 1, twelve)));           // × 3 overflows
  // Without the space the text decodes to the right 12 bytes, so the space alone is the reason for
  // the refusal.
  EXPECT_FALSE(evidence_frame_to_jpeg(frame(2, 2, "eHh4 eHh4eHh4eHh4")));       // space inside
  EXPECT_FALSE(evidence_frame_to_jpeg(frame(2, 2, "eHh4eHh4eHh4eHh")));         // not padded
}

TEST_F(DimEvidenceJpeg, AFailedFrameKeepsTheOther) {
  // The rgb frame is one byte short and the depth frame is right. Each kind is encoded on its own,
  // so the refusal of one leaves just that member empty, and station stays empty as no such frame
  // was given.
  SidecarEvidence evidence{.rgb = frame(2, 2, corvane::base64_encode(std::string(11, 'x'))),
                           .depth = frame(2, 2, corvane::base64_encode(std::string(12, 'x')))};
  auto set = encode_evidence_jpegs(evidence);
  EXPECT_FALSE(set.rgb);
  EXPECT_TRUE(set.depth);
  EXPECT_FALSE(set.station);
}

}  // namespace
