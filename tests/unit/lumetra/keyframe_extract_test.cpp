// Finding a recorded moment in segment lists, and grabbing one frame there with Debian's ffmpeg
// (a real lavfi segment) and with the fake ffmpeg for the failures.
#include "core/lumetra/cloud_sync/keyframe_extract.hpp"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/jpeg.hpp"
#include "core/platform/private_temp_dir.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/runtime/timers.hpp"
#include "tests/fakes/fake_ffmpeg.hpp"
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

// Builds a list entry from two times of day, the name following from the start. The lookups work
// on such lists alone, so no file has to exist under the path.
SegmentFile segment(const std::string& start, const std::string& modified) {
  SegmentFile s;
  s.name = segment_name(at(start));
  s.path = "/rec/" + s.name;
  s.size = 1 << 20;
  s.start = at(start);
  s.modified = at(modified);
  return s;
}

// A segment covers its start but not its end. One that has a successor ends where the successor
// starts; the last one ends at its last write or one segment length after its start, whichever
// comes first.
TEST(KeyframeLookup, SegmentAndOffsetOfAMoment) {
  const std::vector<SegmentFile> list = {segment("10:00:00", "10:01:00"), segment("10:01:00", "10:02:00"),
                                         segment("10:02:00", "10:02:20")};
  struct Case {
    const char* name;
    std::string moment;
    int index;  // -1: nothing
    double offset;
  };
  // Fractions finer than a millisecond are cut, not rounded: 12.3456 s gives 12.345, where
  // rounding would give 12.346.
  const std::vector<Case> cases = {
      {"a segment's start", "10:00:00", 0, 0.0},
      {"inside, milliseconds kept", "10:00:12.3456", 0, 12.345},
      {"the end of a non-last segment is the next one", "10:01:00", 1, 0.0},
      {"before the first", "09:59:59.999", -1, 0},
      {"the last segment ends at its last write", "10:02:19.999", 2, 19.999},
      {"at the last write", "10:02:20", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = locate_segment_offset(list, at(c.moment), 60);
    if (c.index < 0) {
      EXPECT_FALSE(found);
    } else {
      ASSERT_TRUE(found);
      // The result points into the caller's list and is no copy, so the list must outlive it and
      // must not be changed while the result is in use.
      EXPECT_EQ(found->first, &list[c.index]);
      EXPECT_EQ(found->second, c.offset);
    }
  }
  // Without an earlier last write, the last segment ends one segment length after its start.
  const std::vector<SegmentFile> open = {segment("10:00:00", "10:05:00")};
  EXPECT_TRUE(locate_segment_offset(open, at("10:00:59.999"), 60));
  EXPECT_FALSE(locate_segment_offset(open, at("10:01:00"), 60));
  // With an empty list there is no last segment to look at, so the answer must be nothing.
  EXPECT_FALSE(locate_segment_offset({}, at("10:00:00"), 60));
}

// Adds the current time to the lookup, to tell a moment whose segment may still turn up (NotYet)
// from one that will not come (Gone). With 60 s segments the change falls at an age of 120 s: for
// 10:00:30 the verdict is NotYet at 10:02:29.999 and Gone at 10:02:30.
TEST(KeyframeLookup, SourceVerdicts) {
  using K = KeyframeSourceKind;
  const std::vector<SegmentFile> last_short = {segment("10:00:00", "10:00:20")};
  // The first segment was last written at 10:01:00 and the next starts at 10:03:20, so 140 s were
  // not recorded. A moment in that gap is Gone when it is only one second old, because later
  // footage already exists and waiting would bring nothing.
  const std::vector<SegmentFile> with_gap = {segment("10:00:00", "10:01:00"), segment("10:03:20", "10:04:20")};
  struct Case {
    const char* name;
    const std::vector<SegmentFile>* list;
    std::string moment;
    std::string now;
    KeyframeSource source;
  };
  const std::vector<SegmentFile> none;
  const std::vector<Case> cases = {
      {"found", &with_gap, "10:00:30", "10:10:00", {K::Found, 0, 30.0}},
      {"found in the second", &with_gap, "10:03:25", "10:10:00", {K::Found, 1, 5.0}},
      {"past the last write, young", &last_short, "10:00:30", "10:02:29.999", {K::NotYet}},
      {"past the last write, old", &last_short, "10:00:30", "10:02:30", {K::Gone}},
      {"inside a long gap", &with_gap, "10:02:10", "10:02:11", {K::Gone}},
      {"empty list, young", &none, "10:00:30", "10:01:00", {K::NotYet}},
      {"empty list, in the future", &none, "10:05:00", "10:01:00", {K::NotYet}},
      {"empty list, old", &none, "10:00:30", "10:02:31", {K::Gone}},
      {"before every segment", &with_gap, "09:59:00", "09:59:01", {K::Gone}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(locate_keyframe_source(*c.list, at(c.moment), 60, at(c.now)), c.source);
  }
  // A moment 130 s into a segment followed 200 s later: found at 130.000, but the source is gone.
  const auto found = locate_segment_offset(with_gap, at("10:02:10"), 60);
  ASSERT_TRUE(found);
  // The plain lookup lets the first segment reach to 10:03:20, so 10:02:10 lies 130 s into it,
  // although it was last written after 60 s. Code that wants a frame must therefore go by the
  // verdict, not by this offset.
  EXPECT_EQ(found->second, 130.0);
}

// Here the value is rounded to three decimals, unlike the lookup, which cuts: 1.23456 becomes
// 1.235. The decimals are written even when they are zero, and the text goes to ffmpeg as the -ss
// value.
TEST(KeyframeLookup, OffsetText) {
  EXPECT_EQ(keyframe_offset_text(1.23456), "1.235");
  EXPECT_EQ(keyframe_offset_text(0), "0.000");
  EXPECT_EQ(keyframe_offset_text(12.5), "12.500");
}

// The real clip is encoded once for the whole suite and only read by the tests; whatever a test
// damages or replaces goes into its own dir_.
class KeyframeGrab : public ::testing::Test {
 protected:
  // 3 s at 10 frames a second give 30 frames, so offsets from 0 up to just under 3 s have a
  // picture and 30 s has none.
  static void SetUpTestSuite() {
    source_dir_ = new testing::TempDir;
    testing::make_media({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10", "-t", "3", "-c:v", "libx264", "-pix_fmt",
                         "yuv420p", (source_dir_->path() / segment_name(at("10:00:00"))).string()});
  }
  // Deletes the folder while the suite is being closed, not at program exit, and clears the
  // pointer so that a repeated run of the suite starts afresh.
  static void TearDownTestSuite() {
    delete source_dir_;
    source_dir_ = nullptr;
  }

  fs::path media() const { return source_dir_->path() / segment_name(at("10:00:00")); }

  // Runs the grab to its end on the test's thread, so the checks that follow see its final state.
  // The limit is how long ffmpeg may take before it is killed.
  Result<std::string> grab(const std::string& tag, double offset, std::chrono::milliseconds limit = 15s) {
    return runtime_.block_on(extract_keyframe(media(), tag, offset, KeyframeGrabOptions{limit}));
  }

  // What is left in the private folder besides what was there before.
  std::size_t leftovers() const {
    // Without a private folder nothing can have been left in it, so this counts as zero.
    const auto folder = platform::private_temp_dir();
    if (!folder) return 0;
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(*folder)) {
      if (entry.path().filename().string().starts_with("sub-")) ++n;
    }
    return n;
  }

  static inline testing::TempDir* source_dir_ = nullptr;
  testing::ScopedEnv tz_{"TZ", "UTC"};
  testing::TempDir dir_;
  runtime::TaskRuntime runtime_;
};

TEST_F(KeyframeGrab, RealFfmpegGivesADecodableJpeg) {
  // Must be set before the grab and stay in scope during it, since the variable decides which
  // ffmpeg is run.
  testing::ScopedEnv ffmpeg{"QUILLORY_FFMPEG", "/usr/bin/ffmpeg"};
  const auto bytes = grab("kf-1", 1.5);
  ASSERT_TRUE(bytes) << bytes.error().text;
  // Decoding shows that the bytes are a whole picture and not merely a file that was created.
  const auto image = decode_jpeg_rgb(*bytes);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 320);
  EXPECT_EQ(image->height, 240);
  EXPECT_EQ(leftovers(), 0u);
}

