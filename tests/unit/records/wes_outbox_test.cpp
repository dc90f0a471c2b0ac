/*
 * Checks the outbox of WES events, a file with one JSON event per line, and the state file beside
 * it that remembers the last sequence number per device. An enqueue checks the event code, reads
 * the outbox, takes the number after the higher of state and outbox, writes the state and only
 * then the outbox. With that order a failure in between costs a number but does not hand one out
 * twice. Acknowledging removes events by device and number, and the state keeps the count going
 * afterwards.
 */
#include "core/records/wes_outbox.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/record_codec.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace codec = corvane::codec;
namespace fs = std::filesystem;
using namespace corvane::wes;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;

namespace {

WesEventInput event(const std::string& device, const std::string& code = "failed") {
  return WesEventInput{device, std::nullopt, code, nlohmann::json::object(), "2026-01-02T03:04:05.678Z", "org"};
}

// Leaves out job_id and payload, which are optional when read, and the line end, which the callers
// add. The device name is not escaped.
std::string line(const std::string& device, std::uint64_t seq) {
  return R"({"device_id":")" + device + R"(","device_seq":)" + std::to_string(seq) +
         R"(,"event_code":"failed","occurred_at":"t","organization_id":"o"})";
}

TEST(WesLine, RoundTripsAndRefusals) {
  // A null job_id is left out when written, while a missing payload is written as null. The code
  // "Failed" passes here: reading does not check codes, enqueuing does.
  auto minimal = codec::read_json<StoredWesEvent>(
      R"({"device_id":"d","device_seq":1,"job_id":null,"event_code":"Failed","occurred_at":"t","organization_id":"o","x":1})");
  ASSERT_TRUE(minimal) << minimal.error().text;
  EXPECT_EQ(
      codec::write_json(*minimal),
      R"({"device_id":"d","device_seq":1,"event_code":"Failed","payload":null,"occurred_at":"t","organization_id":"o"})");
  // The number is the largest 64-bit unsigned value and must survive the round trip exactly.
  auto with_job = codec::read_json<StoredWesEvent>(R"(["d",18446744073709551615,"j","c",{"b":1,"a":2},"t","o"])");
  ASSERT_TRUE(with_job) << with_job.error().text;
  EXPECT_EQ(
      codec::write_json(*with_job),
      R"({"device_id":"d","device_seq":18446744073709551615,"job_id":"j","event_code":"c","payload":{"a":2,"b":1},"occurred_at":"t","organization_id":"o"})");

  // job_id and payload may be missing, so an array that ends before one of them is reported at the
  // next required field: two elements give length 3, where event_code is missing, and four give
  // length 5, where occurred_at is. A repeated member is refused, even before the missing ones are
  // noticed.
  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {R"(["d",1,null,"c",null,"t"])", "invalid length 6, expected struct StoredWesEvent with 7 elements"},
      {R"(["d",1])", "invalid length 3, expected struct StoredWesEvent with 7 elements"},
      {R"(["d",1,null,"c"])", "invalid length 5, expected struct StoredWesEvent with 7 elements"},
      {R"(["d"])", "invalid length 1, expected struct StoredWesEvent with 7 elements"},
      {R"({"device_id":"d","device_seq":-1,"event_code":"c","occurred_at":"t","organization_id":"o"})",
       "invalid value"},
      {R"({"device_id":"d","device_seq":1.5,"event_code":"c","occurred_at":"t","organization_id":"o"})",
       "invalid type"},
      {R"({"device_id":"d","device_seq":"1","event_code":"c","occurred_at":"t","organization_id":"o"})",
       "invalid type"},
      {R"({"device_id":"d","device_seq":1,"device_seq":2})", "duplicate field `device_seq`"},
      {R"({"device_seq":1})", "missing field `device_id`"},
  };
  for (const auto& c : refused) {
    auto read = codec::read_json<StoredWesEvent>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().text.starts_with(c.error)) << c.text << ": " << read.error().text;
  }
}

