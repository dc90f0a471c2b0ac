// Retrieval copies: real cuts and joins by Debian's ffmpeg over segment files made by the test,
// the exact command lines and failure paths with a scripted ffmpeg, and the refusals that write
// nothing.
#include "core/standalone/runner/retrieval_extract.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/hash.hpp"
#include "core/base/instant.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/runtime/timers.hpp"
#include "core/standalone/files/job_files.hpp"
#include "tests/fakes/fake_ffmpeg.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::standalone {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using testing::read_file;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;

WallTime extract_at(std::string_view text) { return parse_rfc3339(text).value(); }
const WallTime kBase = extract_at("2026-03-01T00:00:00Z");

// Segment file name of the recorder: the start in local time (TZ).
std::string extract_segment_name(WallTime start) {
  // The name holds whole seconds and the zone's local time. Under the fixture's Asia/Shanghai,
  // kBase at 00:00:00Z becomes seg-20260301T080000.mp4.
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(start));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[64];
  std::strftime(text, sizeof text, "seg-%Y%m%dT%H%M%S.mp4", &local);
  return text;
}

// Sets access and modification time alike from a nanosecond count, which must not be negative or
// the remainder would be no valid tv_nsec. The tests use the modification time as the moment a
// segment file ended. A failed ASSERT leaves only this helper, not the calling test.
void set_modified(const fs::path& path, WallTime when) {
  const auto ns = when.time_since_epoch().count();
  const struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Hashes the file with another implementation, so the expected digest does not come from the code
// under test. The cut at 64 characters drops the newline that print adds after the hex digits.
std::string python_sha256(const fs::path& file) {
  platform::Command command;
  command.program = testing::kPython;
  command.args = {"-c", "import hashlib,sys;print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())",
                  file.string()};
  auto ran = platform::run(command, 60s);
  EXPECT_TRUE(ran && ran->success());
  return ran ? ran->std_out.substr(0, 64) : "";
}

// Sorted because a directory iterator has no fixed order. A missing folder gives an empty list,
// just as an empty folder does.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

RetrievalRequestCommand request(std::string job, WallTime from, WallTime to) {
  return RetrievalRequestCommand{std::move(job), "S1", from, to, extract_at("2026-03-02T00:00:00Z"), "the-lan-token"};
}

// Runs extractions against one indexed segment, S1, that starts at kBase. Which footage exists is
// decided by the files a test puts into data_, through their names (start) and modification times
// (end).
class RetrievalExtract : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so tz_ has already set TZ when tzset reads it.
  // Without the call localtime_r might go on using the zone the process started with.
  RetrievalExtract() {
    ::tzset();
    index_.segments.push_back(LocalSegment{.hub_local_id = "S1", .started_at = kBase});
  }

  StandaloneCommandContext context() {
    // Built afresh for each extraction, so a test can change standalone_, segment_seconds_ or
    // ffmpeg_limit_ first and the next call picks it up.
    return StandaloneCommandContext{.standalone_folder = standalone_,
                                    .lumetra_data_folder = data_,
                                    .segment_seconds = segment_seconds_,
                                    .rest = new_standalone_rest_context({}),
                                    .organization_id = std::nullopt,
                                    .index = index_,
                                    .hub_id = "hub-1",
                                    .ffmpeg_limit = ffmpeg_limit_,
                                    .clock = &clock_};
  }
  Result<json> extract(const RetrievalRequestCommand& command) {
    StandaloneCommandContext ctx = context();
    return runtime_.block_on(extract_retrieval_copy(command, ctx));
  }
  fs::path retrieval() const { return standalone_ / "retrieval"; }

  // A real recording of `seconds` starting at `start`, 10 frames a second, a key frame each second.
  fs::path record(WallTime start, int seconds) {
    fs::create_directories(data_);
    const fs::path path = data_ / extract_segment_name(start);
    // Copying a stream without re-encoding can start cleanly only at a key frame, so one each
    // second gives every whole-second cut a place to begin.
    testing::make_media({"-f", "lavfi", "-i", fmt::format("testsrc2=size=160x120:rate=10:duration={}", seconds), "-c:v",
                         "libx264", "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", path.string()});
    set_modified(path, start + std::chrono::seconds(seconds));
    return path;
  }
  // An empty stand-in for the scripted ffmpeg, last written at `modified`.
  fs::path placeholder(WallTime start, WallTime modified) {
    fs::create_directories(data_);
    const fs::path path = data_ / extract_segment_name(start);
    write_file(path, "");
    set_modified(path, modified);
    return path;
  }

  // Segment names are local times; the zone is read again once TZ is back as it was.
  struct ZoneReset {
    ~ZoneReset() { ::tzset(); }
  } zone_reset_;
  // Must stay below zone_reset_: members are destroyed in reverse order, so TZ is put back first
  // and the tzset in ~ZoneReset then reads the restored value.
  ScopedEnv tz_{"TZ", "Asia/Shanghai"};
  TempDir dir_;
  fs::path standalone_ = dir_.path() / "standalone";
  fs::path data_ = dir_.path() / "segments";
  std::uint32_t segment_seconds_ = 5;
  std::chrono::milliseconds ffmpeg_limit_ = kRetrievalFfmpegLimit;
  TestClock clock_{extract_at("2026-03-01T00:10:00Z")};
  LocalIndex index_;
  // Declared last and so destroyed first among these members, while the clock and index its tasks
  // may use still exist.
  runtime::TaskRuntime runtime_{2};
};

