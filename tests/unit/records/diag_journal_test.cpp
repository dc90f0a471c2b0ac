/*
 * Exercises the diagnostics journal on disk: a queue file with one JSON event per line, beside a
 * state file that holds the next number and the daily tallies. An enqueue picks a number from both
 * files, writes the state and then the queue, and the tests look at both files afterwards, also
 * after failed writes and under eight threads. The helpers read the files back through the
 * journal's own readers, while exact bytes are checked with read_file. A TestClock stands in where
 * the expected result depends on the time.
 */
#include "core/records/diag_journal.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/instant.hpp"
#include "core/base/record_codec.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::records;
namespace fs = std::filesystem;
namespace ts = corvane::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The members after seq, without braces, in the order the writer uses. That order matters:
// line_with_seq must equal a rewritten line byte for byte.
const std::string kRest =
    R"("occurred_at":"2026-12-15T00:08:07.123Z","level":"error","step":"print_local","message":"打印失败",)"
    R"("hub_version":"1.4.0","brand":"quillory","os":"linux")";

std::string line_with_seq(std::uint64_t seq) { return "{\"seq\":" + std::to_string(seq) + "," + kRest + "}"; }

// Removes nothing and only wraps the text, so a stored field shows whether it went through the
// redactor.
std::string pass_through_marker(std::string_view text) { return "<r>" + std::string(text) + "</r>"; }

std::vector<std::uint64_t> seqs_of(const std::vector<StoredDiagEvent>& events) {
  std::vector<std::uint64_t> seqs;
  for (const auto& event : events) seqs.push_back(event.seq);
  return seqs;
}

// ASSERT macros can only return from void functions, so this records a failure with EXPECT and
// hands back an empty queue instead of dereferencing an error.
std::vector<StoredDiagEvent> queue_in(const fs::path& folder) {
  auto queue = read_diag_queue(folder);
  EXPECT_TRUE(queue) << queue.error().text;
  return queue ? *queue : std::vector<StoredDiagEvent>{};
}

DiagStateFile state_in(const fs::path& folder) {
  auto state = read_diag_state(folder);
  EXPECT_TRUE(state) << state.error().text;
  return state ? *state : DiagStateFile{};
}

// Fixes the brand and the redactor, leaving folder, event and clock to vary.
Result<std::uint64_t> enqueue(const fs::path& folder, const DiagEvent& event, const Clock& clock = system_clock()) {
  return enqueue_diag_event(folder, event, "quillory", pass_through_marker, clock);
}

