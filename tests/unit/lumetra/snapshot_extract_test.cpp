// The preview picture taken with Debian's ffmpeg from real lavfi segments (a truncated copy plays
// a segment whose writing was cut off) and with stub programs for the failures ffmpeg rarely shows.
#include "core/lumetra/recorder/snapshot_extract.hpp"

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "core/runtime/task_runtime.hpp"
#include "tests/fakes/fake_ffmpeg.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/lumetra/segment_support.hpp"

namespace corvane::lumetra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::at;
using testing_support::segment_name;
using testing_support::set_modified;

// Drives extract_snapshot over a temporary "cam" folder and checks both the Status it returns and
// what is left of snapshot.jpg and its .tmp file. The suite encodes one recording up front; tests
// copy it, whole or truncated, into segments named by their start time, and the extraction picks
// among them. The test clock stands at 12:00:00 unless a test moves it. Tests that need a picture
// or a decoding error use the installed ffmpeg, the others a fake or a shell stub in its place.
constexpr std::uint32_t kSegmentSeconds = 3;

class SnapshotExtract : public ::testing::Test {
 protected:
  // Googletest calls this once before the suite's first test, so the encoding is paid for once and
  // the tests only copy the result.
  static void SetUpTestSuite() {
    source_dir_ = new testing::TempDir;
    testing::make_media({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t", "3", "-c:v", "libx264", "-pix_fmt",
                         "yuv420p", (source_dir_->path() / "good.mp4").string()});
  }
  static void TearDownTestSuite() {
    delete source_dir_;
    source_dir_ = nullptr;
  }

  // A segment starting at `start` (written 3 s later): a whole recording, or its first 5000 bytes.
  fs::path put_segment(const std::string& start, bool readable) {
    const fs::path path = folder_ / segment_name(at(start));
    std::string bytes = testing::read_file(source_dir_->path() / "good.mp4");
    // ffmpeg's MP4 muxer by default writes the index after the media data, so keeping only the
    // first 5000 bytes loses it and the file cannot be opened.
    if (!readable) bytes.resize(5000);
    testing::write_file(path, bytes);
    // Must follow the write, which stamps the real current time; a segment starting at 11:00:00
    // then looks finished at 11:00:03.
    set_modified(path, at(start) + 3s);
    return path;
  }

  Status extract(const fs::path& ffmpeg, std::chrono::milliseconds limit = 60s) {
    return runtime_.block_on(extract_snapshot(ffmpeg, folder_, kSegmentSeconds, limit, clock_));
  }

  // A stub that writes `err` to standard error and exits with `code`.
  fs::path stub(const std::string& err, int code) {
    const fs::path path = dir_.path() / "stub-ffmpeg";
    // The text sits between single quotes in the script, so it must contain none itself; printf
    // '%s' passes percent signs and backslashes through unchanged.
    testing::write_file(path, "#!/bin/sh\nprintf '%s' '" + err + "' >&2\nexit " + std::to_string(code) + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  static inline testing::TempDir* source_dir_ = nullptr;
  testing::ScopedEnv tz_{"TZ", "UTC"};
  testing::TempDir dir_;
  // Initialisers run in declaration order: this one needs dir_, and the two paths below need
  // folder_, so the order has to stay.
  fs::path folder_ = [this] {
    fs::create_directories(dir_.path() / "cam");
    return dir_.path() / "cam";
  }();
  fs::path picture_ = folder_ / "snapshot.jpg";
  fs::path temp_ = folder_ / "snapshot.jpg.tmp";
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(at("12:00:00"));
  runtime::TaskRuntime runtime_;
};

// "-sseof" is an input option and has to stand before "-i". "-f image2" is spelled out because the
// .tmp ending tells ffmpeg nothing about the format, and "-y" lets it overwrite a leftover file.
TEST(SnapshotArgs, OneScaledFrameFromTheEnd) {
  EXPECT_EQ(
      snapshot_ffmpeg_args("/d/seg.mp4", "/d/snapshot.jpg.tmp"),
      (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-sseof", "-2", "-i", "/d/seg.mp4", "-frames:v",
                                "1", "-vf", "scale=480:-2", "-q:v", "5", "-f", "image2", "-y", "/d/snapshot.jpg.tmp"}));
}

TEST_F(SnapshotExtract, NoClosedSegment) {
  clock_->set_wall(at("11:00:33"));  // the only segment was written 30 s ago
  put_segment("11:00:00", true);
  // Called directly because this case needs 60 s segments, not the 3 s that extract() passes.
  const auto result = runtime_.block_on(extract_snapshot("/usr/bin/ffmpeg", folder_, 60, 60s, clock_));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "[SNAP_NO_CLOSED_SEGMENT] 暂无已收尾片段可抽帧");
}

