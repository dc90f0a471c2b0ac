// Segment names in the local time of the process's zone, and a real recorder run. These run in
// their own ctest entries, one per zone, with TZ set in the environment (tests/CMakeLists.txt), so
// that ffmpeg and the hub see the same zone the way a station does.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/instant.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "core/platform/process.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::lumetra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The zone the entry runs in; the tests skip elsewhere (a plain run of the executable).
std::optional<std::string> entry_zone() {
  // An unset TZ and a zone without expected values below both give nullopt, so by_zone.at(*zone)
  // in the first test finds its key whenever that test gets past the skip.
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) return std::nullopt;
  std::string zone = tz;
  if (zone != "America/New_York" && zone != "Asia/Shanghai") return std::nullopt;
  return zone;
}

// Gives the parsed start as UTC text, so a mismatch prints as a readable instant. A refused name
// stays nullopt, which lets the tables expect a refusal in the same way as a value.
std::optional<std::string> parsed(const std::string& name) {
  const auto start = parse_segment_time(name);
  if (!start) return std::nullopt;
  return format_rfc3339(*start);
}

TEST(SegmentZone, NamesGiveTheLocalInstant) {
  const auto zone = entry_zone();
  if (!zone) GTEST_SKIP() << "runs in the ctest entries with TZ=America/New_York and TZ=Asia/Shanghai";

  using Expected = std::map<std::string, std::optional<std::string>>;
  // New York is five hours behind UTC in January, so 23:59:59 on the 31st is 04:59:59Z on the 1st;
  // Shanghai is eight ahead, giving 15:59:59Z the same day. On 3 November 2024 New York passes
  // 01:30 twice, at 05:30Z and 06:30Z, and the first is expected; 02:00 comes once, at 07:00Z.
  const std::map<std::string, Expected> by_zone = {
      {"America/New_York",
       {{"seg-20240131T235959.mp4", "2024-02-01T04:59:59Z"},
        // the repeated hour at the end of daylight saving time: the earlier (EDT) instant
        {"seg-20241103T013000.mp4", "2024-11-03T05:30:00Z"},
        {"seg-20241103T010000.mp4", "2024-11-03T05:00:00Z"},
        {"seg-20241103T020000.mp4", "2024-11-03T07:00:00Z"},
        // the skipped hour at its start: no segment
        {"seg-20240310T023000.mp4", std::nullopt},
        {"seg-20240310T030000.mp4", "2024-03-10T07:00:00Z"},
        {"seg-22611231T235959.mp4", "2262-01-01T04:59:59Z"}}},
      {"Asia/Shanghai",
       {{"seg-20240131T235959.mp4", "2024-01-31T15:59:59Z"},
        {"seg-20241103T013000.mp4", "2024-11-02T17:30:00Z"},
        {"seg-20240310T023000.mp4", "2024-03-09T18:30:00Z"},
        {"seg-22611231T235959.mp4", "2261-12-31T15:59:59Z"}}},
  };
  for (const auto& [name, instant] : by_zone.at(*zone)) EXPECT_EQ(parsed(name), instant) << name;

  // Refused in both zones: wrong case or length, impossible dates and times, and blanks or a sign
  // where a lenient number parser would accept them. The upper bound follows the year in the name,
  // not the UTC instant: 2261-12-31 is accepted above though in New York it falls in 2262, while
  // 2262-01-01 is refused even in Shanghai, where it is still 2261 in UTC.
  const std::vector<std::string> not_segments = {
      "SEG-20240131T235959.mp4",
      "seg-20240131T235959.MP4",
      "seg-20240131T2359.mp4",
      "seg-202401311T23595.mp4",
      "seg-20240131T235959.mp4.tmp",
      "seg-20240131T235959.mp",
      "seg-20240230T120000.mp4",
      "seg-20240131T235960.mp4",
      "seg-20240131T245959.mp4",
      "seg-20241301T000000.mp4",
      "seg-2024 131T235959.mp4",
      "seg-20240131T23 959.mp4",
      "seg-20240131 235959.mp4",
      "seg-20240131t235959.mp4",
      " seg-20240131T235959.mp4",
      "seg-20240131T235959 .mp4",
      "seg- 20240131T23595.mp4",
      "seg-+2024131T235959.mp4",
      "seg-99991231T235959.mp4",
      "seg-16771231T235959.mp4",
      "seg-22620101T000000.mp4",
      "seg-00000101T000000.mp4",
      "seg-.mp4",
      "seg-",
      "",
      "cam/seg-20240131T235959.mp4",
  };
  // The quotes make the empty name and leading blanks visible in a failure message.
  for (const auto& name : not_segments) EXPECT_EQ(parsed(name), std::nullopt) << "'" << name << "'";
}