// Runs `body` in a child whose files may not grow past `limit` bytes (a full disk that stops root
// too); returns the child's exit code.
int in_child_with_file_limit(rlim_t limit, const std::function<int()>& body) {
  // The limit is set in a forked child because it would otherwise hold for the rest of the test
  // process; without privileges, a lowered hard limit cannot be raised again.
  const pid_t pid = ::fork();
  // Passing the limit raises SIGXFSZ, which ends a process by default. Once it is ignored, the
  // write fails with an error the journal can report. _exit leaves without running exit handlers
  // or flushing stdio buffers copied from the parent.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit rl{limit, limit};
    // 100 keeps a failed setup apart from the 0 and 1 that the bodies return.
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  // The pid test comes first because waitpid with -1 would wait for any child. A child ended by a
  // signal also gives -1, so it cannot pass for the expected 0.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

TEST(DiagQueueFile, EachLineReadAlone) {
  ts::TempDir dir;
  const std::string lines[] = {
      line_with_seq(1),
      R"({"seq":2,"error_code":null,"printer":null,)" + kRest + "}",
      // Another member order and a future member.
      R"({"os":"linux","brand":"quillory","future":{"x":[1]},"hub_version":"1.4.0","message":"m","step":"s",)"
      R"("level":"warning","occurred_at":"t","seq":3})",
      R"({"seq":1.0,)" + kRest + "}",
      R"({"seq":"1",)" + kRest + "}",
      R"({"seq":4,"seq":5,)" + kRest + "}",
      R"({"seq":6,"printer":["HP"],)" + kRest + "}",
      "{\"seq\":7,\"occurred_at\":\"t\",\"level\":\"error\",\"step\":\"s\",\"message\":\"bad \xff byte\","
      "\"hub_version\":\"v\",\"brand\":\"b\",\"os\":\"linux\"}",
      "{}",
      "not json",
      R"({"seq":8,)" + kRest + "}",
  };
  std::string text;
  // Leading blanks, CRLF endings and an empty line after each entry must not disturb the reader.
  for (const auto& line : lines) text += "  " + line + "\r\n\n";
  ts::write_file(dir / "diag-queue.jsonl", text);

  const auto events = queue_in(dir.path());
  // Six of the eleven lines are dropped without failing the read: seq as 1.0, seq as a string, the
  // repeated seq, the invalid UTF-8 byte, the empty object and the plain text. A bad line costs
  // only itself, so 8 is still found after them.
  ASSERT_THAT(seqs_of(events), ElementsAre(1, 2, 3, 6, 8));
  EXPECT_EQ(events[1].error_code, std::nullopt);
  EXPECT_EQ(events[1].printer, std::nullopt);
  EXPECT_EQ(events[2].level, "warning");
  // A printer given as an array with one element sets the name and leaves the other two members
  // absent.
  EXPECT_EQ(events[3].printer, (PrinterSnapshot{"HP", std::nullopt, std::nullopt}));

  // The file is written anew from the parsed events, so unknown members, nulls and the array form
  // of the printer do not survive. A plain line comes back unchanged.
  ASSERT_TRUE(write_diag_queue(dir.path(), events));
  const std::string rewritten = ts::read_file(dir / "diag-queue.jsonl");
  EXPECT_EQ(rewritten.substr(0, rewritten.find('\n') + 1), line_with_seq(1) + "\n");
  EXPECT_EQ(rewritten.find("null"), std::string::npos);
  EXPECT_EQ(rewritten.find("future"), std::string::npos);
  EXPECT_THAT(rewritten, HasSubstr(R"("printer":{"name":"HP"})"));
  // One newline per kept event, which means the blank lines are gone and the last line is
  // terminated too.
  EXPECT_EQ(std::count(rewritten.begin(), rewritten.end(), '\n'), 5);
  EXPECT_EQ(queue_in(dir.path()), events);
}

TEST(DiagQueueFile, ReaderTexts) {
  // Errors from text carry a position; column 2 is the closing brace, where the missing member is
  // noticed.
  EXPECT_EQ(codec::read_json<StoredDiagEvent>("{}").error().text, "missing field `seq` at line 1 column 2");
  // Four elements report length 5: index 4 is the optional error_code, so the first gap that
  // matters is message at index 5.
  EXPECT_THAT(codec::read_json<StoredDiagEvent>(R"([1,"t","l","s"])").error().text,
              StartsWith("invalid length 5, expected struct StoredDiagEvent with 14 elements"));
}

TEST(DiagJournal, FirstEventOfAnEmptyFolder) {
  ts::TempDir dir;
  // Neither folder level exists yet; the enqueue has to create both.
  const auto folder = dir / "home" / ".quillory-hub";
  TestClock clock(WallTime{std::chrono::milliseconds{1'797'293'287'123}});
  auto event = diag_event_warning("print_local", "PRINT_FAILED", "打印失败 token=abc");
  event.printer = PrinterSnapshot{"HP", "M404", std::nullopt};
  // The brand differs from the one the enqueue helper uses, so the line checked below proves that
  // this argument is what gets stored.
  auto seq = enqueue_diag_event(folder, event, "tavrin", pass_through_marker, clock);
  ASSERT_TRUE(seq) << seq.error().text;
  EXPECT_EQ(*seq, 1u);
  EXPECT_EQ(state_in(folder).next_seq, 2u);
  // The state is indented and has no final newline, while each queue line is compact and ends with
  // one.
  EXPECT_EQ(ts::read_file(folder / "diag-state.json"), "{\n  \"next_seq\": 2,\n  \"daily\": []\n}");
  // The time is formatted from the same clock instead of being spelled out. Only the message
  // carries the redactor's marks, and the printer's absent connection leaves no key.
  EXPECT_EQ(ts::read_file(folder / "diag-queue.jsonl"),
            R"({"seq":1,"occurred_at":")" + format_rfc3339(clock.wall_now(), TimeForm::kZMillis) +
                R"(","level":"warning","step":"print_local","error_code":"PRINT_FAILED",)"
                R"("message":"<r>打印失败 token=abc</r>","printer":{"name":"HP","model":"M404"},)"
                R"("hub_version":")" CORVANE_VERSION R"(","brand":"tavrin","os":"linux"})"
                "\n");
}

