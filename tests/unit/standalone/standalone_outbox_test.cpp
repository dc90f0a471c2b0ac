// The event outbox: its line form, queuing once per key, which lines load, what a rewrite keeps,
// failure counting, and the event body.
#include "core/standalone/files/standalone_outbox.hpp"

#include <chrono>
#include <regex>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/instant.hpp"
#include "core/base/json_writer.hpp"
#include "core/standalone/files/local_index.hpp"
#include "core/standalone/files/verified_json_file.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane::standalone;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// 2024-05-01T08:30:00Z
const corvane::WallTime kWhole{std::chrono::seconds{1'714'552'200}};

// Id, key, type and payload are fixed and attempts is 0, so two lines built from this helper can
// differ only in created_at.
OutboxEntry entry_at(corvane::WallTime created_at) {
  return OutboxEntry{"0f8fad5b-d9cb-469f-a165-70867728950e", "key-1", "order.packed", json::object(), 0, created_at};
}

// Cuts out the raw JSON value, quotes included. The searched text is 13 characters long, and the
// length also drops the closing brace, which works only while created_at is the last member of the
// line. A line without the member gives an empty string, which matches none of the expected
// values.
std::string created_at_of(const std::string& line) {
  const auto at = line.find(R"("created_at":)");
  return at == std::string::npos ? std::string() : line.substr(at + 13, line.size() - at - 14);
}

}  // namespace

// The fraction has 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing. 250 ms needs
// three digits, 250100 us is not a whole number of milliseconds and needs six, and 123456700 ns is
// not a whole number of microseconds and needs nine, trailing zeros included.
TEST(StandaloneOutbox, CreatedAtUsesTheFewestFractionDigits) {
  const std::vector<std::pair<corvane::WallTime, std::string>> cases = {
      {kWhole, R"("2024-05-01T08:30:00Z")"},
      {kWhole + 250ms, R"("2024-05-01T08:30:00.250Z")"},
      {kWhole + 1ms, R"("2024-05-01T08:30:00.001Z")"},
      {kWhole + 123456us, R"("2024-05-01T08:30:00.123456Z")"},
      {kWhole + 250100us, R"("2024-05-01T08:30:00.250100Z")"},
      {kWhole + 123456700ns, R"("2024-05-01T08:30:00.123456700Z")"},
      {kWhole + 1ns, R"("2024-05-01T08:30:00.000000001Z")"},
      {corvane::WallTime{}, R"("1970-01-01T00:00:00Z")"},
  };
  for (const auto& [time, expected] : cases) EXPECT_EQ(created_at_of(outbox_entry_to_json(entry_at(time))), expected);
}

// The entry's own members keep a fixed order that is not alphabetical, while the payload's keys
// come out sorted, because nlohmann's default object type is an ordered map. The payload is
// therefore filled with b before a and expected with a first.
TEST(StandaloneOutbox, LineHasMembersInOrderAndStaysOneLine) {
  json payload = json::object();
  payload["b"] = "二";
  payload["a"] = {{"y", 1}, {"x", nullptr}};
  // The key holds one backslash and the type holds a line break and quotes, so the writer has to
  // escape in both members.
  OutboxEntry entry{"0f8fad5b-d9cb-469f-a165-70867728950e", "k\\1", "pack\n\"done\"", payload, 0, kWhole + 250ms};
  const std::string line = outbox_entry_to_json(entry);
  EXPECT_EQ(line, R"({"entry_id":"0f8fad5b-d9cb-469f-a165-70867728950e","idempotency_key":"k\\1",)"
                  R"("event_type":"pack\n\"done\"","payload":{"a":{"x":null,"y":1},"b":"二"},)"
                  R"("attempts":0,"created_at":"2024-05-01T08:30:00.250Z"})");
  // Entries are separated by line breaks in the outbox file, so an unescaped one inside a value
  // would cut this entry into two unreadable lines.
  EXPECT_EQ(line.find('\n'), std::string::npos);

  // The line reads back as the same entry.
  auto back = corvane::codec::read_json<OutboxEntry>(line);
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, entry);
}

// ---- the outbox file and its operations ----