TEST(WesText, CrLfAndBrokenLines) {
  // Broken and empty lines are skipped without losing the events after them. The CRLF text also
  // ends without a line end, so the last event must not depend on one.
  const std::string lf = line("d", 1) + "\n{bad\n\n" + line("d", 2) + "\n";
  const std::string crlf = line("d", 1) + "\r\n{bad\r\n\r\n" + line("d", 2);
  for (const auto& text : {lf, crlf}) {
    const auto events = parse_wes_outbox(text);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].device_seq, 2u);
  }
}

class WesFolder : public ::testing::Test {
 protected:
  fs::path outbox() const { return dir_ / std::string(kWesOutboxFileName); }
  fs::path state() const { return dir_ / std::string(kWesOutboxStateFileName); }
  // Returns 0 on failure, which matches no expected number because numbering starts at 1.
  std::uint64_t enqueue(const std::string& device) {
    auto seq = enqueue_wes_event_for_tests(dir_.path(), event(device));
    EXPECT_TRUE(seq) << (seq ? "" : seq.error().text);
    return seq ? *seq : 0;
  }
  TempDir dir_;
};

TEST_F(WesFolder, SequenceNumbersNeverGoBack) {
  EXPECT_EQ(enqueue("d1"), 1u);
  // The state says 9 and the outbox reaches 7, so d2 goes on with 10 and 11. Once the state is set
  // back to 2, the 11 in the outbox decides and gives 12.
  write_file(outbox(), line("d2", 3) + "\n" + line("d2", 7) + "\n" + line("d1", 1) + "\n");
  write_file(state(), R"({"next_seq_by_device":{"d2":9}})");
  EXPECT_EQ(enqueue("d2"), 10u);
  EXPECT_EQ(enqueue("d2"), 11u);
  // The outbox ahead of the state wins too.
  write_file(state(), R"({"next_seq_by_device":{"d2":2}})");
  EXPECT_EQ(enqueue("d2"), 12u);
  // Device and number must both match: d1 with 99 removes nothing, so its event 1 stays. With all
  // d2 events gone, only the state still knows about 12, which is why the next number is 13.
  ASSERT_TRUE(ack_wes_events(dir_.path(), {{"d2", 3}, {"d2", 7}, {"d2", 10}, {"d2", 11}, {"d2", 12}, {"d1", 99}}));
  auto left = load_wes_outbox(dir_.path());
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].device_id, "d1");
  EXPECT_EQ(enqueue("d2"), 13u);
  // Despite its name, next_seq_by_device holds the last number given out, not the next one. d1 is
  // missing because the test overwrote the state and d1 was not enqueued again.
  EXPECT_EQ(read_file(state()), "{\n  \"next_seq_by_device\": {\n    \"d2\": 13\n  }\n}");
}

TEST_F(WesFolder, InvalidStateCountsAsEmpty) {
  write_file(state(), "{not json");
  EXPECT_EQ(enqueue("d"), 1u);
}

TEST_F(WesFolder, UnknownCodeWritesNothing) {
  auto seq = enqueue_wes_event_for_tests(dir_.path(), event("d", "Failed"));
  ASSERT_FALSE(seq);
  EXPECT_EQ(seq.error().text, "未知 WES 事件码: Failed");
  EXPECT_FALSE(fs::exists(outbox()));
  EXPECT_FALSE(fs::exists(state()));
  // Runs after the checks for missing files, since each accepted code creates them.
  for (const char* code : {"accepted", "arrived", "progress", "completed", "failed", "telemetry", "state_changed"}) {
    EXPECT_TRUE(enqueue_wes_event_for_tests(dir_.path(), event("d", code))) << code;
  }
}

