/*
 * Tests how an evidence clip is cut from a camera's ring, in three stages. The selection tests
 * feed hand-made segment lists to select_clip_segments and need no files. The scripted tests run
 * cut_evidence_clip against a fake ffmpeg to pin down its arguments, error texts and cleanup, and
 * the last ones join real video. The ClipCut fixtures share one ring, one clips folder and a fixed
 * clock. Times matter throughout: a segment's name gives its start, its last write tells whether
 * it is finished, and both are measured against that clock.
 */
#include "core/vision/ingest/vision_clip.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/env/ffmpeg_locate.hpp"
#include "core/vision/ingest/ring_writer.hpp"
#include "tests/fakes/fake_ffmpeg.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/lumetra/segment_support.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::TestClock;
using corvane::WallTime;
using corvane::lumetra::SegmentFile;
using corvane::lumetra::testing_support::at;
using corvane::lumetra::testing_support::segment_name;
using corvane::lumetra::testing_support::set_modified;
using corvane::lumetra::testing_support::write_segment;
using corvane::testing::FakeFfmpeg;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::vision::ClipOptions;
using corvane::vision::EvidenceClip;
using corvane::vision::RingSettings;
using ClipResult = std::expected<EvidenceClip, std::string>;
using std::chrono::seconds;

// Describes a segment without creating it. The default size is well above what counts as small, so
// a test meets the size rule just when it passes a size.
SegmentFile seg(const std::string& start, const std::string& modified, std::uint64_t size = 100'000) {
  const std::string name = segment_name(at(start));
  return SegmentFile{name, "/ring/" + name, size, at(start), at(modified)};
}

// Skips the 13 characters of "seg-", the eight-digit date and the T, leaving the time of day for
// short comparisons.
std::vector<std::string> names(const std::vector<SegmentFile>& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments) out.push_back(s.name.substr(13, 6));  // HHMMSS
  return out;
}

// The segments must come in ascending order of start, because a segment's end is taken from the
// one after it.
std::vector<std::string> select(const std::vector<SegmentFile>& sorted, const std::string& from, const std::string& to,
                                const std::string& now, std::uint32_t segment_seconds = 60) {
  return names(corvane::vision::select_clip_segments(sorted, at(from), at(to), segment_seconds, at(now)));
}

using Names = std::vector<std::string>;

TEST(ClipSelection, TheNewestSegmentIsHeldBackWhileItMayStillGrow) {
  const std::vector<SegmentFile> ring = {seg("10:00:00", "10:01:00"), seg("10:01:00", "10:02:00")};
  // Last write at most one segment length ago: held back, also at exactly 60 s.
  EXPECT_EQ(select(ring, "10:00:00", "10:02:00", "10:02:30"), Names{"100000"});
  // The last write was at 10:02:00, exactly 60 s before now, and the limit still counts as
  // growing.
  EXPECT_EQ(select(ring, "10:00:00", "10:02:00", "10:03:00"), Names{"100000"});
  // The window lies inside the held-back segment, so nothing is left; the finished one ended at
  // 10:01:00.
  EXPECT_EQ(select(ring, "10:01:10", "10:01:20", "10:03:00"), Names{});
  // A nanosecond later it is finished.
  EXPECT_EQ(select(ring, "10:00:00", "10:02:00", "10:03:00.000000001"), (Names{"100000", "100100"}));
  // The only segment, still being written, leaves nothing.
  EXPECT_EQ(select({seg("10:00:00", "10:00:50")}, "10:00:00", "10:01:00", "10:01:00"), Names{});
}