namespace {

using corvane::Clock;
using corvane::TestClock;
using corvane::WallTime;
using corvane::testing::LogCapture;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// The parse result is unwrapped without a check, so pass only valid RFC 3339 text.
WallTime outbox_at(std::string_view text) { return corvane::parse_rfc3339(text).value(); }

// Builds a file line by pasting, without escaping. The payload is raw JSON text, so a string
// payload brings its own quotes, and attempts is text so that values outside the counter's range
// can be written. The member order is the same as the writer's, which lets a test expect an
// unchanged entry to come back byte for byte after a rewrite.
std::string line_of(std::string id, std::string key, const std::string& payload, const std::string& attempts = "0") {
  return R"({"entry_id":")" + id + R"(","idempotency_key":")" + key + R"(","event_type":"hub.heartbeat","payload":)" +
         payload + R"(,"attempts":)" + attempts + R"(,"created_at":"2025-03-01T08:15:02Z"})";
}

// Gives each test its own temporary folder and a clock that moves only when told to. The outbox
// folder is not created here, so a test that does not call put starts without folder and file.
class OutboxFile : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return dir_.path() / "QuilloryHub" / "standalone"; }
  std::filesystem::path file() const { return folder() / "standalone-outbox.jsonl"; }
  void put(const std::string& text) {
    std::filesystem::create_directories(folder());
    write_file(file(), text);
  }
  // Reduces the list to its ids in order, so one comparison checks which entries loaded and in
  // what sequence.
  static std::vector<std::string> ids(const StandaloneOutbox& outbox) {
    std::vector<std::string> out;
    for (const auto& entry : outbox.entries) out.push_back(entry.entry_id);
    return out;
  }

  TempDir dir_;
  // The quarter second makes created_at carry a fraction, so a timestamp cut to whole seconds on
  // its way to the file would be noticed.
  TestClock clock_{outbox_at("2025-03-01T08:15:02.250Z")};
};

// Follows one key through its life: queued, refused as a duplicate while the entry is waiting,
// removed, and then queued again.
TEST_F(OutboxFile, OneKeyIsQueuedOnceAndTheLineIsSyncedPrivately) {
  StandaloneOutbox outbox = load_event_outbox(folder());
  EXPECT_TRUE(outbox.entries.empty());

  const auto first = enqueue_hub_event(outbox, "hub-1:heartbeat:5666667", "hub.heartbeat", json::object(), clock_);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, "hub-1:heartbeat:5666667");
  ASSERT_EQ(outbox.entries.size(), 1u);
  // A reference into the list, good only until the list changes; its last use is the removal
  // further down.
  const OutboxEntry& entry = outbox.entries[0];
  // The pattern is a lowercase version 4 UUID: the third group starts with 4 and the fourth with
  // 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(entry.entry_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(entry.attempts, 0u);
  EXPECT_EQ(entry.created_at, clock_.wall_now());
  const std::string bytes = read_file(file());
  // The file is exactly one line and its line break. The break matters because the next entry is
  // appended straight after it.
  EXPECT_EQ(bytes, outbox_entry_to_json(entry) + "\n");
  EXPECT_NE(bytes.find(R"("created_at":"2025-03-01T08:15:02.250Z")"), std::string::npos);

  // The time and the payload both differ from the first call, so a replaced entry as well as a
  // second one would change the bytes compared below.
  clock_.advance(std::chrono::seconds{5});
  const auto second = enqueue_hub_event(outbox, "hub-1:heartbeat:5666667", "hub.heartbeat", json{{"other", 1}}, clock_);
  ASSERT_TRUE(second);
  // A duplicate counts as success and gives the same key back, so the caller can't tell it from a
  // fresh entry by the result.
  EXPECT_EQ(*second, "hub-1:heartbeat:5666667");
  EXPECT_EQ(outbox.entries.size(), 1u);
  EXPECT_EQ(read_file(file()), bytes);

  struct stat info{};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The mask keeps the set-id and sticky bits along with the permissions, so the mode must be
  // exactly 0600: read and write for the owner and nothing else.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // Once removed, the same key queues a new entry.
  ASSERT_TRUE(remove_outbox_entries(outbox, {entry.entry_id}));
  // Removing the last entry leaves an empty file, not a missing one.
  EXPECT_EQ(read_file(file()), "");
  ASSERT_TRUE(enqueue_hub_event(outbox, "hub-1:heartbeat:5666667", "hub.heartbeat", json::object(), clock_));
  // Compares whole entries, so the list in memory and the file must agree on id, time and payload
  // and not just on the key.
  EXPECT_EQ(load_event_outbox(folder()).entries, outbox.entries);
}