// What Debian's ffmpeg does with segments that hold no frame at the offset, each refused with its
// own text and nothing left behind.
TEST_F(KeyframeGrab, RealFfmpegRefusesSegmentsWithoutTheFrame) {
  testing::ScopedEnv ffmpeg{"QUILLORY_FFMPEG", "/usr/bin/ffmpeg"};
  const std::string whole = testing::read_file(media());
  // Guards the truncated case: were the clip no longer than 8192 bytes, substr would return all of
  // it and the damaged segment would be a good one.
  ASSERT_GT(whole.size(), 8192u);
  testing::write_file(dir_.path() / "truncated.mp4", whole.substr(0, 8192));  // the index is at the end
  testing::write_file(dir_.path() / "empty.mp4", "");
  struct Case {
    const char* name;
    fs::path segment;
    double offset;
    std::string error_start;
  };
  // The first case fails at a different step from the others. ffmpeg reports success there, so the
  // failure shows only when the missing picture is read; the other three make ffmpeg itself fail.
  // Only the start of the text is compared, because the read error carries a reason after it.
  const std::vector<Case> cases = {
      {"an offset past the end: ffmpeg exits 0 without a picture", media(), 30.0, "读取关键帧失败："},
      {"a truncated segment", dir_.path() / "truncated.mp4", 1.0, std::string(kKeyframeGrabFailed)},
      {"an empty segment", dir_.path() / "empty.mp4", 0.0, std::string(kKeyframeGrabFailed)},
      {"a missing segment", dir_.path() / "missing.mp4", 0.0, std::string(kKeyframeGrabFailed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called directly because grab() is tied to the good clip.
    const auto result = runtime_.block_on(extract_keyframe(c.segment, "kf-r", c.offset));
    ASSERT_FALSE(result) << result->size() << " bytes";
    EXPECT_TRUE(result.error().text.starts_with(c.error_start)) << result.error().text;
    EXPECT_EQ(leftovers(), 0u);
  }
}

// The ffmpeg in use must run: a file that is no program is refused as a missing ffmpeg, not as a
// grab that failed to start.
TEST_F(KeyframeGrab, AnFfmpegThatDoesNotRunIsNoFfmpeg) {
  const fs::path broken = dir_.path() / "ffmpeg";
  testing::write_file(broken, "not a program\n");
  // The file is made executable so that it is refused for its content and not for a missing
  // permission.
  fs::permissions(broken, fs::perms::owner_all);
  testing::ScopedEnv ffmpeg{"QUILLORY_FFMPEG", broken.c_str()};
  const auto result = grab("kf-b", 1.0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, kKeyframeNoFfmpeg);
  EXPECT_EQ(leftovers(), 0u);
}

// The steps share one fake ffmpeg whose settings carry over: the first needs it to produce no
// file, and the 10 product bytes set later stay in force until the end.
TEST_F(KeyframeGrab, ArgumentsAndFailures) {
  testing::FakeFfmpeg fake(dir_.path() / "ffmpeg");
  testing::ScopedEnv ffmpeg{"QUILLORY_FFMPEG", fake.path().c_str()};

  // Exit 0 without a file: the read error.
  auto result = grab("kf-2", 1.23456);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text.starts_with("读取关键帧失败：")) << result.error().text;
  const auto args = fake.last_args();
  // Twelve fixed arguments plus the output path. The path is checked separately by file name,
  // since its folder belongs to the single grab. With -ss before -i, ffmpeg seeks in the input
  // before it decodes.
  ASSERT_EQ(args.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-ss", "1.235", "-i", media().string(),
                                      "-frames:v", "1", "-q:v", "3", "-y"}));
  EXPECT_EQ(fs::path(args.back()).filename(), "lumetra-kf-kf-2.jpg");
  EXPECT_EQ(leftovers(), 0u);

  // A tag from outside only names a file inside the grab's own folder.
  fake.set_product_bytes(10);
  // Dots, slashes and blanks in the tag each become an underscore: "../../x y" turns into six
  // underscores, then x_y.
  result = grab("../../x y", 0);
  ASSERT_TRUE(result) << result.error().text;
  // The ten zero bytes come back unchanged: the grab returns what ffmpeg wrote without testing
  // whether it is a JPEG.
  EXPECT_EQ(*result, std::string(10, '\0'));
  const fs::path written = fake.last_args().back();
  EXPECT_EQ(written.filename(), "lumetra-kf-______x_y.jpg");
  // Two levels up must be the private folder itself; a slash kept from the tag would put the file
  // at another depth.
  EXPECT_EQ(written.parent_path().parent_path(), *platform::private_temp_dir());
  EXPECT_EQ(leftovers(), 0u);

  // A long tag is cut to 64 characters.
  result = grab(std::string(100, 'a'), 0);
  ASSERT_TRUE(result);
  EXPECT_EQ(fs::path(fake.last_args().back()).filename(), "lumetra-kf-" + std::string(64, 'a') + ".jpg");

  // A non-zero exit: the damaged-segment text, nothing left.
  fake.set_exit_code(1);
  result = grab("kf-3", 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, kKeyframeGrabFailed);
  EXPECT_EQ(leftovers(), 0u);

  // No working ffmpeg: no grab at all.
  fake.set_exit_code(0);
  fake.set_version_passes(false);
  // Noted before the call; the same number afterwards shows that no grab was started.
  const int runs = fake.runs();
  result = grab("kf-4", 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, kKeyframeNoFfmpeg);
  EXPECT_EQ(fake.runs(), runs);
}