TEST(ClipSelection, SmallSegmentsCountOnlyWhileRecent) {
  // 100 bytes written an hour ago: ignored although inside the window.
  const std::vector<SegmentFile> old_small = {seg("10:00:00", "10:01:00"), seg("10:01:00", "10:02:00", 100),
                                              seg("10:02:00", "10:03:00")};
  // The small segment is dropped before ends are worked out, so the first one now runs until
  // 10:02:00, the start of the next that counts, and therefore overlaps the window.
  EXPECT_EQ(select(old_small, "10:01:10", "10:01:50", "11:03:00"), (Names{"100000"}));
  // Written a second ago it counts...
  std::vector<SegmentFile> recent_small = {seg("10:00:00", "10:01:00"), seg("10:01:00", "10:02:59", 100),
                                           seg("10:02:00", "10:02:30")};
  // The last segment is the newest and is held back, which leaves the small one free to be chosen.
  EXPECT_EQ(select(recent_small, "10:01:10", "10:01:50", "10:03:00"), Names{"100100"});
  // ...but as the newest it is held back.
  recent_small.pop_back();
  // With the last one gone, the small segment is the newest and was written a second ago. The
  // first ends at 10:01:00, before the window opens.
  EXPECT_EQ(select(recent_small, "10:01:10", "10:01:50", "10:03:00"), Names{});
}

// A segment is taken when it starts before the window ends and ends after the window starts.
// Touching at a boundary is not enough, while one nanosecond of overlap is.
TEST(ClipSelection, OverlapIsStrictAtBothEnds) {
  const std::vector<SegmentFile> ring = {seg("10:00:00", "10:01:00"), seg("10:01:00", "10:02:00"),
                                         seg("10:02:00", "10:03:00")};
  // An hour after the last write, so the newest segment is finished and the cases test the overlap
  // alone.
  const std::string now = "11:00:00";
  const struct {
    const char* from;
    const char* to;
    Names selected;
  } cases[] = {
      {"09:59:00", "10:01:00", {"100000"}},  // ends at the second one's start
      {"10:01:00", "10:01:30", {"100100"}},  // starts at the first one's end
      {"10:03:00", "10:04:00", {}},          // starts at the last one's end
      {"10:00:59.999999999", "10:01:00.000000001", {"100000", "100100"}},
      {"10:02:59.999999999", "10:05:00", {"100200"}},
  };
  for (const auto& c : cases) EXPECT_EQ(select(ring, c.from, c.to, now), c.selected) << c.from << " " << c.to;
}

TEST(ClipSelection, AShortLastSegmentEndsAtItsLastWrite) {
  // Written 20 s after its start with segment_seconds 60: it ends at +20 s.
  const std::vector<SegmentFile> ring = {seg("10:00:00", "10:01:00"), seg("10:01:00", "10:01:20")};
  // The window starts exactly at that end and misses it; a nanosecond earlier, on the next line,
  // it catches it.
  EXPECT_EQ(select(ring, "10:01:20", "10:02:00", "11:00:00"), Names{});
  EXPECT_EQ(select(ring, "10:01:19.999999999", "10:02:00", "11:00:00"), Names{"100100"});
  // A last write at or past the full length leaves the full length.
  const std::vector<SegmentFile> full = {seg("10:00:00", "10:01:00"), seg("10:01:00", "10:05:00")};
  // The late write at 10:05:00 does not stretch the segment: it ends at 10:01:00 + 60 s =
  // 10:02:00, so 10:01:59 is inside and 10:02:00 is not.
  EXPECT_EQ(select(full, "10:01:59", "10:03:00", "11:00:00"), Names{"100100"});
  EXPECT_EQ(select(full, "10:02:00", "10:03:00", "11:00:00"), Names{});
}

// Compares the whole content, so a forgotten work folder or partial file fails too. The found
// names are sorted because a directory is listed in no fixed order; expected must be sorted
// already. A missing folder throws, so an empty list means that the folder exists and is empty.
bool folder_has_only(const fs::path& folder, const std::vector<std::string>& expected) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
  std::sort(found.begin(), found.end());
  return found == expected;
}

