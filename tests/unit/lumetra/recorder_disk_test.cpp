// The disk refresh of one camera against real segment folders and a real configuration folder, and
// the baseline file's writer and reader.
#include "core/lumetra/recorder/recorder_disk.hpp"

#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "core/lumetra/segments/retention.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/lumetra/log_lines.hpp"
#include "tests/unit/lumetra/segment_support.hpp"

namespace corvane::lumetra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::at;
using testing_support::set_modified;
using testing_support::write_segment;

TEST(DiskCap, GibibytesSaturating) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(disk_cap_bytes_of(100), 107374182400u);
  EXPECT_EQ(disk_cap_bytes_of(0), 0u);
  EXPECT_EQ(disk_cap_bytes_of((std::uint64_t{1} << 34) - 1), ((std::uint64_t{1} << 34) - 1) << 30);
  EXPECT_EQ(disk_cap_bytes_of(std::uint64_t{1} << 34), kMax);
  EXPECT_EQ(disk_cap_bytes_of(kMax), kMax);
}

TEST(BaselineFile, WritesCompactUtcText) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "lm-recorder-baseline.json";
  ASSERT_TRUE(write_recorder_baseline(file, at("10:00:00")));
  EXPECT_EQ(testing::read_file(file), R"({"last_live_segment_at":"2024-05-01T10:00:00Z"})");
  ASSERT_TRUE(write_recorder_baseline(file, at("10:00:00.5")));
  EXPECT_EQ(testing::read_file(file), R"({"last_live_segment_at":"2024-05-01T10:00:00.500Z"})");
  EXPECT_EQ(read_recorder_baseline(file), at("10:00:00.5"));
}

TEST(BaselineFile, WriteErrorsNameTheStep) {
  testing::TempDir dir;
  const auto missing = write_recorder_baseline(dir.path() / "no-folder" / "b.json", at("10:00:00"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("写录像基线失败：")) << missing.error().text;

  // A non-empty folder in the file's place lets the temporary file be written but not renamed.
  const fs::path blocked = dir.path() / "b.json";
  fs::create_directories(blocked / "inside");
  const auto renamed = write_recorder_baseline(blocked, at("10:00:00"));
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().text.starts_with("录像基线落盘改名失败：")) << renamed.error().text;
}

TEST(BaselineFile, ReadingTable) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "b.json";
  struct Case {
    const char* text;
    std::optional<WallTime> expected;
  };
  const Case cases[] = {
      {R"({"last_live_segment_at":"2024-05-01T10:00:00Z","other":1})", at("10:00:00")},
      {R"({"last_live_segment_at":"2024-05-01T18:00:00+08:00"})", at("10:00:00")},
      {R"({"other":1})", std::nullopt},
      {R"({"last_live_segment_at":null})", std::nullopt},
      {R"({"last_live_segment_at":"2024-05-01T10:00:00Z","last_live_segment_at":"2024-05-01T11:00:00Z"})",
       std::nullopt},
      {R"({"last_live_segment_at":"2024-05-01T10:00:00Z"} x)", std::nullopt},
      {R"({"last_live_segment_at":"2024-05-01T10:00:00Z"}  )", at("10:00:00")},
      {R"({"last_live_segment_at":"yesterday"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::write_file(file, c.text);
    EXPECT_EQ(read_recorder_baseline(file), c.expected) << c.text;
  }
  EXPECT_EQ(read_recorder_baseline(dir.path() / "absent.json"), std::nullopt);
}

class DiskRefresh : public ::testing::Test {
 protected:
  DiskRefresh() {
    section_.segment_seconds = 60;
    section_.disk_cap_gb = 100;
    baseline_file_ = *recorder_baseline_path();
    fs::create_directories(baseline_file_.parent_path());
  }

  std::vector<SegmentFile> refresh() { return runtime_.block_on(refresh_recorder_disk_state(folder_, section_, *rt_)); }
  RecorderStatus status() { return runtime_.block_on(rt_->recorder_status()); }

  testing::ScopedEnv tz_{"TZ", "UTC"};
  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", nullptr};
  testing::ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_.path() / "config").c_str()};
  fs::path folder_ = dir_.path() / "cam";
  fs::path baseline_file_;
  config::LumetraSection section_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(at("12:00:00"));
  std::shared_ptr<LumetraRuntime> rt_ = LumetraRuntime::create(clock_);
  runtime::TaskRuntime runtime_;
};