// The type is matched exactly: a shortened name, a trailing space, other letter case, a type from
// elsewhere and an empty string are each refused.
TEST_F(OutboxFile, OnlyTheSevenHubEventTypesAreQueued) {
  StandaloneOutbox outbox = load_event_outbox(folder());
  for (const char* refused : {"hub.segment_open", "hub.segment_opened ", "HUB.SCAN", "order.packed", ""}) {
    const auto queued = enqueue_hub_event(outbox, "k", refused, json::object(), clock_);
    ASSERT_FALSE(queued) << refused;
    EXPECT_EQ(queued.error().text, std::string("事件名不在 Hub 事件词表内，拒绝入队：") + refused);
  }
  EXPECT_TRUE(outbox.entries.empty());
  // The refusal comes before the disk is touched, so no file appears.
  EXPECT_FALSE(std::filesystem::exists(file()));

  const char* accepted[] = {"hub.scan",           "hub.heartbeat",      "hub.bind_result",    "hub.camera_status",
                            "hub.segment_opened", "hub.segment_closed", "hub.recorder_status"};
  // The type doubles as the key to keep the seven keys distinct; with a shared key, the calls
  // after the first would succeed without queuing anything.
  for (const char* type : accepted) ASSERT_TRUE(enqueue_hub_event(outbox, type, type, json::object(), clock_)) << type;
  EXPECT_EQ(load_event_outbox(folder()).entries, outbox.entries);
}

// A line that can't be read costs only itself: the readable ones around it still load. It stays in
// the file through appends and disappears when the file is next written from the list.
TEST_F(OutboxFile, UnreadableLinesAreSkippedWithAWarningAndDroppedAtTheNextRewrite) {
  const std::string good_a = line_of("a", "ka", "{}");
  const std::string good_b = line_of("b", "kb", R"({"x":[1,2]})");
  const std::string good_c = line_of("c", "kc", "{}");
  // The order matters, because warnings come in file order and are checked by index below. The
  // attempts values are one step outside the unsigned 32-bit range at either end: -1 and
  // 4294967296.
  const std::string bad[] = {
      good_a.substr(0, good_a.size() - 1) + ",}",           // trailing comma
      line_of("d", "kd", "{}") + line_of("e", "ke", "{}"),  // two objects on one line
      line_of("f", "kf", "{}", "-1"),
      line_of("g", "kg", "{}", "4294967296"),
      line_of("h", "kh", "\"caf\xC3\""),  // a cut UTF-8 sequence
      line_of("i", "ki", "{}") + " x",
  };
  // Mixes both kinds of line ending, an empty line, a line of spaces, and a good line with a tab
  // before and a space after it. The last line has no line break, so the reader must also take an
  // unterminated end of file.
  put(good_a + "\r\n\r\n" + bad[0] + "\n" + bad[1] + "\r\n   \n" + good_b + "\n" + bad[2] + "\n" + bad[3] + "\n" +
      bad[4] + "\n\t" + good_c + " \r\n" + bad[5]);

  LogCapture log = LogCapture::of_target("corvane_core::standalone::outbox");
  StandaloneOutbox outbox = load_event_outbox(folder());
  EXPECT_EQ(ids(outbox), (std::vector<std::string>{"a", "b", "c"}));
  const auto warnings = log.messages("WARN");
  // One warning per bad line and none for the blank ones.
  ASSERT_EQ(warnings.size(), std::size(bad));
  for (const std::string& warning : warnings)
    EXPECT_THAT(warning, ::testing::StartsWith("standalone outbox 行解析失败（跳过）："));
  EXPECT_THAT(warnings[0], ::testing::HasSubstr("trailing comma"));
  // Index 2 is the third bad line, the one with attempts of -1.
  EXPECT_THAT(warnings[2], ::testing::HasSubstr("-1"));

  // Queuing appends and keeps the unreadable lines; a removal rewrites only the list.
  ASSERT_TRUE(enqueue_hub_event(outbox, "kz", "hub.scan", json::object(), clock_));
  // The two-object line is still there, which shows that queuing added to the file and did not
  // rewrite it.
  EXPECT_NE(read_file(file()).find(bad[1]), std::string::npos);
  // An id that is not in the list is ignored and does not fail the call.
  ASSERT_TRUE(remove_outbox_entries(outbox, {"b", "not-there"}));
  // The list is now a, c and the new entry, so the new one is at index 2. The carriage returns and
  // the stray tab and spaces are gone, since the lines are written anew from the entries.
  EXPECT_EQ(read_file(file()), good_a + "\n" + good_c + "\n" + outbox_entry_to_json(outbox.entries[2]) + "\n");
}