// A camera ring in a private folder, with segments named in UTC and the clock set after them.
class ClipCut : public ::testing::Test {
 protected:
  // Declared first so the time zone is set before any later member turns a time into a name. The
  // paths below also build on one another, so the declaration order has to stay.
  ScopedEnv tz_{"TZ", "UTC"};
  TempDir dir_;
  fs::path ring_root_ = dir_ / "vision-ring";
  fs::path ring_ = corvane::vision::camera_ring_dir(ring_root_, "cam-1");
  fs::path clips_ = dir_ / "vision-detect" / "clips";
  fs::path clip_ = clips_ / "ev-1.mp4";
  // Holds its own copy of the root: a test that changes ring_root_ must write it here too. The 2
  // is the segment length in seconds, matching the segments the fixtures create.
  corvane::runtime::RwValue<RingSettings> settings_{RingSettings{ring_root_, 600, 2}};
  // Minutes after the last write of the ring, far beyond the 2 s segment length, so the newest
  // segment is not held back.
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(at("10:10:00"));
  // A member rather than a parameter of cut, so the duration test can change it from case to case.
  std::chrono::milliseconds ffprobe_limit_ = seconds(10);

  // Runs the coroutine to its end and returns its result, so tests read as plain calls. The clip
  // path is the same each time; a later cut in one test meets whatever an earlier one left there.
  ClipResult cut(WallTime from, WallTime to, std::chrono::milliseconds ffmpeg_limit = seconds(60)) {
    ClipOptions options;
    options.clock = clock_;
    options.ffmpeg_limit = ffmpeg_limit;
    options.ffprobe_limit = ffprobe_limit_;
    return corvane::testing::run_coro(
        corvane::vision::cut_evidence_clip(settings_, "cam-1", clip_, from, to, std::move(options)));
  }
};

// The fake ffmpeg of QUILLORY_FFMPEG, over three 5000-byte segments of 2 s.
class ClipCutScripted : public ClipCut {
 protected:
  // The segments cover 10:00:00 to 10:00:06 without a gap, each last written at its full length.
  void SetUp() override {
    for (const char* start : {"10:00:00", "10:00:02", "10:00:04"}) {
      write_segment(ring_, at(start), 5000, at(start) + seconds(2));
    }
  }

  // The folder holds no ffprobe unless a test puts one there, and without it the clip's duration
  // comes from the window.
  FakeFfmpeg ffmpeg_{dir_ / "bin" / "ffmpeg"};
  ScopedEnv override_{corvane::env::kFfmpegOverrideVariable, ffmpeg_.path().c_str()};
};

TEST_F(ClipCutScripted, TheClipIsCutFromAListInAPrivateFolderThatGoesAway) {
  // Stands in for ffmpeg: keeps the list and the modes of the list and its folder, then writes a clip.
  const fs::path peek = dir_ / "bin" / "peek";
  // In the shell the arguments count from 1, so ${12} is the list and ${15} the clip, the same as
  // args[11] and args[14] below. Copying matters because the list is gone once the cut returns.
  // The 4097 bytes are one more than the largest size that is refused.
  corvane::testing::write_file(
      peek,
      "#!/bin/sh\n"
      "printf '%s\\n' \"$@\" > \"$0.args\"\n"
      "cp \"${12}\" \"$0.list\"; stat -c %a \"${12}\" \"$(dirname \"${12}\")\" > \"$0.modes\"\n"
      "head -c 4097 /dev/zero > \"${15}\"\n");
  fs::permissions(peek, fs::perms::owner_all);
  ffmpeg_.set_exec_on("concat", peek);

  // Starts inside the first segment and ends inside the third, so all three are needed. Its length
  // is 4.5 s.
  const ClipResult result = cut(at("10:00:01"), at("10:00:05.5"));
  ASSERT_TRUE(result) << result.error();
  // No ffprobe beside this ffmpeg: the duration is the window length.
  EXPECT_EQ(*result, (EvidenceClip{clip_, 4097, 4.5}));

  std::vector<std::string> args;
  std::istringstream lines(corvane::testing::read_file(peek.string() + ".args"));
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  // Must hold before args[11] is read.
  ASSERT_EQ(args.size(), 15u);
  const fs::path list = args[11];
  EXPECT_EQ(args,
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist", "file", "-f",
                                      "concat", "-safe", "0", "-i", list.string(), "-c", "copy", clip_.string()}));
  // The list lies two levels below the clips folder, in a work folder of its own whose dotted name
  // keeps it apart from clips.
  EXPECT_EQ(list.parent_path().parent_path(), clips_);
  EXPECT_TRUE(list.parent_path().filename().string().starts_with(".clip-work-")) << list;
  // The list is readable and writable by its owner alone, and its folder is open to the owner
  // alone.
  EXPECT_EQ(corvane::testing::read_file(peek.string() + ".modes"), "600\n700\n");
  // One quoted full path per line in order of time, since the concat demuxer plays the files in
  // the order listed.
  std::string expected_list;
  for (const char* start : {"10:00:00", "10:00:02", "10:00:04"}) {
    expected_list += "file '" + (ring_ / segment_name(at(start))).string() + "'\n";
  }
  EXPECT_EQ(corvane::testing::read_file(peek.string() + ".list"), expected_list);
  EXPECT_TRUE(folder_has_only(clips_, {"ev-1.mp4"}));
}

