// The segments a killed capture child leaves: the MP4 box walk on hand-made files, how a folder's
// unfinished tails are settled (deleted when empty, rebuilt from real ffmpeg frames, kept aside),
// with a real child holding one open.
#include "core/lumetra/segments/segment_tail.hpp"

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/capture_registry.hpp"
#include "core/platform/process.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::lumetra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string be32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// A box of `type` holding `payload`; `declared` overrides the length field (0: to the end of the file).
std::string box(std::string_view type, const std::string& payload, std::optional<std::uint32_t> declared = {}) {
  const auto length = static_cast<std::uint32_t>(8 + payload.size());
  return be32(declared.value_or(length)) + std::string(type) + payload;
}

// The same with a 64-bit length.
std::string large_box(std::string_view type, const std::string& payload) {
  const std::uint64_t length = 16 + payload.size();
  return be32(1) + std::string(type) + be32(static_cast<std::uint32_t>(length >> 32)) +
         be32(static_cast<std::uint32_t>(length)) + payload;
}

const std::string kFtyp = box("ftyp", std::string("isom") + be32(512) + "isomiso2avc1mp41");
const std::string kFree = box("free", "");
const std::string kMoov = box("moov", box("mvhd", std::string(100, '\0')));
const std::string kFrames(3000, 'f');

TEST(SegmentTail, LayoutOfTheTopLevelBoxes) {
  testing::TempDir dir;
  const struct {
    const char* what;
    std::string bytes;
    bool typed;
    bool indexed;
    std::uint64_t media;
  } cases[] = {
      // ffmpeg killed before its first flush: the 48 bytes a station found after every exit.
      {"header only", kFtyp + kFree + box("mdat", "", 0), true, false, 0},
      {"killed with frames written", kFtyp + kFree + box("mdat", "", 0) + kFrames, true, false, 3000},
      {"killed, length written but cut short", kFtyp + box("mdat", kFrames).substr(0, 1008), true, false, 1000},
      {"closed: index after the frames", kFtyp + kFree + box("mdat", kFrames) + kMoov, true, true, 3000},
      {"index first", kFtyp + kMoov + box("mdat", kFrames), true, true, 3000},
      {"64-bit frame box", kFtyp + large_box("mdat", kFrames) + kMoov, true, true, 3000},
      {"fragments", kFtyp + box("moof", std::string(40, '\0')) + box("mdat", kFrames), true, true, 3000},
      {"index cut off", kFtyp + box("mdat", kFrames) + kMoov.substr(0, kMoov.size() - 1), true, false, 3000},
      {"not an MP4", std::string(5000, 'x'), false, false, 0},
      {"empty", "", false, false, 0},
  };
  for (const auto& c : cases) {
    const fs::path file = dir / "seg-20250314T091500.mp4";
    testing::write_file(file, c.bytes);
    const std::optional<Mp4Layout> layout = read_mp4_layout(file);
    ASSERT_TRUE(layout) << c.what;
    EXPECT_EQ(layout->typed, c.typed) << c.what;
    EXPECT_EQ(layout->indexed, c.indexed) << c.what;
    EXPECT_EQ(layout->media_bytes, c.media) << c.what;
  }
  EXPECT_FALSE(read_mp4_layout(dir / "missing.mp4"));
  fs::create_symlink(dir / "seg-20250314T091500.mp4", dir / "link.mp4");
  EXPECT_FALSE(read_mp4_layout(dir / "link.mp4"));
}

class UnfinishedTails : public ::testing::Test {
 protected:
  UnfinishedTails() { fs::create_directories(folder_); }

  fs::path put(const std::string& name, const std::string& bytes) {
    testing::write_file(folder_ / name, bytes);
    return folder_ / name;
  }

  testing::TempDir dir_;
  fs::path folder_ = dir_.path() / "rec";
};