TEST_F(DiskRefresh, EmptyFolderChangesNothingButTheCounters) {
  fs::create_directories(folder_);
  {
    auto s = runtime_.block_on(rt_->recorder_status_part().write());
    s->last_segment_at = at("09:00:00");
    s->disk_used_bytes = 77;
  }
  EXPECT_TRUE(refresh().empty());
  const RecorderStatus s = status();
  EXPECT_EQ(s.disk_used_bytes, 0u);
  EXPECT_EQ(s.disk_cap_bytes, 107374182400u);
  EXPECT_EQ(s.last_segment_at, at("09:00:00"));
  EXPECT_EQ(s.updated_at, at("12:00:00"));
  EXPECT_FALSE(fs::exists(baseline_file_));
  EXPECT_EQ(runtime_.block_on(rt_->baseline_segment_at()), std::nullopt);
}

TEST_F(DiskRefresh, CountsRecordedSegmentsAndAdvancesTheBaselineOnce) {
  write_segment(folder_, at("11:57:00"), 5000, at("11:58:00"));
  write_segment(folder_, at("11:58:00"), 100, at("11:58:30"));  // abandoned stub: 90 s idle
  write_segment(folder_, at("11:59:00"), 200, at("11:59:55"));  // still being written
  const auto recorded = refresh();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].start, at("11:57:00"));
  EXPECT_EQ(recorded[1].start, at("11:59:00"));
  const RecorderStatus s = status();
  EXPECT_EQ(s.disk_used_bytes, 5200u);
  EXPECT_EQ(s.last_segment_at, at("11:59:00"));
  EXPECT_EQ(read_recorder_baseline(baseline_file_), at("11:59:00"));
  EXPECT_EQ(runtime_.block_on(rt_->baseline_segment_at()), at("11:59:00"));

  // No newer segment: the file is not written again.
  fs::remove(baseline_file_);
  refresh();
  EXPECT_FALSE(fs::exists(baseline_file_));

  // A newer one advances and writes it.
  write_segment(folder_, at("12:00:00"), 300, at("12:00:00"));
  refresh();
  EXPECT_EQ(read_recorder_baseline(baseline_file_), at("12:00:00"));
}

TEST_F(DiskRefresh, BaselineWriteFailureIsLoggedAndNotRetriedForTheSameTime) {
  fs::remove_all(baseline_file_.parent_path());  // the configuration folder is gone
  write_segment(folder_, at("11:59:00"), 5000, at("11:59:30"));
  testing::LogCapture log;
  refresh();
  const auto warnings = testing::logged(log, "WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("lumetra: 录像基线落盘失败（下轮刷新重试）：写录像基线失败：")) << warnings[0];
  EXPECT_EQ(runtime_.block_on(rt_->baseline_segment_at()), at("11:59:00"));

  fs::create_directories(baseline_file_.parent_path());
  refresh();
  EXPECT_FALSE(fs::exists(baseline_file_));
  EXPECT_EQ(testing::logged(log, "WARN").size(), 1u);
}

TEST_F(DiskRefresh, SnapshotCacheFollowsNewerFilesOnly) {
  fs::create_directories(folder_);
  const fs::path picture = folder_ / "snapshot.jpg";
  runtime_.block_on(rt_->store_cached_snapshot(CameraSnapshot{"cached", at("11:00:00")}));

  // Same time as the cache: not read again.
  testing::write_file(picture, "file");
  set_modified(picture, at("11:00:00"));
  refresh();
  EXPECT_EQ(runtime_.block_on(rt_->cached_snapshot()), (CameraSnapshot{"cached", at("11:00:00")}));

  // Newer but empty: the cache stays.
  testing::write_file(picture, "");
  set_modified(picture, at("11:30:00"));
  refresh();
  EXPECT_EQ(runtime_.block_on(rt_->cached_snapshot()), (CameraSnapshot{"cached", at("11:00:00")}));

  // Newer with bytes: replaces it, stamped with the file's time.
  testing::write_file(picture, "newer");
  set_modified(picture, at("11:30:00.25"));
  refresh();
  EXPECT_EQ(runtime_.block_on(rt_->cached_snapshot()), (CameraSnapshot{"newer", at("11:30:00.25")}));
}

}  // namespace
}  // namespace corvane::lumetra