// A cut fails on a non-zero exit, whatever was written, and on a product of 4096 bytes or less
// even after a clean exit. In both cases the clip and the work folder are removed.
TEST_F(ClipCutScripted, FailuresOfFfmpegAndItsProductLeaveNothingBehind) {
  struct Case {
    const char* what;
    int exit_code;
    std::size_t bytes;
    std::string stderr_text;
    std::string expected;
  };
  const std::string long_line(200, 'x');
  // The error quotes the last line of stderr, at most 160 characters of it, with the user and
  // password of an address masked. The first case writes 5000 bytes, so it is the exit code that
  // fails it, not the size.
  const std::vector<Case> cases = {
      {"exit 1", 1, 5000, "first line\n… rtsp://u:p@h/x …\n", "固化失败（exit code: 1）：… rtsp://***@h/x …"},
      {"tail cut to 160", 3, 0, "a\n" + long_line + "\n", "固化失败（exit code: 3）：" + long_line.substr(0, 160)},
      {"silent failure", 2, 0, "", "固化失败（exit code: 2）："},
      {"exactly 4096 bytes", 0, 4096, "", "固化出的文件太小，不像有效录像，已丢弃——请换一段时间重试"},
      {"empty clip", 0, 0, "", "固化出的文件太小，不像有效录像，已丢弃——请换一段时间重试"},
  };
  for (const Case& c : cases) {
    ffmpeg_.set_exit_code(c.exit_code);
    ffmpeg_.set_product_bytes(c.bytes);
    ffmpeg_.set_output("", c.stderr_text);
    const ClipResult result = cut(at("10:00:00"), at("10:00:06"));
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
    // The folder itself stays, emptied of the clip and the work folder.
    EXPECT_TRUE(folder_has_only(clips_, {})) << c.what;
  }
  // One run for each case: a failed cut is not tried again.
  EXPECT_EQ(ffmpeg_.runs(), static_cast<int>(cases.size()));
}

TEST_F(ClipCutScripted, AHangingFfmpegIsKilledWithItsGroupAtTheLimit) {
  ffmpeg_.set_hanging_on("concat");
  // Two seconds instead of the usual sixty keep the test short, and the same number appears in the
  // error text.
  const ClipResult result = cut(at("10:00:00"), at("10:00:06"), seconds(2));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("固化失败（killed after 2 s）：")) << result.error();
  // The script notes both pids once its grandchild runs; on a slow machine the limit may come first.
  // The group's kill is sent by then; a killed process may still take a moment to end.
  for (const auto& pid : {ffmpeg_.pid(), ffmpeg_.grandchild_pid()}) {
    // Either pid may be missing when the limit struck early, and then there is nothing to check.
    if (pid) EXPECT_TRUE(corvane::testing::eventually([&] { return corvane::testing::process_ended(*pid); })) << *pid;
  }
  EXPECT_TRUE(folder_has_only(clips_, {}));
}

