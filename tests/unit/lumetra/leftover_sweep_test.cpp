// The stop-time sweep of interrupted segment stubs, on temporary folders, with a real child that
// holds a stub open.
#include "core/lumetra/segments/leftover_sweep.hpp"

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/lumetra/cameras/camera_list.hpp"
#include "core/platform/capture_registry.hpp"
#include "core/platform/process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"
#include "unit/lumetra/log_lines.hpp"

namespace corvane::lumetra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_bytes(const fs::path& path, std::size_t size) { testing::write_file(path, std::string(size, 'x')); }

class LeftoverSweepTest : public ::testing::Test {
 protected:
  LeftoverSweepTest() {
    section_.segments_dir = data_.string();
    fs::create_directories(data_);
  }

  std::size_t sweep() { return testing::run_coro(sweep_stop_leftovers(section_)); }

  testing::TempDir dir_;
  fs::path data_ = dir_.path() / "recordings";
  config::LumetraSection section_;
};

TEST_F(LeftoverSweepTest, OnlySmallSegmentFilesGoNeverLinksFoldersOrOtherNames) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  write_bytes(data_ / "seg-20250314T091500.mp4", 4095);
  write_bytes(data_ / "seg-20250314T091502.mp4", 0);
  write_bytes(data_ / "seg-20250314T091504.mp4", 4096);
  write_bytes(data_ / "seg-20250314T091506.mkv", 10);
  write_bytes(data_ / "seg-20250314T091508.mp4.part", 10);
  write_bytes(data_ / "clip-20250314T091510.mp4", 10);
  write_bytes(data_ / "snapshot.jpg", 10);
  write_bytes(outside / "seg-target.mp4", 10);
  fs::create_symlink(outside / "seg-target.mp4", data_ / "seg-link.mp4");
  fs::create_directories(data_ / "seg-x.mp4");

  testing::LogCapture log;
  EXPECT_EQ(sweep(), 2u);
  log.stop();
  for (const char* gone : {"seg-20250314T091500.mp4", "seg-20250314T091502.mp4"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / gone))) << gone;
  }
  for (const char* kept : {"seg-20250314T091504.mp4", "seg-20250314T091506.mkv", "seg-20250314T091508.mp4.part",
                           "clip-20250314T091510.mp4", "snapshot.jpg", "seg-link.mp4", "seg-x.mp4"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(data_ / kept))) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(data_ / "seg-link.mp4"));
  EXPECT_TRUE(fs::exists(outside / "seg-target.mp4")) << "a link's target is never touched";
  EXPECT_EQ(testing::logged(log, "INFO"), std::vector<std::string>{"lumetra: 停机收尾删除 2 个在写残段"});
}

TEST_F(LeftoverSweepTest, CameraFoldersAreSweptOnlyWithACameraList) {
  config::LocalCameraEntry first;
  first.local_key = "usb-1";
  first.camera_id = "cam/1";
  config::LocalCameraEntry second;
  second.local_key = "usb 2";
  for (const auto& camera : {first, second}) {
    fs::create_directories(data_ / camera_folder_name(camera));
    write_bytes(data_ / camera_folder_name(camera) / "seg-20250314T091500.mp4", 100);
  }
  fs::create_directories(data_ / "unlisted");
  write_bytes(data_ / "unlisted" / "seg-20250314T091500.mp4", 100);
  write_bytes(data_ / "seg-20250314T091500.mp4", 100);

  {
    // One camera of its own: only the data folder.
    testing::LogCapture log;
    EXPECT_EQ(sweep(), 1u);
    log.stop();
    EXPECT_TRUE(fs::exists(data_ / "cam_1" / "seg-20250314T091500.mp4"));
    EXPECT_TRUE(fs::exists(data_ / "usb_2" / "seg-20250314T091500.mp4"));
    EXPECT_EQ(testing::logged(log, "INFO"), std::vector<std::string>{"lumetra: 停机收尾删除 1 个在写残段"});
  }

  section_.cameras = {first, second};
  EXPECT_EQ(sweep(), 2u);
  EXPECT_FALSE(fs::exists(data_ / "cam_1" / "seg-20250314T091500.mp4"));
  EXPECT_FALSE(fs::exists(data_ / "usb_2" / "seg-20250314T091500.mp4"));
  EXPECT_TRUE(fs::exists(data_ / "unlisted" / "seg-20250314T091500.mp4"));

  // Nothing left to delete, and a camera folder that does not exist: still one line, with 0.
  fs::remove_all(data_ / "usb_2");
  testing::LogCapture log;
  EXPECT_EQ(sweep(), 0u);
  log.stop();
  EXPECT_EQ(testing::logged(log, "INFO"), std::vector<std::string>{"lumetra: 停机收尾删除 0 个在写残段"});
}

TEST_F(LeftoverSweepTest, StubHeldOpenByARunningCaptureChildStaysUntilItEnds) {
  const fs::path held = data_ / "seg-20250314T091500.mp4";
  write_bytes(held, 100);
  // A child that opens the stub for appending, says so and keeps it open.
  auto child = testing::spawn_capture_child_holding(held);

  EXPECT_EQ(sweep(), 0u);
  EXPECT_TRUE(fs::exists(held));

  ASSERT_TRUE(child.signal(SIGKILL));
  ASSERT_TRUE(child.wait_for(60s).value().has_value());
  // Still registered, but no longer running.
  EXPECT_EQ(sweep(), 1u);
  EXPECT_FALSE(fs::exists(held));
  platform::unregister_capture_process(child.pid());
}

}  // namespace
}  // namespace corvane::lumetra