// The payload may be null, a number, an array or a string as well as an object; loading and saving
// must not turn it into another type.
TEST_F(OutboxFile, AnyPayloadValueStaysAsItIs) {
  const std::string lines = line_of("a", "ka", "null") + "\n" + line_of("b", "kb", "-12.5") + "\n" +
                            line_of("c", "kc", R"([1,"二",{"b":null,"a":true}])") + "\n" + line_of("d", "kd", "\"t\"") +
                            "\n";
  put(lines);
  StandaloneOutbox outbox = load_event_outbox(folder());
  ASSERT_EQ(outbox.entries.size(), 4u);
  EXPECT_TRUE(outbox.entries[0].payload.is_null());
  EXPECT_EQ(outbox.entries[1].payload, -12.5);
  ASSERT_TRUE(save_event_outbox(outbox));
  // The one difference after a save is the key order inside an object. The replaced text, with b
  // before a, is 19 characters long.
  EXPECT_EQ(read_file(file()),
            std::string(lines).replace(lines.find(R"({"b":null,"a":true})"), 19, R"({"a":true,"b":null})"));
}

// Loading has no error to return, and these two cases do not log a warning either: a station that
// has never queued anything looks just like this.
TEST_F(OutboxFile, AMissingOrUnreadableFileIsAnEmptyOutboxSilently) {
  LogCapture log = LogCapture::of_target("corvane_core::standalone::outbox");
  EXPECT_TRUE(load_event_outbox(folder()).entries.empty());
  std::filesystem::create_directories(file());  // a folder where the file goes
  EXPECT_TRUE(load_event_outbox(folder()).entries.empty());
  EXPECT_TRUE(log.messages("WARN").empty());
}

TEST_F(OutboxFile, AFolderBlockedByAFileFailsTheQueueAndKeepsTheList) {
  // Only the parent is made, so that the outbox folder's own path can be taken by a regular file
  // on the next line.
  std::filesystem::create_directories(folder().parent_path());
  write_file(folder(), "not a folder");
  // The outbox is built by hand from a folder and an empty list, without a load.
  StandaloneOutbox outbox{folder(), {}};
  const auto queued = enqueue_hub_event(outbox, "k", "hub.heartbeat", json::object(), clock_);
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().text, "建 outbox 目录失败：Not a directory");
  // The failed call must not leave an entry in memory that the file does not have.
  EXPECT_TRUE(outbox.entries.empty());
}

// The link's target keeps its content and the call fails, so an outbox path can't redirect the
// write to another file.
TEST_F(OutboxFile, AnOutboxPathThatIsASymlinkIsNotFollowed) {
  std::filesystem::create_directories(folder());
  const auto elsewhere = dir_.path() / "elsewhere";
  write_file(elsewhere, "kept");
  std::filesystem::create_symlink(elsewhere, file());
  StandaloneOutbox outbox{folder(), {}};
  const auto queued = enqueue_hub_event(outbox, "k", "hub.heartbeat", json::object(), clock_);
  ASSERT_FALSE(queued);
  EXPECT_THAT(queued.error().text, ::testing::StartsWith("打开 outbox 失败："));
  EXPECT_EQ(read_file(elsewhere), "kept");
  EXPECT_TRUE(outbox.entries.empty());
}