TEST_F(SnapshotExtract, UnreadableNewestFallsBackToAnOlderSegment) {
  put_segment("11:00:00", true);
  put_segment("11:00:03", false);
  put_segment("11:00:06", true);  // the newest, still open
  ASSERT_TRUE(extract("/usr/bin/ffmpeg")) << "see the error text";
  const auto streams = testing::probe_streams(picture_);
  ASSERT_EQ(streams.size(), 1u);
  // The 320x240 source is scaled by 480 / 320 = 1.5, which gives a height of 360.
  EXPECT_EQ(streams[0].width, 480);
  EXPECT_EQ(streams[0].height, 360);
  EXPECT_FALSE(fs::exists(temp_));
}

// Attempts run from the newest closed segment backwards: 11:00:09, 11:00:06, 11:00:03. The
// readable 11:00:00 would have produced a picture, so the missing snapshot.jpg shows that the
// search stopped after three.
TEST_F(SnapshotExtract, ThreeUnreadableAttemptsReportTheThird) {
  put_segment("11:00:00", true);  // fourth closed: never tried
  const fs::path third = put_segment("11:00:03", false);
  put_segment("11:00:06", false);
  put_segment("11:00:09", false);
  put_segment("11:00:12", true);  // still open
  const auto result = extract("/usr/bin/ffmpeg");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text.starts_with("[SNAP_SEGMENT_UNREADABLE] 抽帧失败（exit code: "))
      << result.error().text;
  EXPECT_NE(result.error().text.find(third.filename().string()), std::string::npos) << result.error().text;
  EXPECT_FALSE(fs::exists(picture_));
  EXPECT_FALSE(fs::exists(temp_));
}

TEST_F(SnapshotExtract, MissingProgramIsASpawnFailure) {
  // With two segments the older one counts as closed, so the attempt gets as far as starting the
  // program.
  put_segment("11:00:00", true);
  put_segment("11:00:03", true);
  const auto result = extract(dir_.path() / "no-ffmpeg");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text.starts_with("[SNAP_SPAWN_FAILED] 抽帧进程启动失败：")) << result.error().text;
}

TEST_F(SnapshotExtract, SuccessWithoutAFileTriesTheNextSegment) {
  testing::FakeFfmpeg fake(dir_.path() / "ffmpeg");
  put_segment("11:00:00", true);
  put_segment("11:00:03", true);
  put_segment("11:00:06", true);
  const auto result = extract(fake.path());
  ASSERT_FALSE(result);
  // The program reported success, so the missing output shows only when the temporary file is to
  // be renamed.
  EXPECT_TRUE(result.error().text.starts_with("[SNAP_WRITE_FAILED] 快照落盘改名失败：")) << result.error().text;
  EXPECT_EQ(fake.runs(), 2);  // both closed segments
  EXPECT_FALSE(fs::exists(picture_));
}

TEST_F(SnapshotExtract, ErrorDetailIsTheLastLineMaskedAndCut) {
  put_segment("11:00:00", true);
  put_segment("11:00:03", true);
  // The last line is chosen after dropping the trailing CR LF, and the login part of the URL
  // becomes "***".
  const auto masked = extract(stub("first\nrtsp://admin:pw@10.0.0.9/live: refused\r\n", 1));
  ASSERT_FALSE(masked);
  EXPECT_EQ(masked.error().text,
            "[SNAP_SEGMENT_UNREADABLE] 抽帧失败（exit code: 1）：rtsp://***@10.0.0.9/live: refused");

  std::string long_line;
  // The character takes 3 bytes in UTF-8, so the cut at 160 characters keeps 480 of 600 bytes and
  // never splits one.
  for (int i = 0; i < 200; ++i) long_line += "坏";
  const auto cut = extract(stub(long_line, 3));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text, "[SNAP_SEGMENT_UNREADABLE] 抽帧失败（exit code: 3）：" + long_line.substr(0, 160 * 3));

  const auto silent = extract(stub("", 2));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text, "[SNAP_SEGMENT_UNREADABLE] 抽帧失败（exit code: 2）：");
}

TEST_F(SnapshotExtract, TimeLimitKillsTheChildAndRemovesItsFile) {
  testing::FakeFfmpeg fake(dir_.path() / "ffmpeg");
  fake.set_hanging(true);
  put_segment("11:00:00", true);
  put_segment("11:00:03", true);
  // Removal at the time limit thus covers whatever lies at the temporary path.
  testing::write_file(temp_, "partial");  // as a hanging ffmpeg might leave it
  const auto result = extract(fake.path(), 5s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "[SNAP_TIMEOUT] 抽帧超时");
  EXPECT_FALSE(fs::exists(temp_));
  const auto child = fake.pid();
  const auto grandchild = fake.grandchild_pid();
  ASSERT_TRUE(child && grandchild);
  EXPECT_TRUE(testing::process_ended(*child));
  // The grandchild was killed with the group; init reaps it, so wait for that.
  EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(*grandchild); }));
}

}  // namespace
}  // namespace corvane::lumetra