// Looks only at the prefix and suffix, independently of parse_segment_time, so a file whose name
// the parser refuses shows up as a size difference against list_segments_sorted. A folder that
// cannot be opened counts as 0.
std::size_t files_named_seg(const fs::path& folder) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("seg-") && name.ends_with(".mp4")) ++count;
  }
  return count;
}

TEST(SegmentZone, RecorderSegmentsListInOrderWithinTheRun) {
  const auto zone = entry_zone();
  if (!zone) GTEST_SKIP() << "runs in the ctest entries with TZ=America/New_York and TZ=Asia/Shanghai";
  testing::TempDir dir;

  // One-second segments that need not wait for a key frame: a key frame every second.
  platform::Command command;
  command.program = "ffmpeg";
  // -re paces the synthetic source at real time. Without it several segments would be cut within
  // one wall-clock second and get the same strftime name.
  command.args = {"-hide_banner",
                  "-nostdin",
                  "-loglevel",
                  "error",
                  "-re",
                  "-f",
                  "lavfi",
                  "-i",
                  "testsrc2=size=160x120:rate=10",
                  "-c:v",
                  "libx264",
                  "-tune",
                  "zerolatency",
                  "-force_key_frames",
                  "expr:gte(t,n_forced*1)",
                  "-f",
                  "segment",
                  "-segment_time",
                  "1",
                  "-strftime",
                  "1",
                  (dir / "seg-%Y%m%dT%H%M%S.mp4").string()};
  command.env = platform::Environment::inherited().set("TZ", *zone);
  // Names carry whole seconds. A segment opened at 12:00:00.7 is named 12:00:00, which would lie
  // before an unrounded start of 12:00:00.5.
  const WallTime began = std::chrono::floor<std::chrono::seconds>(system_clock().wall_now());
  auto child = platform::spawn(command);
  ASSERT_TRUE(child.has_value()) << child.error().text;

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (files_named_seg(dir.path()) < 3 && child->running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);  // polling the folder; the deadline is what bounds it
  }
  // SIGINT lets ffmpeg finish its output and exit by itself, unlike SIGKILL.
  ASSERT_TRUE(child->signal(SIGINT).has_value());
  auto status = child->wait_for(30s);
  ASSERT_TRUE(status.has_value() && status->has_value()) << "ffmpeg did not end after SIGINT";
  // Read after the child has ended, so no segment can have a later start.
  const WallTime ended = system_clock().wall_now();
  const std::string errors = child->take_stderr();
  ASSERT_GE(files_named_seg(dir.path()), 3u) << (*status)->describe() << "\n" << errors;

  const auto list = list_segments_sorted(dir.path());
  ASSERT_EQ(list.size(), files_named_seg(dir.path()));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_GE(list[i].start, began) << list[i].name;
    EXPECT_LE(list[i].start, ended) << list[i].name;
    EXPECT_TRUE(fs::exists(list[i].path)) << list[i].name;
    if (i > 0) EXPECT_LT(list[i - 1].start, list[i].start) << list[i].name;
  }

  // Only the newest segment is left out here. The results point into list rather than holding
  // copies, so list has to outlive them unchanged.
  const auto closed = closed_segments(list, ended + 10s, 1);
  ASSERT_EQ(closed.size(), list.size() - 1);
  for (std::size_t i = 0; i < closed.size(); ++i) EXPECT_EQ(closed[i], &list[i]);
}

}  // namespace
}  // namespace corvane::lumetra