TEST_F(RetrievalExtract, RangeInsideOneFileBecomesTheCopyByRename) {
  record(kBase, 5);
  record(kBase + 5s, 5);
  // Seconds 1 to 3 lie wholly in the first file; the second starts at 5 s and adds nothing. With a
  // single piece there is nothing to join, and the piece itself becomes the copy.
  Result<json> outcome = extract(request("job-1", kBase + 1s, kBase + 3s));
  ASSERT_TRUE(outcome) << outcome.error().text;

  const fs::path copy = retrieval() / "job-1.mp4";
  EXPECT_THAT(names_in(retrieval()), ElementsAre("job-1.mp4"));
  EXPECT_EQ(*outcome, (json{{"copy_file", "job-1.mp4"}, {"copy_sha256", python_sha256(copy)}}));
  // Comparing JSON objects says nothing about the text's key order. Offset 2, right after the
  // opening brace and quote, shows that copy_file is written first.
  EXPECT_EQ(outcome->dump().find("copy_file"), 2u);
  EXPECT_FALSE(testing::probe_streams(copy).empty());

  const std::vector<RetrievalCopy> copies = load_retrieval_copies(standalone_);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0], (RetrievalCopy{.job_id = "job-1",
                                      .segment_local_id = "S1",
                                      .file_name = "job-1.mp4",
                                      .sha256 = python_sha256(copy),
                                      .request_token_hash = sha256_hex("the-lan-token"),
                                      .expires_at = extract_at("2026-03-02T00:00:00Z"),
                                      .created_at = extract_at("2026-03-01T00:10:00Z"),
                                      .attempts = 0,
                                      .next_retry_at = std::nullopt}));
  // Only the token's SHA-256 may reach the disk, never the token itself.
  EXPECT_EQ(read_file(standalone_ / "standalone-retrievals.json").find("the-lan-token"), std::string::npos);
}

TEST_F(RetrievalExtract, RangeOverThreeFilesIsJoinedAndASecondRequestReplacesTheCopy) {
  // The quote in the folder reaches ffmpeg's join list.
  standalone_ = dir_.path() / "O'Neil" / "standalone";
  record(kBase, 5);
  record(kBase + 5s, 5);
  record(kBase + 10s, 5);

  Result<json> joined = extract(request("J", kBase + 2s, kBase + 13s));
  ASSERT_TRUE(joined) << joined.error().text;
  const fs::path copy = retrieval() / "J.mp4";
  EXPECT_THAT(names_in(retrieval()), ElementsAre("J.mp4"));
  const std::vector<testing::ProbedStream> streams = testing::probe_streams(copy);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].codec, "h264");
  const double seconds = std::stod(testing::ffprobe({"-show_entries", "format=duration", "-of", "csv=p=0"}, copy));
  // The range 2 s to 13 s gives pieces of about 3, 5 and 3 s. Two of them reach 8 s at most, so
  // more than 9 s needs all three, with slack for inexact cuts.
  EXPECT_GT(seconds, 9.0);  // three pieces, not one
  const std::string first_digest = python_sha256(copy);
  EXPECT_EQ((*joined)["copy_sha256"], first_digest);

  // The same job asks for a range inside the second file alone. The new copy takes over the old
  // file name, and the list keeps one entry with the new digest instead of gaining a second.
  Result<json> again = extract(request("J", kBase + 6s, kBase + 8s));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_THAT(names_in(retrieval()), ElementsAre("J.mp4"));
  EXPECT_NE((*again)["copy_sha256"], first_digest);
  const std::vector<RetrievalCopy> copies = load_retrieval_copies(standalone_);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].sha256, python_sha256(copy));
}