TEST(DiagJournal, NumberFollowsStateAndQueue) {
  struct Case {
    std::uint64_t state_next;
    std::uint64_t queued_up_to;
    std::uint64_t expected;
  };
  // The number is the larger of the state's next number and the last queued number plus one, and
  // at least 1. State 10 with a queue up to 20 gives 21; state 30 with the same queue gives 30.
  for (const Case& c : {Case{10, 20, 21}, Case{30, 20, 30}, Case{0, 0, 1}, Case{1, 0, 1}, Case{5, 0, 5}}) {
    ts::TempDir dir;
    // A state_next of 0 means that no state file is written at all, not a file that holds 0.
    if (c.state_next > 0) ASSERT_TRUE(write_diag_state(dir.path(), DiagStateFile{c.state_next, {}}));
    std::string text;
    for (std::uint64_t s = 1; s <= c.queued_up_to; ++s) text += line_with_seq(s) + "\n";
    ts::write_file(dir / "diag-queue.jsonl", text);
    auto seq = enqueue(dir.path(), diag_event_error("s", "E", "m"));
    ASSERT_TRUE(seq) << seq.error().text;
    EXPECT_EQ(*seq, c.expected) << c.state_next << "/" << c.queued_up_to;
    EXPECT_EQ(state_in(dir.path()).next_seq, c.expected + 1);
    EXPECT_EQ(queue_in(dir.path()).back().seq, c.expected);
  }
}

TEST(DiagJournal, LevelAndRedaction) {
  ts::TempDir dir;
  // Only the exact text "warning" survives; the four other spellings are stored as "error". It
  // stands last so that the checks below can split the events at index 4.
  for (const char* level : {"Warning", "warn", "info", "", "warning"}) {
    DiagEvent event = diag_event_error("token=abc", "token=abc", "token=abc");
    event.level = level;
    event.device_id = "token=abc";
    ASSERT_TRUE(enqueue(dir.path(), event));
  }
  const auto events = queue_in(dir.path());
  ASSERT_EQ(events.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(events[i].level, "error") << i;
  EXPECT_EQ(events[4].level, "warning");
  // Redaction touches the message alone. Step, code and device id are stored as the caller gave
  // them, so callers must not rely on it for those fields.
  EXPECT_EQ(events[0].message, "<r>token=abc</r>");
  EXPECT_EQ(events[0].step, "token=abc");
  EXPECT_EQ(events[0].error_code, "token=abc");
  EXPECT_EQ(events[0].device_id, "token=abc");

  // A default-constructed redactor makes the enqueue fail instead of storing the message
  // unredacted; the queue stays at five events.
  auto refused = enqueue_diag_event(dir.path(), diag_event_error("s", "E", "m"), "quillory", DiagRedactor{});
  EXPECT_FALSE(refused);
  EXPECT_EQ(queue_in(dir.path()).size(), 5u);
}

TEST(DiagJournal, CapDropsTheOldest) {
  ts::TempDir dir;
  std::string text;
  // The queue starts exactly at the cap and there is no state file, so the number comes from the
  // queue: 2000 + 1. The append makes 2001 events, and dropping seq 1 leaves 2 to 2001.
  for (std::uint64_t s = 1; s <= 2000; ++s) text += line_with_seq(s) + "\n";
  ts::write_file(dir / "diag-queue.jsonl", text);
  // The capture has to exist before the enqueue that logs the warning.
  auto log = ts::LogCapture::of_target("corvane_core::records::diag_journal");
  auto seq = enqueue(dir.path(), diag_event_error("s", "E", "m"));
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, 2001u);
  const auto events = queue_in(dir.path());
  ASSERT_EQ(events.size(), 2000u);
  EXPECT_EQ(events.front().seq, 2u);
  EXPECT_EQ(events.back().seq, 2001u);
  EXPECT_THAT(log.tagged(), ElementsAre("WARN 诊断队列超上限 2000 条，已丢弃最旧 1 条未发事件"));
}

