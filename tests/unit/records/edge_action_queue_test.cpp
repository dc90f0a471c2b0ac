/*
 * Pins the stored form of the edge action queue, a file with one JSON entry per line, and how the
 * queue survives damage. Codec tests fix which lines are accepted and what text is written back;
 * file tests load a queue, change it in memory and rewrite the file; the last test checks the JSON
 * row made from a record. The queue object carries its path, its entries and the flag
 * set_aside_unreadable, which a failed load sets and the next rewrite acts on.
 */
#include "core/records/edge_action_queue.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/record_codec.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace codec = corvane::codec;
namespace fs = std::filesystem;
using namespace corvane::edge;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;

namespace {

// The six members a record cannot do without in object form. Tests cut off the closing brace to
// append further members.
const std::string kRequiredRecord =
    R"({"execution_id":"e","idempotency_key":"k","organization_id":"o","action_code":"a","route":"local","status":"pending"})";

// The rest argument is spliced in before the entry's closing brace, so extra members must bring
// their own leading comma. Text without one makes the line invalid JSON.
std::string queue_line_with(const std::string& record, const std::string& rest = "") {
  return R"({"entry_id":"q","record":)" + record + R"(,"enqueued_at":"2026-01-02T03:04:05.678Z")" + rest + "}";
}

std::string round_trip(const std::string& line) {
  auto entry = codec::read_json<corvane::edge::QueueEntry>(line);
  EXPECT_TRUE(entry) << line << ": " << (entry ? "" : entry.error().text);
  return entry ? codec::write_json(*entry) : "";
}

TEST(QueueLine, MinimalLineIsWrittenWithEveryKey) {
  const std::string written = round_trip(queue_line_with(kRequiredRecord));
  EXPECT_EQ(written,
            R"({"entry_id":"q","record":{"execution_id":"e","idempotency_key":"k","organization_id":"o",)"
            R"("hub_id":null,"source_hub_id":null,"rule_id":null,"rule_version":null,"event_id":null,)"
            R"("event_type":null,"camera_id":null,"trigger_area_id":null,"action_code":"a","target_area_id":null,)"
            R"("device_id":null,"device_ref":null,"route":"local","status":"pending","error_code":null,)"
            R"("error_params":null,"result":null,"executed_at":null,"delayed":false},)"
            R"("enqueued_at":"2026-01-02T03:04:05.678Z","attempts":0,"delayed":false})");
  const auto record = nlohmann::json::parse(written)["record"];
  EXPECT_EQ(record.size(), 22u);
  // Of the 22 members 15 are null; the other seven are the six required ones and delayed, which
  // defaults to false.
  int nulls = 0;
  for (const auto& member : record) nulls += member.is_null() ? 1 : 0;
  EXPECT_EQ(nulls, 15);
}

TEST(QueueLine, ValuesKeptAndRefused) {
  const std::string base = kRequiredRecord.substr(0, kRequiredRecord.size() - 1);
  // Integers are strict: 2.0 is refused although it is whole, and 9223372036854775808 is one more
  // than a signed 64-bit integer can hold. An absent delayed means false, but an explicit null is
  // refused. An empty object in error_params stays distinct from null.
  const struct {
    std::string record_members;
    const char* expect;  // a member of the written record, or null when the line is refused
  } cases[] = {
      {R"(,"error_params":null)", R"("error_params":null)"},
      {R"(,"error_params":{})", R"("error_params":{})"},
      {R"(,"result":[1,"x"])", R"("result":[1,"x"])"},
      {R"(,"rule_version":-3)", R"("rule_version":-3)"},
      {R"(,"unknown":{"deep":[1]})", R"("delayed":false})"},
      {R"(,"delayed":true)", R"("delayed":true})"},
      {R"(,"rule_version":2.0)", nullptr},
      {R"(,"rule_version":9223372036854775808)", nullptr},
      {R"(,"delayed":null)", nullptr},
      {R"(,"delayed":"true")", nullptr},
      {R"(,"status":"x")", nullptr},
  };
  for (const auto& c : cases) {
    const std::string line = queue_line_with(base + c.record_members + "}");
    auto entry = codec::read_json<corvane::edge::QueueEntry>(line);
    if (c.expect == nullptr) {
      EXPECT_FALSE(entry) << line;
      continue;
    }
    ASSERT_TRUE(entry) << line << ": " << entry.error().text;
    const std::string written = codec::write_json(*entry);
    // The entry's own delayed is false in these cases, so a match on delayed true can come from
    // the record alone. Unknown members are accepted on reading and dropped on writing, which the
    // next check covers.
    EXPECT_NE(written.find(c.expect), std::string::npos) << written;
    EXPECT_EQ(written.find("unknown"), std::string::npos);
  }
  // The second record is an empty object that lacks the required members, yet the error names the
  // duplicate and not a missing field.
  auto duplicate = codec::read_json<corvane::edge::QueueEntry>(queue_line_with(kRequiredRecord, R"(,"record":{})"));
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(duplicate.error().text.starts_with("duplicate field `record`")) << duplicate.error().text;
}

TEST(QueueLine, EntryBookkeeping) {
  // 4294967295 is the largest unsigned 32-bit value, and one more is refused instead of wrapping
  // to 0. Both members may be left out, but neither may be null.
  const struct {
    std::string rest;
    bool ok;
  } cases[] = {
      {R"(,"attempts":4294967295,"delayed":true)", true},
      {R"(,"attempts":4294967296)", false},
      {R"(,"attempts":-1)", false},
      {R"(,"attempts":1.5)", false},
      {R"(,"attempts":null)", false},
      {R"(,"delayed":null)", false},
      {R"( x)", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(codec::read_json<corvane::edge::QueueEntry>(queue_line_with(kRequiredRecord, c.rest)).has_value(), c.ok)
        << c.rest;
}

TEST(QueueLine, ArrayForms) {
  // 21 elements: delayed left off.
  const std::string record21 =
      R"(["e","k","o",null,null,null,-3,null,null,null,null,"a",null,null,null,"local","pending",null,null,null,null])";
  // Array elements are matched by position, so -3 in seventh place lands in rule_version. The
  // outer array stops after enqueued_at, and attempts and delayed take their defaults.
  auto entry = codec::read_json<corvane::edge::QueueEntry>(R"(["q",)" + record21 + R"(,"t"])");
  ASSERT_TRUE(entry) << entry.error().text;
  EXPECT_EQ(entry->record.rule_version, -3);
  EXPECT_FALSE(entry->record.delayed);
  EXPECT_EQ(entry->attempts, 0u);

  // Cuts the last null and closes the array again, leaving 20 elements. That drops executed_at,
  // which object form may omit but array form may not.
  const std::string record20 = record21.substr(0, record21.size() - std::string(",null]").size()) + "]";
  auto short_record = codec::read_json<corvane::edge::QueueEntry>(queue_line_with(record20));
  ASSERT_FALSE(short_record);
  EXPECT_TRUE(
      short_record.error().text.starts_with("invalid length 20, expected struct EdgeActionRecord with 22 elements"))
      << short_record.error().text;

  auto short_entry = codec::read_json<corvane::edge::QueueEntry>(R"(["q",)" + record21 + "]");
  ASSERT_FALSE(short_entry);
  EXPECT_TRUE(short_entry.error().text.starts_with("invalid length 2, expected struct QueueEntry with 5 elements"))
      << short_entry.error().text;
}

TEST(QueueText, BrokenLinesDropAloneAndCrLfReadsAsLf) {
  const std::string good1 = queue_line_with(kRequiredRecord);
  const std::string good2 = R"({"entry_id":"q2","record":)" + kRequiredRecord + R"(,"enqueued_at":"t","attempts":3})";
  // A broken line costs that line and no other. The third text puts an empty line, a line of
  // spaces and an entry with \x, which is no JSON escape, between the good ones. The last line
  // needs no newline.
  const std::string texts[] = {
      good1 + "\n{broken\n" + good2 + "\n",
      good1 + "\r\n{broken\r\n" + good2,
      good1 + "\n\n  \n" + R"({"entry_id":"bad \xFF","record":)" + kRequiredRecord + R"(,"enqueued_at":"t"})" + "\n" +
          good2,
  };
  for (const auto& text : texts) {
    const auto entries = parse_edge_action_queue(text);
    ASSERT_EQ(entries.size(), 2u) << text;
    EXPECT_EQ(entries[0].entry_id, "q");
    EXPECT_EQ(entries[1].attempts, 3u);
  }
}

class QueueFile : public ::testing::Test {
 protected:
  fs::path path() const { return edge_action_queue_path(dir_.path()); }
  corvane::edge::QueueEntry entry(const std::string& key) {
    EdgeActionRecord record = new_edge_action_record();
    record.idempotency_key = key;
    record.organization_id = "o";
    record.action_code = "open";
    return new_queue_entry(std::move(record));
  }
  TempDir dir_;
};

TEST_F(QueueFile, LoadRewriteKeepsGoodLinesOnly) {
  fs::create_directories(path().parent_path());
  write_file(path(),
             queue_line_with(kRequiredRecord) + "\n{\"entry_id\":\n" + queue_line_with(kRequiredRecord) + "\r\n");
  EdgeActionQueue queue = load_edge_action_queue(path());
  ASSERT_EQ(queue.entries.size(), 2u);
  ASSERT_TRUE(rewrite_edge_action_queue(queue));
  const std::string text = read_file(path());
  EXPECT_EQ(text, edge_action_queue_text(queue.entries));
  // The two newlines show that the rewrite ends each entry with one and that the broken line is
  // gone.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  struct stat st{};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(QueueFile, AppendCreatesThePrivateFolder) {
  EdgeActionQueue queue = load_edge_action_queue(path());
  // A missing file is a normal empty queue, unlike one that exists but cannot be read, so the flag
  // stays false.
  EXPECT_TRUE(queue.entries.empty());
  EXPECT_FALSE(queue.set_aside_unreadable);
  ASSERT_TRUE(append_edge_action_for_tests(queue, entry("k1")));
  struct stat st{};
  ASSERT_EQ(::stat(path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto reloaded = load_edge_action_queue(path());
  ASSERT_EQ(reloaded.entries.size(), 1u);
  EXPECT_EQ(reloaded.entries[0].record.route, "local");
  EXPECT_EQ(reloaded.entries[0].record.status, "pending");
  EXPECT_EQ(reloaded.entries[0].record.execution_id.size(), 36u);
  // The time is the current one, so its length is compared: 24 characters, meaning three fraction
  // digits and a Z.
  EXPECT_EQ(reloaded.entries[0].enqueued_at.size(), std::string("2026-01-02T03:04:05.678Z").size());
}

TEST_F(QueueFile, AcknowledgedLeaveDeferredAreMarked) {
  // Key a appears twice, and one acknowledgement removes both entries, leaving b and c. The
  // unknown key zz further down matches nothing and is not an error.
  EdgeActionQueue queue{path(), {entry("a"), entry("b"), entry("c"), entry("a")}, false};
  queue.entries[1].record.delayed = true;
  ASSERT_TRUE(remove_acknowledged_actions(queue, {"a"}));
  ASSERT_EQ(queue.entries.size(), 2u);
  EXPECT_EQ(queue.entries[0].record.idempotency_key, "b");
  ASSERT_TRUE(mark_deferred_actions(queue, {"c", "zz"}));
  EXPECT_EQ(queue.entries[1].attempts, 1u);
  EXPECT_TRUE(queue.entries[1].delayed);
  EXPECT_EQ(queue.entries[0].attempts, 0u);
  EXPECT_FALSE(queue.entries[0].delayed);
  EXPECT_EQ(parse_edge_action_queue(read_file(path())).size(), 2u);

  // Delayed in a snapshot is true when either the record's or the entry's flag is set. The
  // snapshot holds copies, so the queued record of c keeps its own false.
  const auto snapshot = snapshot_edge_action_records(queue);
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_TRUE(snapshot[0].delayed);  // the record's own flag
  EXPECT_TRUE(snapshot[1].delayed);  // the entry's flag
  EXPECT_FALSE(queue.entries[1].record.delayed);
}

TEST_F(QueueFile, UnreadableFileIsMovedAsideBeforeTheFirstRewrite) {
  fs::create_directories(path());  // a folder where the file should be: reading fails, even as root
  write_file(path() / "inside", "kept");
  auto log = corvane::testing::LogCapture::of_target("corvane_core::records::edge_action_queue");
  // Loading sets the flag and gives an empty queue. The append below then moves the old item
  // aside, writes a regular file in its place and clears the flag.
  EdgeActionQueue queue = load_edge_action_queue(path());
  EXPECT_TRUE(queue.entries.empty());
  EXPECT_TRUE(queue.set_aside_unreadable);
  ASSERT_TRUE(append_edge_action_for_tests(queue, entry("k")));
  log.stop();
  const auto warnings = log.messages("WARN");
  EXPECT_FALSE(queue.set_aside_unreadable);
  EXPECT_TRUE(fs::is_regular_file(path()));
  int aside = 0;
  for (const auto& item : fs::directory_iterator(path().parent_path())) {
    if (item.path().filename().string().starts_with("action-outbox.jsonl.unreadable-")) {
      ++aside;
      EXPECT_EQ(read_file(item.path() / "inside"), "kept");
    }
  }
  EXPECT_EQ(aside, 1);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("action-outbox.jsonl.unreadable-"), std::string::npos);
}

TEST_F(QueueFile, FailedRewriteKeepsTheEntryInMemory) {
  write_file(dir_ / "vision-detect", "a file, not a folder");
  EdgeActionQueue queue = load_edge_action_queue(path());
  // The entry joins the queue in memory before the disk is touched and stays there when that
  // fails, so a later rewrite can still store it.
  auto status = append_edge_action_for_tests(queue, entry("k"));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text.starts_with("建留痕目录失败：")) << status.error().text;
  EXPECT_EQ(queue.entries.size(), 1u);
}

// A folder that took the file's place after the load: the new content is written aside but cannot
// replace it, and the error says the rename failed.
TEST_F(QueueFile, AFailedRenameIsWordedApartFromAFailedWrite) {
  // Loaded while nothing is at the path, so set_aside_unreadable stays false. The append therefore
  // does not move the folder aside as in the unreadable case, and its rename runs into it.
  EdgeActionQueue queue = load_edge_action_queue(path());
  fs::create_directories(path());
  write_file(path() / "inside", "kept");
  auto status = append_edge_action_for_tests(queue, entry("k"));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text.starts_with("留痕队列落盘改名失败：cannot rename ")) << status.error().text;
  EXPECT_EQ(read_file(path() / "inside"), "kept");
}

TEST_F(QueueFile, StoreHoldsTheQueueBehindItsLock) {
  EdgeActionQueueStore store(path());
  {
    // The inner scope releases the write lock before the read below, which would otherwise wait on
    // its own thread. The second store then proves the entry reached the disk.
    auto queue = store.queue().write_blocking();
    ASSERT_TRUE(append_edge_action_for_tests(*queue, entry("k")));
  }
  EXPECT_EQ(store.queue().read_blocking()->entries.size(), 1u);
  EXPECT_EQ(EdgeActionQueueStore(path()).queue().read_blocking()->entries.size(), 1u);
}

TEST(ExecutionRow, AllMembersButTheExecutionIdSorted) {
  auto entry = codec::read_json<corvane::edge::QueueEntry>(queue_line_with(
      R"({"execution_id":"e","idempotency_key":"k","organization_id":"o","rule_version":-3,"action_code":"a","route":"r","status":"s","result":{"b":1,"a":2},"delayed":true})"));
  ASSERT_TRUE(entry) << entry.error().text;
  const nlohmann::json row = execution_row_json(entry->record);
  // The 22 record members less execution_id. Keys inside result are sorted as well, so b before a
  // comes out as a before b.
  EXPECT_EQ(row.size(), 21u);
  EXPECT_FALSE(row.contains("execution_id"));
  EXPECT_EQ(row.dump(),
            R"({"action_code":"a","camera_id":null,"delayed":true,"device_id":null,"device_ref":null,)"
            R"("error_code":null,"error_params":null,"event_id":null,"event_type":null,"executed_at":null,)"
            R"("hub_id":null,"idempotency_key":"k","organization_id":"o","result":{"a":2,"b":1},"route":"r",)"
            R"("rule_id":null,"rule_version":-3,"source_hub_id":null,"status":"s","target_area_id":null,)"
            R"("trigger_area_id":null})");
}

}  // namespace