TEST_F(RetrievalExtract, RefusalsWriteNothing) {
  // Footage for second 0 to 1 is present, so the refusals of job ids and of the unknown segment
  // cannot be blamed on a missing recording.
  placeholder(kBase, kBase + 5s);
  struct Case {
    RetrievalRequestCommand command;
    std::string error;
  };
  std::vector<Case> cases;
  const std::vector<std::string> jobs = {"",    ".",    "..",  "a/b",   "a\\b",
                                         "a:b", "x\ny", "a*b", "a?b",   "a\"b",
                                         "a<b", "a>b",  "a|b", "a\x7f", std::string(201, 'j')};
  for (const std::string& job : jobs) {
    cases.push_back({request(job, kBase, kBase + 1s), "调取任务编号不能用作文件名：" + job});
  }
  RetrievalRequestCommand unknown = request("J", kBase, kBase + 1s);
  unknown.segment_local_id = "S2";
  cases.push_back({unknown, "调取的片段在本机索引里找不到"});
  // The file covers 0 to 5 s. Even with the range widened by 10 s, this one begins at 6 s, past
  // the end of the file.
  cases.push_back(
      {request("J", kBase + 16s, kBase + 20s), "这个时间范围在本机找不到录像片段（可能已按本机磁盘策略清理）"});
  // The mirror case before the file: widened by 10 s the range ends at -1 s, still short of the
  // start at 0.
  cases.push_back(
      {request("J", kBase - 20s, kBase - 11s), "这个时间范围在本机找不到录像片段（可能已按本机磁盘策略清理）"});
  for (const Case& c : cases) {
    Result<json> outcome = extract(c.command);
    ASSERT_FALSE(outcome) << c.command.job_id;
    EXPECT_EQ(outcome.error().text, c.error);
  }
  // Even the folder is absent, so every refusal above comes before the first directory is created.
  EXPECT_FALSE(fs::exists(standalone_));

  // The longest id accepted is 200 characters, as 201 is refused above. Spaces, hyphens and dots
  // within a name are fine.
  EXPECT_TRUE(retrieval_job_id_usable(std::string(200, 'j')));
  EXPECT_TRUE(retrieval_job_id_usable("5f0c a-b_c.d"));
}

TEST_F(RetrievalExtract, ACopyListThatCannotBeStoredLeavesTheCopyUnregistered) {
  record(kBase, 5);
  // A directory holds the list's file name, and a file cannot be renamed over a directory. The
  // copy is finished before the list is stored, so it stays on disk without an entry.
  fs::create_directories(standalone_ / "standalone-retrievals.json");
  Result<json> outcome = extract(request("J", kBase + 1s, kBase + 2s));
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error().text, StartsWith("原子替换失败："));
  EXPECT_TRUE(fs::is_regular_file(retrieval() / "J.mp4"));
  EXPECT_TRUE(load_retrieval_copies(standalone_).empty());
}

// The scripted ffmpeg stands in through the hub's ffmpeg search.
class ScriptedRetrieval : public RetrievalExtract {
 protected:
  ScriptedRetrieval() {
    segment_seconds_ = 60;
    fake_.set_product_bytes(64);
    fake_.set_reads_stdin(true);
  }
  // A program that takes the place of ffmpeg for the runs holding `argument`.
  fs::path helper(const std::string& name, const std::string& body) {
    // The script needs the execute bit to be started, hence the permissions. Using a name again
    // overwrites the earlier script.
    const fs::path path = dir_.path() / "bin" / name;
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // Every start but the "-version" checks, each as its argument list.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : fake_.starts()) {
      if (line == "-version") continue;
      std::vector<std::string> words;
      // Words are split at whitespace, so the lists are right only while no argument contains a
      // space.
      std::istringstream in(line);
      for (std::string word; in >> word;) words.push_back(word);
      out.push_back(words);
    }
    return out;
  }

  testing::FakeFfmpeg fake_{dir_.path() / "bin" / "ffmpeg"};
  // Has to follow fake_, whose path it reads during initialisation.
  ScopedEnv ffmpeg_env_{"QUILLORY_FFMPEG", fake_.path().c_str()};
};