TEST_F(WesFolder, CapDropsTheOldest) {
  std::string text;
  // The outbox is full with numbers 1 to the cap, so one more event pushes out number 1 and leaves
  // 2 at the front.
  for (std::uint64_t i = 1; i <= kWesOutboxCap; ++i) text += line("d", i) + "\n";
  write_file(outbox(), text);
  auto log = corvane::testing::LogCapture::of_target("corvane_core::records::wes_outbox");
  EXPECT_EQ(enqueue("d"), kWesOutboxCap + 1);
  log.stop();
  const auto logged = log.messages("WARN");
  EXPECT_EQ(logged, std::vector<std::string>{"WES outbox 超上限 2000 条，已丢弃最旧 1 条未发事件"});
  auto events = load_wes_outbox(dir_.path());
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), kWesOutboxCap);
  EXPECT_EQ(events->front().device_seq, 2u);
  EXPECT_EQ(events->back().device_seq, kWesOutboxCap + 1);
}

TEST_F(WesFolder, UnreadableOutboxFailsAndWritesNothing) {
  // A missing outbox counts as empty, but one that cannot be read must stop the enqueue before the
  // state is written; otherwise the numbers already in the outbox would be ignored.
  fs::create_directories(outbox());  // a folder in its place: unreadable, also for root
  auto seq = enqueue_wes_event_for_tests(dir_.path(), event("d"));
  ASSERT_FALSE(seq);
  EXPECT_TRUE(seq.error().text.starts_with("读取 WES outbox 失败: ")) << seq.error().text;
  EXPECT_FALSE(fs::exists(state()));
  EXPECT_FALSE(ack_wes_events(dir_.path(), {{"d", 1}}));
  EXPECT_TRUE(fs::is_directory(outbox()));
}

// The file size limit stands in for a full disk (root is bound by it too): the small state file
// is written, the large outbox is not.
TEST_F(WesFolder, FailedOutboxWriteKeepsTheNumberSpent) {
  std::string text;
  // Each line is over 90 bytes, so 200 of them exceed 18,000 bytes, far above the 4096 allowed
  // below.
  for (std::uint64_t i = 1; i <= 200; ++i) text += line("d", i) + "\n";
  write_file(outbox(), text);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The limit is set in a child process so that it does not bind the remaining tests. Ignoring
  // SIGXFSZ makes an oversized write return an error instead of ending the child. The exit codes
  // tell the cases apart: 10 the limit was not set, 11 the enqueue succeeded, 12 the error text
  // was another.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    auto seq = enqueue_wes_event_for_tests(dir_.path(), event("d"));
    if (seq) ::_exit(11);
    ::_exit(seq.error().text.starts_with("写 WES outbox 失败: ") ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(outbox()), text);
  EXPECT_EQ(enqueue("d"), 202u);  // 201 was spent by the failed enqueue
}

// A folder in the file's place lets the temporary file be written but not renamed over it; that
// failure is worded apart from a failed write.
TEST_F(WesFolder, AFailedRenameIsWordedApartFromAFailedWrite) {
  // The write is kept as a function because it may run only after the folder has been put in the
  // target's place.
  struct Case {
    fs::path target;
    std::function<corvane::Status()> write;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {state(), [&] { return write_wes_outbox_state(dir_.path(), WesOutboxState{}); },
       "落盘 WES outbox 状态失败: cannot rename "},
      {outbox(), [&] { return rewrite_wes_outbox(dir_.path(), {}); }, "落盘 WES outbox 失败: cannot rename "},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.target);
    write_file(c.target / "inside", "kept");
    const corvane::Status written = c.write();
    ASSERT_FALSE(written) << c.prefix;
    EXPECT_TRUE(written.error().text.starts_with(c.prefix)) << written.error().text;
    EXPECT_EQ(read_file(c.target / "inside"), "kept");
  }
}

TEST_F(WesFolder, MissingFolderIsCreated) {
  // Two levels are missing, so the enqueue has to create the parent as well.
  const fs::path nested = dir_ / "home" / ".quillory-hub";
  auto seq = enqueue_wes_event_for_tests(nested, event("d"));
  ASSERT_TRUE(seq) << seq.error().text;
  EXPECT_EQ(*seq, 1u);
  EXPECT_TRUE(fs::exists(nested / std::string(kWesOutboxFileName)));
}

}  // namespace