// ffprobe's answer is used when it exits with 0 in time and its whole output is one number, spaces
// around it allowed. Otherwise the cut still succeeds and reports the window's 4.5 s.
TEST_F(ClipCutScripted, TheDurationIsFfprobesAnswerElseTheWindowLength) {
  ffmpeg_.set_product_bytes(5000);
  const fs::path ffprobe = dir_ / "bin" / "ffprobe";
  // The last two print a valid 3.0 first, which shows that a number is ignored when the run then
  // fails or hangs.
  const struct {
    const char* what;
    const char* script;  // after the line that notes the arguments
    double duration;
  } cases[] = {
      {"answer", "printf '  12.5\\n'", 12.5},
      {"not a number", "echo N/A", 4.5},
      {"number and more", "echo '7.0 s'", 4.5},
      {"failed", "echo 3.0; exit 1", 4.5},
      {"hangs", "echo 3.0; exec tail -f /dev/null", 4.5},
  };
  for (const auto& c : cases) {
    // The script is rewritten for each case and notes its arguments beside itself. In the hanging
    // case exec replaces the shell, so there is one process to end.
    corvane::testing::write_file(ffprobe, std::string("#!/bin/sh\necho \"$@\" > \"$0.args\"\n") + c.script + "\n");
    fs::permissions(ffprobe, fs::perms::owner_all);
    // The limit is short only where it is to end the run; an answer may take long on a loaded machine.
    ffprobe_limit_ = std::string(c.what) == "hangs" ? seconds(2) : seconds(60);
    const ClipResult result = cut(at("10:00:01"), at("10:00:05.5"));
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    EXPECT_DOUBLE_EQ(result->duration_seconds, c.duration) << c.what;
    // The finished clip is what gets measured, at its final path.
    EXPECT_EQ(corvane::testing::read_file(ffprobe.string() + ".args"),
              "-v error -show_entries format=duration -of default=noprint_wrappers=1:nokey=1 " + clip_.string() + "\n")
        << c.what;
  }
}

TEST_F(ClipCutScripted, RefusalsBeforeFfmpegRuns) {
  // An empty or reversed window fails before the ring is listed, with segments right there.
  for (const auto& [from, to] : {std::pair{"10:00:02", "10:00:02"}, std::pair{"10:00:03", "10:00:01"}}) {
    // Equal times are refused like reversed ones: the end must be later than the start.
    EXPECT_EQ(cut(at(from), at(to)).error(), "固化时间段不对：结束时间必须晚于开始时间") << from;
  }
  EXPECT_EQ(cut(at("10:05:00"), at("10:06:00")).error(),
            "这段时间在片段环里没有已收尾的录像（可能还没录到、或已经超出环保留窗口被清掉）");
  // ffmpeg has not even been asked for its version yet, so the window and the ring are judged
  // first.
  EXPECT_EQ(ffmpeg_.version_checks(), 0);

  // Now the window and the segments are good, and the version check is what stops the cut before a
  // run.
  ffmpeg_.set_version_passes(false);
  EXPECT_EQ(cut(at("10:00:00"), at("10:00:06")).error(),
            "录像组件异常（ffmpeg 不可用），无法固化片段；已自动记录，请稍后重试或联系支持");
  EXPECT_EQ(ffmpeg_.runs(), 0);

  // A file where the clips folder should be.
  ffmpeg_.set_version_passes(true);
  // The parent must exist for the file to be written. With a plain file at that path the folder
  // cannot be created.
  fs::create_directories(clips_.parent_path());
  corvane::testing::write_file(clips_, "");
  const ClipResult blocked = cut(at("10:00:00"), at("10:00:06"));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("固化目录创建失败：")) << blocked.error();
  EXPECT_EQ(ffmpeg_.runs(), 0);
  EXPECT_FALSE(fs::exists(clip_));
}