// The test process's standard input becomes a pipe that never ends, so a child that inherited it
// would wait for ever.
class EndlessStdin {
 public:
  EndlessStdin() {
    // Both pipe ends close on exec, but the dup2 below gives descriptor 0 without that flag, so a
    // child could inherit it. The write end stays open in this process, so a reader would never
    // see the end.
    EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
    // The lowest number allowed is 3, which keeps the saved descriptor clear of the three standard
    // streams.
    saved_ = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    ::dup2(pipe_[0], 0);
  }
  ~EndlessStdin() {
    ::dup2(saved_, 0);
    ::close(saved_);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

TEST_F(ScriptedRetrieval, CutArgumentsUseWholeSecondsAndNoInput) {
  const EndlessStdin endless;
  // Should a child wait on the endless input after all, this limit ends the run and the test fails
  // instead of hanging.
  ffmpeg_limit_ = 20s;
  const fs::path file = placeholder(kBase, kBase + 60s);
  placeholder(kBase + 60s, kBase + 120s);
  // The range from 12.7 s to 13.1 s comes out as -ss 12 and -t 1: the start is rounded down, and a
  // length of 0.4 s does not shrink to zero.
  Result<json> outcome = extract(request("J", kBase + 12700ms, kBase + 13100ms));
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(fake_.last_args(), (std::vector<std::string>{"-nostdin", "-y", "-ss", "12", "-i", file.string(), "-t", "1",
                                                         "-c", "copy", (retrieval() / "J.part0.mp4").string()}));
  EXPECT_EQ(fake_.runs(), 1);
  // The child reached the end of its input although the test's own never ends, so it was given a
  // separate, empty one.
  EXPECT_EQ(fake_.stdin_ends(), 1);
  EXPECT_EQ(fake_.last_stdin(), "");
  EXPECT_THAT(names_in(retrieval()), ElementsAre("J.mp4"));
  EXPECT_EQ(fs::file_size(retrieval() / "J.mp4"), 64u);
}

TEST_F(ScriptedRetrieval, FilesMetOnlyByTheWideningAreSkippedButKeepTheirNumber) {
  // Four files of 60 s; the range starts 4 s into the second and ends 3 s before the fourth, so
  // the first (ending 4 s before the range) and the fourth are met only by the 10 s widening.
  std::vector<fs::path> files;
  for (int i = 0; i < 4; ++i) files.push_back(placeholder(kBase + i * 60s, kBase + (i + 1) * 60s));
  const fs::path keep = dir_.path() / "kept-list.txt";
  // The script copies the argument after -i, the join list, to a place of its own, because the
  // extraction deletes the list afterwards. It then writes to the last argument, the output, so
  // that there is a copy to hash.
  fake_.set_exec_on("concat", helper("join", "for a in \"$@\"; do [ \"$prev\" = -i ] && cp \"$a\" '" + keep.string() +
                                                 "'; prev=\"$a\"; last=\"$a\"; done\necho joined > \"$last\"\n"));
  Result<json> outcome = extract(request("J", kBase + 64s, kBase + 177s));
  ASSERT_TRUE(outcome) << outcome.error().text;

  const std::vector<std::vector<std::string>> cuts = runs();
  ASSERT_EQ(cuts.size(), 3u);
  const fs::path piece1 = retrieval() / "J.part1.mp4";
  const fs::path piece2 = retrieval() / "J.part2.mp4";
  // The cut starts at 64 - 60 = 4 s and runs the remaining 56 s of the file. The piece is number 1
  // and not 0 because the skipped first file still counts.
  EXPECT_THAT(cuts[0], ElementsAre("-nostdin", "-y", "-ss", "4", "-i", files[1].string(), "-t", "56", "-c", "copy",
                                   piece1.string()));
  // The last piece stops where the range does: 177 - 120 = 57 s.
  EXPECT_THAT(cuts[1], ElementsAre("-nostdin", "-y", "-ss", "0", "-i", files[2].string(), "-t", "57", "-c", "copy",
                                   piece2.string()));
  const fs::path list = retrieval() / "J.concat.txt";
  EXPECT_EQ(fake_.last_args(),
            (std::vector<std::string>{"-nostdin", "-y", "-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy",
                                      (retrieval() / "J.mp4").string()}));
  EXPECT_EQ(read_file(keep), "file '" + piece1.string() + "'\nfile '" + piece2.string() + "'\n");
  EXPECT_THAT(names_in(retrieval()), ElementsAre("J.mp4"));
}

TEST_F(ScriptedRetrieval, JoinListQuotesPathsAndFailuresLeaveWhatTheTableSays) {
  standalone_ = dir_.path() / "O'Neil" / "standalone";
  std::vector<fs::path> files;
  for (int i = 0; i < 3; ++i) files.push_back(placeholder(kBase + i * 60s, kBase + (i + 1) * 60s));
  const fs::path keep = dir_.path() / "kept-list.txt";
  fake_.set_exec_on("concat", helper("join", "for a in \"$@\"; do [ \"$prev\" = -i ] && cp \"$a\" '" + keep.string() +
                                                 "'; prev=\"$a\"; done\nexit 0\n"));
  Result<json> outcome = extract(request("J", kBase + 30s, kBase + 150s));
  // The join wrote no copy, so hashing it fails; the join list was kept aside first.
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error().text, StartsWith("打开文件失败："));
  const std::string quoted = (retrieval() / "J.part").string();
  std::string expected;
  for (int n = 0; n < 3; ++n) {
    std::string path = quoted + std::to_string(n) + ".mp4";
    std::string escaped;
    // A quote cannot stand inside a quoted path in the list, so each one closes the string, adds
    // an escaped quote and opens it again: O'Neil becomes O'\''Neil.
    for (char c : path) escaped += c == '\'' ? std::string("'\\''") : std::string(1, c);
    expected += "file '" + escaped + "'\n";
  }
  EXPECT_EQ(read_file(keep), expected);
  EXPECT_NE(expected.find("O'\\''Neil"), std::string::npos);
  EXPECT_TRUE(names_in(retrieval()).empty());

  // A failed second cut: the first piece stays, nothing else is made.
  fake_.set_exec_on(files[1].string(), helper("fail", "exit 1\n"));
  outcome = extract(request("J", kBase + 30s, kBase + 150s));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "调取提取失败（ffmpeg 退出异常）");
  EXPECT_THAT(names_in(retrieval()), ElementsAre("J.part0.mp4"));