// The state is written first: when that fails nothing is queued; when the queue write fails
// afterwards the number stays spent.
TEST(DiagJournal, WriteFailures) {
  ts::TempDir dir;
  // A large state (many tallies) and a small queue, then the other way round, under a 16 KiB limit.
  DiagStateFile big_state{3, {}};
  // An indented tally takes over 100 bytes, so 400 of them pass 40,000 bytes, far beyond the 16384
  // allowed, while the queue of one line stays well below.
  for (int i = 0; i < 400; ++i) big_state.daily.push_back({"2026-12-15", "printer-" + std::to_string(i), 1, 0});
  ASSERT_TRUE(write_diag_state(dir.path(), big_state));
  ts::write_file(dir / "diag-queue.jsonl", line_with_seq(1) + "\n");
  const std::string queue_before = ts::read_file(dir / "diag-queue.jsonl");

  // The child shares the folder on disk but not its memory with the parent, so the verdict travels
  // back as an exit code and the files are checked here afterwards.
  const int state_failed = in_child_with_file_limit(16384, [&] {
    auto seq = enqueue(dir.path(), diag_event_error("s", "E", "m"));
    return !seq && seq.error().text.starts_with("写诊断状态失败: ") ? 0 : 1;
  });
  EXPECT_EQ(state_failed, 0);
  // The failed write must leave the old state whole, not cut short at the limit.
  EXPECT_EQ(state_in(dir.path()), big_state);
  EXPECT_EQ(ts::read_file(dir / "diag-queue.jsonl"), queue_before);

  ASSERT_TRUE(write_diag_state(dir.path(), DiagStateFile{3, {}}));
  std::string text;
  // A line takes about 167 bytes, so 100 of them come to roughly 16,800, only just over the limit.
  // Shortening kRest by ten bytes would let the new queue fit, and the write would no longer fail.
  for (std::uint64_t s = 1; s <= 100; ++s) text += line_with_seq(s) + "\n";
  ts::write_file(dir / "diag-queue.jsonl", text);
  const int queue_failed = in_child_with_file_limit(16384, [&] {
    auto seq = enqueue(dir.path(), diag_event_error("s", "E", "m"));
    return !seq && seq.error().text.starts_with("写诊断队列失败: ") ? 0 : 1;
  });
  EXPECT_EQ(queue_failed, 0);
  EXPECT_EQ(state_in(dir.path()).next_seq, 102u);  // 101 was spent
  EXPECT_EQ(ts::read_file(dir / "diag-queue.jsonl"), text);
  // Without the limit the next event takes 102, so the queue has a gap at 101. Numbers may be
  // skipped but are not handed out twice.
  auto next = enqueue(dir.path(), diag_event_error("s", "E", "m"));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 102u);
}

// A file that exists but cannot be read fails the enqueue and is left alone.
TEST(DiagJournal, UnreadableFileIsNotReplaced) {
  for (const char* name : {"diag-queue.jsonl", "diag-state.json"}) {
    ts::TempDir dir;
    // A directory under the file's name makes reading fail even for root, which permission bits
    // would not. The file inside shows whether the directory was removed or replaced.
    fs::create_directory(dir / name);
    ts::write_file(dir / name / "inside", "keep");
    auto seq = enqueue(dir.path(), diag_event_error("s", "E", "m"));
    ASSERT_FALSE(seq) << name;
    EXPECT_THAT(seq.error().text, HasSubstr("Is a directory"));
    EXPECT_EQ(ts::read_file(dir / name / "inside"), "keep");
  }
  ts::TempDir dir;
  fs::create_directory(dir / "diag-state.json");
  EXPECT_FALSE(add_daily_diag_count(dir.path(), "p", 1, 0));
  // A regular file in the place of a parent folder makes it impossible to create the folders below
  // it.
  ts::write_file(dir / "file", "x");
  EXPECT_FALSE(write_diag_state(dir / "file" / "below", DiagStateFile{}).has_value());
  auto blocked = write_diag_queue(dir / "file" / "below", {});
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().text, StartsWith("创建诊断目录失败: "));
}