// Real segments: Debian's ffmpeg made them from testsrc2 in 2 s pieces.
class ClipCutReal : public ClipCut {
 protected:
  // Makes 8 s of video in four pieces and gives them the names and times of a ring. It takes the
  // folder as a parameter because one test moves the ring root.
  void make_ring(const fs::path& ring) {
    const fs::path made = dir_ / "made";
    fs::create_directories(made);
    // Ten pictures a second with a key frame every ten let the muxer cut exactly at 2 s, and each
    // piece starts again at time zero.
    corvane::testing::make_media({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10", "-t", "8", "-c:v", "libx264",
                                  "-preset", "ultrafast", "-g", "10", "-f", "segment", "-segment_time", "2",
                                  "-reset_timestamps", "1", (made / "part%02d.mp4").string()});
    fs::create_directories(ring);
    const char* starts[] = {"10:00:00", "10:00:02", "10:00:04", "10:00:06"};
    for (int i = 0; i < 4; ++i) {
      const fs::path target = ring / segment_name(at(starts[i]));
      fs::rename(made / fmt::format("part{:02d}.mp4", i), target);
      // A rename keeps the real time of writing, which has nothing to do with the test clock. The
      // selection reads it as the last write, so it is set to the end of the segment.
      set_modified(target, at(starts[i]) + seconds(2));
    }
  }
};

TEST_F(ClipCutReal, AWindowOverThreeSegmentsJoinsThemWithoutReencoding) {
  // The ring root sits under a folder whose name holds a single quote.
  ring_root_ = dir_ / "O'Neil" / "vision-ring";
  // The settings were built with the old root before the test began, so the cut would look there
  // without this.
  settings_.write_blocking()->ring_root = ring_root_;
  make_ring(corvane::vision::camera_ring_dir(ring_root_, "cam-1"));
  ScopedEnv ffmpeg(corvane::env::kFfmpegOverrideVariable, "/usr/bin/ffmpeg");

  // Touches the segments of 10:00:00, 10:00:02 and 10:00:04 but not that of 10:00:06. Segments are
  // joined whole, so a 4 s window gives a clip of about 6 s.
  const ClipResult result = cut(at("10:00:01"), at("10:00:05"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->path, clip_);
  EXPECT_GT(result->size_bytes, 4096u);
  EXPECT_EQ(result->size_bytes, fs::file_size(clip_));
  // ffprobe measured the three joined segments, not the window.
  EXPECT_NEAR(result->duration_seconds, 6.0, 0.5);
  const auto streams = corvane::testing::probe_streams(clip_);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].codec, "h264");
  EXPECT_TRUE(folder_has_only(clips_, {"ev-1.mp4"}));
}

TEST_F(ClipCutReal, WithoutAnFfprobeBesideFfmpegTheWindowLengthIsTheDuration) {
  make_ring(ring_);
  // A copy in a folder of its own, because the installed ffmpeg may have an ffprobe next to it.
  const fs::path copy = dir_ / "bin" / "ffmpeg";
  fs::create_directories(copy.parent_path());
  fs::copy_file("/usr/bin/ffmpeg", copy);
  ScopedEnv ffmpeg(corvane::env::kFfmpegOverrideVariable, copy.c_str());

  const ClipResult result = cut(at("10:00:01"), at("10:00:04.25"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_GT(result->size_bytes, 4096u);
  // From 10:00:01 to 10:00:04.25 is 3.25 s, the reported value, although the file itself runs for
  // about 6 s as measured below.
  EXPECT_DOUBLE_EQ(result->duration_seconds, 3.25);
  EXPECT_NEAR(std::stod(corvane::testing::ffprobe({"-show_entries", "format=duration", "-of", "csv=p=0"}, clip_)), 6.0,
              0.5);
  EXPECT_TRUE(folder_has_only(clips_, {"ev-1.mp4"}));
}

}  // namespace