  // A failed join: list and pieces are gone.
  fake_.set_exec_on("concat", helper("fail", "exit 1\n"));
  // The run now gets as far as the join, so setting this rule has replaced the one that failed the
  // second cut. The piece left by that earlier failure is removed here with the others.
  outcome = extract(request("J", kBase + 30s, kBase + 150s));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "调取拼接失败（ffmpeg 退出异常）");
  EXPECT_TRUE(names_in(retrieval()).empty());
  EXPECT_TRUE(load_retrieval_copies(standalone_).empty());
}

TEST_F(ScriptedRetrieval, AHangingCutIsKilledWithItsGroupAtTheLimit) {
  placeholder(kBase, kBase + 60s);
  fake_.set_hanging_on("-ss");
  ffmpeg_limit_ = 5s;
  Result<json> outcome = extract(request("J", kBase + 1s, kBase + 2s));
  ASSERT_FALSE(outcome);
  // Running into the limit gives the same message as a non-zero exit, so the text does not tell a
  // caller which of the two happened.
  EXPECT_EQ(outcome.error().text, "调取提取失败（ffmpeg 退出异常）");
  ASSERT_TRUE(fake_.pid() && fake_.grandchild_pid());
  EXPECT_TRUE(testing::process_ended(*fake_.pid()));
  // The grandchild is not the hub's own child and may take a moment to disappear after the kill,
  // hence the polling.
  EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(*fake_.grandchild_pid()); }));
}

TEST_F(ScriptedRetrieval, ACancelledExtractionKillsItsFfmpeg) {
  placeholder(kBase, kBase + 60s);
  fake_.set_hanging_on("-ss");
  StandaloneCommandContext ctx = context();
  const RetrievalRequestCommand command = request("J", kBase + 1s, kBase + 2s);
  // The extraction loses the race to the hanging run's pid file (noted after its grandchild) and is
  // cancelled.
  auto started = [this]() -> boost::asio::awaitable<void> {
    while (!fake_.pid()) co_await runtime::pause_for(5ms);
  };
  using namespace boost::asio::experimental::awaitable_operators;
  // The operator cancels the slower side and waits for it to end before block_on returns, so the
  // kill has been carried out by the time the pids are examined.
  auto first = runtime_.block_on(extract_retrieval_copy(command, ctx) || started());
  EXPECT_EQ(first.index(), 1u);
  ASSERT_TRUE(fake_.pid() && fake_.grandchild_pid());
  EXPECT_TRUE(testing::process_ended(*fake_.pid()));
  EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(*fake_.grandchild_pid()); }));
}

}  // namespace
}  // namespace corvane::standalone
