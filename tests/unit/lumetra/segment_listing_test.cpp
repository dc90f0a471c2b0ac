// Reading segment folders back: which entries count, their names, paths, sizes and times, and the
// order of the sorted list. Stamps are read in UTC here (the zone tests cover local time).
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/lumetra/segments/segment_files.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/lumetra/segment_support.hpp"

namespace corvane::lumetra {
namespace {

namespace fs = std::filesystem;
using testing_support::at;
using testing_support::segment_name;
using testing_support::write_segment;

std::vector<std::string> names_of(const std::vector<SegmentFile>& segments) {
  std::vector<std::string> names;
  for (const auto& segment : segments) names.push_back(segment.name);
  return names;
}

class SegmentListing : public ::testing::Test {
 protected:
  corvane::testing::ScopedEnv tz_{"TZ", "UTC"};
  corvane::testing::TempDir dir_;
};

TEST_F(SegmentListing, ListsTheFolderAndOneLevelOfSubfolders) {
  const fs::path root = dir_.path();
  const auto top = write_segment(root, at("10:00:00"), 5000, at("10:01:00.25"));
  const auto sub = write_segment(root / "cam", at("10:01:00"), 7000, at("10:02:00"));
  write_segment(root / "cam" / "deep", at("10:02:00"), 100, at("10:03:00"));  // two levels down
  // links are never followed, to files or to folders
  fs::create_symlink(top, root / segment_name(at("10:03:00")));
  fs::create_directory_symlink(root / "cam", root / "linked");
  // names that are not segments, and entries that are not files
  corvane::testing::write_file(root / (segment_name(at("10:04:00")) + ".tmp"), "x");
  corvane::testing::write_file(root / "notes.txt", "x");
  fs::create_directory(root / segment_name(at("10:05:00")));
  ASSERT_EQ(::mkfifo((root / segment_name(at("10:06:00"))).c_str(), 0600), 0);

  const auto list = list_segments_sorted(root);
  ASSERT_EQ(names_of(list),
            (std::vector<std::string>{segment_name(at("10:00:00")), "cam/" + segment_name(at("10:01:00"))}));
  EXPECT_EQ(list[0], (SegmentFile{segment_name(at("10:00:00")), top, 5000, at("10:00:00"), at("10:01:00.25")}));
  EXPECT_EQ(list[1], (SegmentFile{"cam/" + segment_name(at("10:01:00")), sub, 7000, at("10:01:00"), at("10:02:00")}));

  // Listing a subfolder on its own is a listing of its own: one level below it counts.
  EXPECT_THAT(names_of(list_segments_sorted(root / "cam")),
              ::testing::ElementsAre(segment_name(at("10:01:00")), "deep/" + segment_name(at("10:02:00"))));
  // With a prefix the folder is already one level down: its subfolders are not read.
  std::vector<SegmentFile> collected;
  collect_segment_files(root / "cam", std::string("cam"), collected);
  EXPECT_EQ(names_of(collected), (std::vector<std::string>{"cam/" + segment_name(at("10:01:00"))}));
}

TEST_F(SegmentListing, EqualStartsKeepListingOrder) {
  const fs::path root = dir_.path();
  // Enough entries of one stamp that an unstable sort would shuffle them, between two other stamps.
  write_segment(root, at("10:00:00"), 10, at("10:00:00"));
  for (int i = 0; i < 40; ++i) write_segment(root / fmt::format("cam{:02}", i), at("10:00:00"), 10, at("10:00:00"));
  write_segment(root / "late", at("10:09:00"), 10, at("10:00:00"));
  write_segment(root / "early", at("09:00:00"), 10, at("10:00:00"));

  // The listing order is the directory's own; read it the same way to know what to expect.
  std::vector<std::string> same_stamp;
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory() && name.starts_with("cam")) {
      same_stamp.push_back(name + "/" + segment_name(at("10:00:00")));
    } else if (entry.is_regular_file()) {
      same_stamp.push_back(name);
    }
  }
  std::vector<std::string> expected{"early/" + segment_name(at("09:00:00"))};
  expected.insert(expected.end(), same_stamp.begin(), same_stamp.end());
  expected.push_back("late/" + segment_name(at("10:09:00")));
  EXPECT_EQ(names_of(list_segments_sorted(root)), expected);
}

TEST_F(SegmentListing, MissingOrUnreadableFoldersGiveNothing) {
  EXPECT_TRUE(list_segments_sorted(dir_ / "absent").empty());
  const auto file = write_segment(dir_.path(), at("10:00:00"), 10, at("10:00:00"));
  EXPECT_TRUE(list_segments_sorted(file).empty());  // a file where the folder should be
  EXPECT_TRUE(list_segments_sorted("").empty());
}

TEST_F(SegmentListing, InvalidUtf8FolderNamesAreShownLossilyAndKeepTheirPath) {
  const fs::path folder = dir_.path() / std::string("cam\xff");
  const auto path = write_segment(folder, at("10:00:00"), 4, at("10:00:00"));
  const auto list = list_segments_sorted(dir_.path());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "cam\xEF\xBF\xBD/" + segment_name(at("10:00:00")));
  EXPECT_EQ(list[0].path, path);
  EXPECT_EQ(corvane::testing::read_file(list[0].path), "vvvv");
}

TEST(SegmentCaptureRecord, NamedAfterTheExactFolderText) {
  corvane::testing::TempDir appdata;
  corvane::testing::ScopedEnv env("APPDATA", appdata.path().c_str());
  const fs::path config = appdata.path() / "QuilloryHub";
  // FNV-1a 64 of the UTF-8 path text, computed apart from the hub.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/srv/lumetra/cam-1", "lm-capture-e3d18bb82f23f810.json"},
      {"/srv/lumetra/cam-1/", "lm-capture-4108a8f81a1ed30d.json"},
      {"/srv/lumetra/CAM-1", "lm-capture-8d5912133c0f74f0.json"},
      {"/srv/lumetra/相机1", "lm-capture-c891065f8390ac08.json"},
  };
  for (const auto& [folder, file] : cases) EXPECT_EQ(capture_record_path(folder), config / file) << folder;
}

}  // namespace
}  // namespace corvane::lumetra
