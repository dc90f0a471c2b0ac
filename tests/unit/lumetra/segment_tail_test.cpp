// The segments a killed capture child leaves: the MP4 box walk on hand-made files, and the removal
// of a folder's unfinished tails, with a real child holding one open.
#include "core/lumetra/segments/segment_tail.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/platform/capture_registry.hpp"
#include "core/platform/process.hpp"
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

TEST_F(UnfinishedTails, TheTwoNewestGoWhenUnreadableWhateverElseLies) {
  const std::string closed = kFtyp + box("mdat", kFrames) + kMoov;
  const std::string killed = kFtyp + kFree + box("mdat", "", 0) + kFrames;
  put("seg-20250314T090000.mp4", killed);                 // older than the two newest: not looked at
  put("seg-20250314T090100.mp4", closed);
  put("seg-20250314T090200.mp4", killed);                 // left by a child whose successor started
  put("seg-20250314T090300.mp4", kFtyp + kFree + box("mdat", "", 0));  // the newest, header only
  put("seg-20250314T090400.mp4.part", killed);            // not a segment name
  fs::create_directories(folder_ / "cam-2");
  put("cam-2/seg-20250314T095900.mp4", killed);           // another camera's folder
  testing::LogCapture log;

  const std::vector<std::string> removed = remove_unfinished_tails(folder_);

  EXPECT_EQ(removed, (std::vector<std::string>{"seg-20250314T090300.mp4", "seg-20250314T090200.mp4"}));
  EXPECT_TRUE(fs::exists(folder_ / "seg-20250314T090000.mp4"));
  EXPECT_TRUE(fs::exists(folder_ / "seg-20250314T090100.mp4"));
  EXPECT_FALSE(fs::exists(folder_ / "seg-20250314T090200.mp4"));
  EXPECT_FALSE(fs::exists(folder_ / "seg-20250314T090300.mp4"));
  EXPECT_TRUE(fs::exists(folder_ / "seg-20250314T090400.mp4.part"));
  EXPECT_TRUE(fs::exists(folder_ / "cam-2" / "seg-20250314T095900.mp4"));
  log.stop();
  const std::vector<std::string> warned = log.messages("WARN");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_NE(warned[0].find("seg-20250314T090300.mp4（48 字节，其中画面数据 0 字节"), std::string::npos) << warned[0];

  // A closed newest segment and a file that is no MP4 stay.
  put("seg-20250314T090500.mp4", std::string(100, 'x'));
  put("seg-20250314T090600.mp4", closed);
  EXPECT_TRUE(remove_unfinished_tails(folder_).empty());
  EXPECT_TRUE(remove_unfinished_tails(dir_.path() / "absent").empty());
}

TEST_F(UnfinishedTails, ASegmentARunningCaptureChildHoldsStaysUntilTheChildEnds) {
  const fs::path held = put("seg-20250314T091500.mp4", kFtyp + kFree + box("mdat", "", 0));
  auto child = testing::spawn_capture_child_holding(held);

  EXPECT_TRUE(held_by_capture_child(held));
  EXPECT_TRUE(remove_unfinished_tails(folder_).empty());
  EXPECT_TRUE(fs::exists(held));

  ASSERT_TRUE(child.signal(SIGKILL));
  ASSERT_TRUE(child.wait_for(60s).value().has_value());
  EXPECT_FALSE(held_by_capture_child(held));
  EXPECT_EQ(remove_unfinished_tails(folder_), std::vector<std::string>{"seg-20250314T091500.mp4"});
  platform::unregister_capture_process(child.pid());
}

}  // namespace
}  // namespace corvane::lumetra