TEST(DiagTallies, AddUpPerDeviceAndDay) {
  ts::TempDir dir;
  // POSIX writes zones with the sign reversed: CST-8 is eight hours ahead of UTC.
  ts::ScopedEnv tz("TZ", "CST-8");
  // 23:59:59 local on 2026-12-14.
  TestClock clock(WallTime{std::chrono::seconds{1'797'263'999}});
  EXPECT_EQ(diag_date_key(clock), "2026-12-14");
  ASSERT_TRUE(add_daily_diag_count(dir.path(), "HP-1", 1, 0, clock));
  ASSERT_TRUE(add_daily_diag_count(dir.path(), "HP-1", 0, 1, clock));
  // Device keys are compared with their case, so hp-1 gets a row of its own.
  ASSERT_TRUE(add_daily_diag_count(dir.path(), "hp-1", 0, 1, clock));
  // This crosses local midnight while UTC is still at 16:00:00 on the 14th, which proves that the
  // tallies use the local date.
  clock.advance(std::chrono::seconds{1});
  EXPECT_EQ(diag_date_key(clock), "2026-12-15");
  ASSERT_TRUE(add_daily_diag_count(dir.path(), "HP-1", 1, 0, clock));
  EXPECT_EQ(state_in(dir.path()).daily,
            (std::vector<DiagDailyCounts>{
                {"2026-12-14", "HP-1", 1, 1}, {"2026-12-14", "hp-1", 0, 1}, {"2026-12-15", "HP-1", 1, 0}}));
  EXPECT_THAT(ts::read_file(dir / "diag-state.json"), HasSubstr("\"ok\": 0,"));
}

TEST(DiagTallies, StateFileForms) {
  ts::TempDir dir;
  ts::write_file(
      dir / "diag-state.json",
      R"({"next_seq":9,"daily":[["2026-12-14","HP",2,3],{"date":"2026-12-14","device_key":"X","ok":1,"failed":0}]})");
  EXPECT_EQ(state_in(dir.path()), (DiagStateFile{9, {{"2026-12-14", "HP", 2, 3}, {"2026-12-14", "X", 1, 0}}}));

  // One tally without "failed" discards the whole state, including next_seq 9. The read itself
  // still succeeds with a default state, unlike the read of a directory, which is an error.
  ts::write_file(dir / "diag-state.json", R"({"next_seq":9,"daily":[{"date":"2026-12-14","device_key":"X","ok":1}]})");
  EXPECT_EQ(state_in(dir.path()), DiagStateFile{});
  ts::write_file(dir / "diag-state.json", R"({"next_seq":9} x)");
  EXPECT_EQ(state_in(dir.path()), DiagStateFile{});
  // In array form the first element is next_seq, and the missing list of tallies is accepted.
  ts::write_file(dir / "diag-state.json", "[4]");
  EXPECT_EQ(state_in(dir.path()).next_seq, 4u);
}

TEST(DiagJournal, ConcurrentEnqueuesAndCounts) {
  // 1600 synced rewrites: on tmpfs, where a sync costs nothing, when the machine has one.
  std::error_code ec;
  ts::ScopedEnv tmp("TMPDIR", fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                                  ? "/dev/shm"
                                  : std::getenv("TMPDIR"));
  // Must come after the TMPDIR override to land on tmpfs. Being destroyed in reverse order, the
  // folder also goes before the variable is restored.
  ts::TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  std::vector<std::thread> threads;
  // Each thread appends to its own inner vector, and the outer one has its full size before the
  // threads start, so no lock is needed.
  std::vector<std::vector<std::uint64_t>> given(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto seq = enqueue(dir.path(), diag_event_error("s", "E", "m"));
        if (seq) given[t].push_back(*seq);
        (void)add_daily_diag_count(dir.path(), "shared", 1, 0);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> unique;
  for (const auto& seqs : given) unique.insert(seqs.begin(), seqs.end());
  // 8 threads times 100 rounds must give 800 different numbers; a failed enqueue or a number given
  // twice would lower the count. 800 also stays below the cap of 2000, so no event is dropped.
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kRounds));
  const auto events = queue_in(dir.path());
  EXPECT_EQ(events.size(), static_cast<std::size_t>(kThreads * kRounds));
  const auto queued = seqs_of(events);
  EXPECT_EQ(std::set<std::uint64_t>(queued.begin(), queued.end()), unique);
  std::uint64_t total = 0;
  // The sum runs over all rows because a run across midnight splits "shared" into two dates.
  // Tallies and numbers live in the same state file, so an enqueue that overwrote a concurrent
  // count would show up here.
  for (const auto& row : state_in(dir.path()).daily) total += row.ok;
  EXPECT_EQ(total, static_cast<std::uint64_t>(kThreads * kRounds));
}