TEST_F(KeyframeGrab, HangingFfmpegIsKilledAtTheLimit) {
  testing::FakeFfmpeg fake(dir_.path() / "ffmpeg");
  testing::ScopedEnv ffmpeg{"QUILLORY_FFMPEG", fake.path().c_str()};
  fake.set_hanging(true);
  const auto result = grab("kf-5", 0, 2s);
  ASSERT_FALSE(result);
  // The limit given above appears in the text in whole seconds.
  EXPECT_EQ(result.error().text, "生成关键帧启动失败：ffmpeg 超过 2 秒未结束");
  const auto child = fake.pid();
  const auto grandchild = fake.grandchild_pid();
  ASSERT_TRUE(child && grandchild);
  // The direct child must already be gone when the grab returns. The grandchild is no child of
  // this process, so its end can only be watched for and may be seen a little later.
  EXPECT_TRUE(testing::process_ended(*child));
  EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(*grandchild); }));
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(KeyframeGrab, ACancelledGrabKillsItsFfmpeg) {
  testing::FakeFfmpeg fake(dir_.path() / "ffmpeg");
  testing::ScopedEnv ffmpeg{"QUILLORY_FFMPEG", fake.path().c_str()};
  fake.set_hanging(true);
  // The grab loses the race to the hanging run's pid file (noted after its grandchild started).
  auto started = [&fake]() -> boost::asio::awaitable<void> {
    while (!fake.pid()) co_await runtime::pause_for(5ms);
  };
  // With a limit of 600 s the timeout cannot be what ends ffmpeg, so only cancellation can. The
  // lambda has a name because its coroutine reads the captured fake through the closure until the
  // race is over.
  const auto first =
      runtime_.block_on(runtime::race(extract_keyframe(media(), "kf-6", 0, KeyframeGrabOptions{600s}), started()));
  // Index 1 is the second contestant, so the grab was still running when it was dropped.
  EXPECT_EQ(first.index(), 1u);
  ASSERT_TRUE(fake.pid() && fake.grandchild_pid());
  // Checked without waiting: the race may return only after the cancelled grab has killed its
  // ffmpeg and cleared its folder.
  EXPECT_TRUE(testing::process_ended(*fake.pid()));
  EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(*fake.grandchild_pid()); }));
  EXPECT_EQ(leftovers(), 0u);
}

}  // namespace
}  // namespace corvane::lumetra