// An id counts once per call however often it is named, and an unknown id is ignored. The new
// counts are saved at once, but a save that fails does not take them back in memory.
TEST_F(OutboxFile, FailuresAreCountedOncePerCallAndKeptWhenTheSaveFails) {
  put(line_of("a", "ka", "{}") + "\n" + line_of("b", "kb", "{}", "4294967295") + "\n" + line_of("c", "kc", "{}", "2") +
      "\n");
  StandaloneOutbox outbox = load_event_outbox(folder());
  // Here a goes from 0 to 1 although it is named twice, b is already at the 32-bit maximum and
  // stays there, c goes from 2 to 3, and zz matches nothing.
  count_outbox_failures(outbox, {"a", "a", "b", "c", "zz"});
  EXPECT_EQ(outbox.entries[0].attempts, 1u);
  EXPECT_EQ(outbox.entries[1].attempts, 4294967295u);  // saturated
  EXPECT_EQ(outbox.entries[2].attempts, 3u);
  EXPECT_EQ(load_event_outbox(folder()).entries, outbox.entries);

  // A folder at the path of the temporary file makes the next rewrite fail before the outbox file
  // itself is changed.
  std::filesystem::create_directory(corvane::standalone::verified_write_sibling(file()));
  const std::string before = read_file(file());
  LogCapture log = LogCapture::of_target("corvane_core::standalone::outbox");
  // This call reports a failed save through the log, where the removal below returns an error.
  count_outbox_failures(outbox, {"a"});
  // Memory says 2 while the file still says 1.
  EXPECT_EQ(outbox.entries[0].attempts, 2u);
  EXPECT_EQ(read_file(file()), before);
  const auto warnings = log.messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("standalone outbox attempts 落盘失败（下轮重试）：写临时文件失败："));

  const auto removed = remove_outbox_entries(outbox, {"c"});
  ASSERT_FALSE(removed);
  EXPECT_THAT(removed.error().text, ::testing::StartsWith("写临时文件失败："));
  EXPECT_EQ(outbox.entries.size(), 2u);  // memory is ahead of the file until the next save
}

// A station offline for days queues a heartbeat per throttle window: the outbox stops at its cap,
// giving up the oldest heartbeats first, and the file always holds the whole list.
TEST_F(OutboxFile, PastTheCapTheOldestHeartbeatsGoFirstAndTheFileStaysWhole) {
  // The number n is in both the id and the key, so an id seen later tells the entry's original
  // position.
  const auto entry = [](std::size_t n, const char* type) {
    return OutboxEntry{"id-" + std::to_string(n),        "key-" + std::to_string(n), type, json::object(), 0,
                       outbox_at("2025-03-01T08:15:02Z")};
  };
  std::string text;
  // Each fourth entry, starting with 0, is a close event and the rest are heartbeats, so positions
  // 0 to 4 read close, heartbeat, heartbeat, heartbeat, close.
  for (std::size_t n = 0; n < kOutboxCap; ++n) {
    text += outbox_entry_to_json(entry(n, n % 4 == 0 ? "hub.segment_closed" : "hub.heartbeat")) + "\n";
  }
  put(text);
  StandaloneOutbox outbox = load_event_outbox(folder());
  ASSERT_EQ(outbox.entries.size(), kOutboxCap);

  LogCapture log = LogCapture::of_target("corvane_core::standalone::outbox");
  // The list is full before each call, so each one drops a single entry and logs its own warning.
  for (const char* key : {"new-1", "new-2", "new-3"}) {
    ASSERT_TRUE(enqueue_hub_event(outbox, key, "hub.heartbeat", json::object(), clock_)) << key;
  }
  ASSERT_EQ(outbox.entries.size(), kOutboxCap);
  // Heartbeats 1, 2 and 3 went; the close event before them stayed.
  EXPECT_EQ(outbox.entries[0].entry_id, "id-0");
  // The heartbeats at 1, 2 and 3 are gone, which moves the close event at 4 up behind the one at
  // 0.
  EXPECT_EQ(outbox.entries[1].entry_id, "id-4");
  EXPECT_EQ(outbox.entries.back().idempotency_key, "new-3");
  EXPECT_EQ(load_event_outbox(folder()).entries, outbox.entries);
  const auto warnings = log.messages("WARN");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_THAT(warnings[0], ::testing::HasSubstr("超上限 2000 条，已丢弃最旧 1 条"));

  // Without a heartbeat left, the oldest entry goes.
  text.clear();
  for (std::size_t n = 0; n < kOutboxCap; ++n) text += outbox_entry_to_json(entry(n, "hub.segment_closed")) + "\n";
  put(text);
  outbox = load_event_outbox(folder());
  // The new entry is kept and id-0 makes room for it, although both are close events: without
  // heartbeats, age alone decides.
  ASSERT_TRUE(enqueue_hub_event(outbox, "new-4", "hub.segment_closed", json::object(), clock_));
  EXPECT_EQ(outbox.entries.front().entry_id, "id-1");
  EXPECT_EQ(load_event_outbox(folder()).entries, outbox.entries);

  // A rewrite that fails leaves the file and the list as they were.
  const std::string before = read_file(file());
  // At the cap, queuing has to rewrite the file instead of appending to it, so blocking the
  // temporary file is enough to make it fail.
  std::filesystem::create_directory(verified_write_sibling(file()));
  const auto refused = enqueue_hub_event(outbox, "new-5", "hub.segment_closed", json::object(), clock_);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text, ::testing::StartsWith("写临时文件失败："));
  EXPECT_EQ(read_file(file()), before);
  // Had the failed call changed the list, new-5 would be last here and id-1 might already be gone.
  EXPECT_EQ(outbox.entries.back().idempotency_key, "new-4");
  std::filesystem::remove(verified_write_sibling(file()));

  // A file longer than the cap (written before it existed) loads trimmed, with one warning.
  put(text + outbox_entry_to_json(entry(9001, "hub.heartbeat")) + "\n" + outbox_entry_to_json(entry(9002, "hub.scan")) +
      "\n");
  log.stop();
  // A fresh capture, so the warnings of the queuing above are not counted with those of the load.
  LogCapture load_log = LogCapture::of_target("corvane_core::standalone::outbox");
  // The file holds 2000 close events, then heartbeat 9001 and scan 9002, so two must go. The
  // heartbeat goes first although it is nearly the newest, then the oldest entry, id-0. That
  // leaves id-1 at the front and id-9002 at the back.
  outbox = load_event_outbox(folder());
  ASSERT_EQ(outbox.entries.size(), kOutboxCap);
  EXPECT_EQ(outbox.entries.front().entry_id, "id-1");
  EXPECT_EQ(outbox.entries.back().entry_id, "id-9002");
  ASSERT_EQ(load_log.messages("WARN").size(), 1u);
  EXPECT_THAT(load_log.messages("WARN")[0], ::testing::HasSubstr("已丢弃最旧 2 条"));
}