TEST_F(UnfinishedTails, TheTwoNewestAreSettledWhenUnreadableWhateverElseLies) {
  const std::string closed = kFtyp + box("mdat", kFrames) + kMoov;
  const std::string killed = kFtyp + kFree + box("mdat", "", 0) + kFrames;
  put("seg-20250314T090000.mp4", killed);  // older than the two newest: not looked at
  put("seg-20250314T090100.mp4", closed);
  put("seg-20250314T090200.mp4", killed);                              // left by a child whose successor started
  put("seg-20250314T090300.mp4", kFtyp + kFree + box("mdat", "", 0));  // the newest, header only
  put("seg-20250314T090400.mp4.part", killed);                         // not a segment name
  fs::create_directories(folder_ / "cam-2");
  put("cam-2/seg-20250314T095900.mp4", killed);  // another camera's folder
  testing::LogCapture log;

  // Without ffmpeg nothing can be rebuilt: the file with frames is kept aside, the empty one goes.
  const TailOutcome settled = settle_unfinished_tails(folder_, std::nullopt);

  EXPECT_EQ(settled.removed, std::vector<std::string>{"seg-20250314T090300.mp4"});
  EXPECT_EQ(settled.kept_aside, std::vector<std::string>{"seg-20250314T090200.mp4"});
  EXPECT_TRUE(settled.recovered.empty());
  EXPECT_TRUE(fs::exists(folder_ / "seg-20250314T090000.mp4"));
  EXPECT_TRUE(fs::exists(folder_ / "seg-20250314T090100.mp4"));
  EXPECT_FALSE(fs::exists(folder_ / "seg-20250314T090200.mp4"));
  EXPECT_EQ(testing::read_file(folder_ / "seg-20250314T090200.mp4.unfinished"), killed);
  EXPECT_FALSE(fs::exists(folder_ / "seg-20250314T090300.mp4"));
  EXPECT_TRUE(fs::exists(folder_ / "seg-20250314T090400.mp4.part"));
  EXPECT_TRUE(fs::exists(folder_ / "cam-2" / "seg-20250314T095900.mp4"));
  log.stop();
  const std::vector<std::string> warned = log.messages("WARN");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_NE(warned[0].find("删除未收尾的片段 seg-20250314T090300.mp4（48 字节，其中画面数据 0 字节"), std::string::npos)
      << warned[0];
  EXPECT_NE(warned[1].find("seg-20250314T090200.mp4 无法重建索引，已原样保留为 seg-20250314T090200.mp4.unfinished"),
            std::string::npos)
      << warned[1];

  // Reported once: the kept file is no segment any more. A closed newest segment and a file that
  // is no MP4 stay.
  put("seg-20250314T090500.mp4", std::string(100, 'x'));
  put("seg-20250314T090600.mp4", closed);
  const TailOutcome again = settle_unfinished_tails(folder_, std::nullopt);
  EXPECT_TRUE(again.removed.empty() && again.kept_aside.empty() && again.recovered.empty());
  EXPECT_TRUE(settle_unfinished_tails(dir_.path() / "absent", std::nullopt).removed.empty());
}

// A power cut in the middle of a real recording: the frames ffmpeg had written are rebuilt into a
// readable segment under the same name, with the parameter sets of the closed segment before it.
TEST_F(UnfinishedTails, APowerCutSegmentIsRebuiltFromItsFrames) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  testing::TempDir made;
  const testing::PowerCutSegment power_cut = testing::make_power_cut_segment(made.path());
  fs::copy_file(power_cut.closed, folder_ / "seg-20250314T090000.mp4");
  // The second one as the power cut left it: no index, its frame box still without a length.
  const std::string& cut = power_cut.cut;
  const fs::path planted = put("seg-20250314T090004.mp4", cut);
  ASSERT_FALSE(read_mp4_layout(planted)->indexed);
  EXPECT_TRUE(testing::probe_streams(planted).empty());
  testing::LogCapture log;

  const TailOutcome settled = settle_unfinished_tails(folder_, fs::path("/usr/bin/ffmpeg"));

  EXPECT_EQ(settled.recovered, std::vector<std::string>{"seg-20250314T090004.mp4"});
  EXPECT_TRUE(settled.removed.empty());
  const std::vector<testing::ProbedStream> streams = testing::probe_streams(planted);
  ASSERT_EQ(streams.size(), 1u) << fs::file_size(planted);
  EXPECT_EQ(streams[0].codec, "h264");
  EXPECT_EQ(streams[0].width, 320);
  const std::string frames =
      testing::ffprobe({"-count_frames", "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0"}, planted);
  ASSERT_FALSE(frames.empty());
  EXPECT_GE(std::stoi(frames), 35);  // 40 were written; the decoder may hold back the last few
  const std::string duration = testing::ffprobe({"-show_entries", "format=duration", "-of", "csv=p=0"}, planted);
  ASSERT_FALSE(duration.empty());
  EXPECT_NEAR(std::stod(duration), 4.0, 0.6);
  log.stop();
  ASSERT_EQ(log.messages("WARN").size(), 1u);
  EXPECT_NE(log.messages("WARN")[0].find("seg-20250314T090004.mp4 已由其中的画面重建索引"), std::string::npos);

  // Without a closed segment to take the parameter sets from, the frames are kept aside.
  fs::remove(folder_ / "seg-20250314T090000.mp4");
  const fs::path again = put("seg-20250314T090008.mp4", cut);
  fs::remove(planted);
  const TailOutcome alone = settle_unfinished_tails(folder_, fs::path("/usr/bin/ffmpeg"));
  EXPECT_EQ(alone.kept_aside, std::vector<std::string>{"seg-20250314T090008.mp4"});
  EXPECT_EQ(testing::read_file(folder_ / "seg-20250314T090008.mp4.unfinished"), cut);
  EXPECT_FALSE(fs::exists(again));
}

TEST_F(UnfinishedTails, ASegmentARunningCaptureChildHoldsStaysUntilTheChildEnds) {
  const fs::path held = put("seg-20250314T091500.mp4", kFtyp + kFree + box("mdat", "", 0));
  auto child = testing::spawn_capture_child_holding(held);

  EXPECT_TRUE(held_by_capture_child(held));
  EXPECT_TRUE(settle_unfinished_tails(folder_, std::nullopt).removed.empty());
  EXPECT_TRUE(fs::exists(held));

  ASSERT_TRUE(child.signal(SIGKILL));
  ASSERT_TRUE(child.wait_for(60s).value().has_value());
  EXPECT_FALSE(held_by_capture_child(held));
  EXPECT_EQ(settle_unfinished_tails(folder_, std::nullopt).removed,
            std::vector<std::string>{"seg-20250314T091500.mp4"});
  platform::unregister_capture_process(child.pid());
}

}  // namespace
}  // namespace corvane::lumetra