// The body is put together from the event, the segment and the extra values, with the extra ones
// winning where names meet. Times are written in UTC with an offset of +00:00, unlike the Z used
// for created_at in the outbox line.
TEST(HubEventBody, SegmentMembersAppearOnlyWhenTheSegmentHasThem) {
  TestClock clock{outbox_at("2025-03-01T08:15:02Z")};
  LocalSegment segment;
  segment.hub_local_id = "seg-1";
  segment.hub_seq = 12;
  // Given at +08:00 with half a second, so the body must show 08:00:00 UTC and widen the fraction
  // to .500.
  segment.started_at = outbox_at("2025-03-01T16:00:00.5+08:00");
  segment.started_at_local = "2025-03-01 16:00:00";
  segment.clock_offset_ms = -3;
  segment.recovered = false;
  const std::string plain = corvane::codec::json_text(
      build_hub_event("hub.segment_closed", "hub-1", &segment, json{{"recovered", true}}, clock));
  // The unset end time, tracking id and digest are left out and not written as null. The recovered
  // value is true because the extra object replaces the segment's false.
  EXPECT_EQ(plain,
            R"({"clock_offset_ms":-3,"emitted_at":"2025-03-01T08:15:02+00:00","hub_local_id":"hub-1","hub_seq":12,)"
            R"("recovered":true,"segment_hub_local_id":"seg-1","started_at":"2025-03-01T08:00:00.500+00:00",)"
            R"("started_at_local":"2025-03-01 16:00:00","type":"hub.segment_closed"})");

  segment.ended_at = outbox_at("2025-03-01T08:10:00.000001Z");
  segment.tracking_id = "TRK";
  segment.sha256 = "digest";
  // This time the extra object overrides the event type itself and adds a member the segment does
  // not know.
  const json full =
      build_hub_event("hub.segment_closed", "hub-1", &segment, json{{"type", "replaced"}, {"z", 1}}, clock);
  EXPECT_EQ(full["ended_at"], "2025-03-01T08:10:00.000001+00:00");
  EXPECT_EQ(full["tracking_id"], "TRK");
  EXPECT_EQ(full["sha256"], "digest");
  // Without an override the segment's own false is written, so false is not treated as absent.
  EXPECT_EQ(full["recovered"], false);
  EXPECT_EQ(full["type"], "replaced");
  EXPECT_EQ(full["z"], 1);

  // Without a segment, and with an extra value that is not an object.
  EXPECT_EQ(corvane::codec::json_text(build_hub_event("hub.heartbeat", "hub-1", nullptr, json::array({1}), clock)),
            R"({"emitted_at":"2025-03-01T08:15:02+00:00","hub_local_id":"hub-1","type":"hub.heartbeat"})");
}

}  // namespace
