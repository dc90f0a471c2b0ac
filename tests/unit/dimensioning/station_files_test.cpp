/*
 * Checks how a station's files are measured and cleared, using real files, folders and symbolic
 * links in a temporary folder. Sizes are listed in a fixed order with absent files as 0, and a
 * full clear removes what it finds in that same order and reports it. A full clear resets the
 * station settings before it deletes anything, while an unbind changes a few settings and leaves
 * the files alone. Links are measured and removed as links, so what they point to stays untouched.
 */
#include "core/dimensioning/history/station_files.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config/dimensioning_section.hpp"
#include "support/test_support.hpp"

using namespace corvane::dimensioning;
using corvane::SecretText;
using corvane::config::default_dimensioning_section;
using corvane::config::HubConfig;
using corvane::testing::TempDir;
using corvane::testing::write_file;
namespace fs = std::filesystem;

namespace {

// The order matters: sizes and removed names are expected in exactly this sequence, and tests rely
// on positions in it, such as index 0 for the history and index 8 for the stats.
const std::vector<std::string> kElevenFiles = {
    "dimensioning-history.jsonl",
    "dimensioning-calibration-log.jsonl",
    "dimensioning-queue.jsonl",
    "dimensioning-queue.bad.jsonl",
    "dimensioning-deadletter.jsonl",
    "dimensioning-evidence-queue.jsonl",
    "dimensioning-evidence-queue.bad.jsonl",
    "dimensioning-evidence-deadletter.jsonl",
    "dimensioning-stats.json",
    "dimensioning-sync-state.json",
    "dimensioning-station-settings.json",
};

// Fills station fields and the hub's display name, so that a test can tell which values a clear
// resets and which it keeps.
HubConfig station_config() {
  HubConfig config;
  config.dimensioning.enabled = true;
  config.dimensioning.station_code = "ST-1";
  config.dimensioning.api_base = "https://dim.example";
  config.dimensioning.device_token = SecretText("device-secret");
  config.dimensioning.valid_days = 30;
  config.hub.display_name = "Desk 1";
  return config;
}

TEST(StationFiles, SizesInOrderWithFolderSums) {
  TempDir dir;
  write_file(dir / "dimensioning-history.jsonl", std::string(5, 'h'));
  write_file(dir / "dimensioning-stats.json", std::string(9, 's'));
  // Lies outside the captures folder; its 1000 bytes would show up in the sum if the link to it
  // were followed.
  write_file(dir / "outside", std::string(1000, 'o'));
  fs::create_directories(dir / "dimensioning-captures/sub/deeper");
  write_file(dir / "dimensioning-captures/a.npy", std::string(100, 'a'));
  write_file(dir / "dimensioning-captures/sub/deeper/b.npy", std::string(50, 'b'));
  fs::create_directory_symlink("..", dir / "dimensioning-captures/sub/loop");  // back up the tree: 2 bytes
  fs::create_symlink(dir / "outside", dir / "dimensioning-captures/big");      // its own size, not the target's
  fs::create_directory(dir / "varnello-csv");
  write_file(dir / "varnello-csv/varnello-2024-05-01.csv", std::string(7, 'c'));

  const auto sizes = station_file_sizes(dir.path());
  std::vector<StationFileSize> expected;
  // Every file is expected in the list, also the nine that do not exist, which count 0 bytes.
  for (const auto& name : kElevenFiles) expected.push_back({name, 0});
  expected[0].bytes = 5;
  expected[8].bytes = 9;
  // Files at any depth count: 100 + 50 bytes, plus 2 for the ".." link and the length of the
  // target path for the other link. Following "loop" would lead back up into the same tree.
  expected.push_back({"dimensioning-captures/", 100 + 50 + 2 + (dir / "outside").string().size()});
  expected.push_back({"varnello-csv/", 7});
  EXPECT_EQ(sizes, expected);

  // A missing folder has size 0 and is no error. A link given as the folder itself also yields 0,
  // although its target holds 7 bytes.
  EXPECT_EQ(folder_size(dir / "none"), 0u);
  fs::create_directory_symlink(dir / "varnello-csv", dir / "linked");
  EXPECT_EQ(folder_size(dir / "linked"), 0u);
}

TEST(StationFiles, FactoryResetWithOnlyTheQueue) {
  TempDir dir;
  write_file(dir / "dimensioning-queue.jsonl", "{}\n");
  fs::create_directories(dir / "varnello-exports");
  fs::create_directories(dir / "varnello-csv");
  HubConfig config = station_config();
  // No station label is given, so even a full reset leaves the display name alone.
  auto cleared = clear_station_files(config, dir.path(), std::nullopt, true);
  ASSERT_TRUE(cleared) << cleared.error().text;
  // Files that were not there are neither an error nor listed as removed.
  EXPECT_EQ(cleared->removed, (std::vector<std::string>{"dimensioning-queue.jsonl"}));
  EXPECT_FALSE(cleared->display_name_cleared);
  EXPECT_EQ(config.dimensioning, default_dimensioning_section());
  EXPECT_EQ(config.hub.display_name, "Desk 1");
  EXPECT_FALSE(fs::exists(dir / "dimensioning-queue.jsonl"));
  // These two folders survive a factory reset even when they are empty.
  EXPECT_TRUE(fs::exists(dir / "varnello-exports"));
  EXPECT_TRUE(fs::exists(dir / "varnello-csv"));
}

TEST(StationFiles, FactoryResetRemovesEveryStationFileAndTheCaptures) {
  TempDir dir;
  // A subfolder keeps the link targets outside the cleared folder, so that it can be checked for
  // being completely empty afterwards.
  const auto folder = dir / "config";
  fs::create_directories(folder / "dimensioning-captures/sub");
  for (const auto& name : kElevenFiles) write_file(folder / name, "x");
  fs::remove(folder / "dimensioning-stats.json");
  // An existence check that follows links would call this file absent and leave the link behind;
  // it is expected among the removed names.
  fs::create_symlink(dir / "missing-target", folder / "dimensioning-stats.json");  // a dangling link
  write_file(folder / "dimensioning-captures/a.npy", "a");
  write_file(folder / "dimensioning-captures/sub/b.npy", "b");
  fs::create_directories(dir / "keep");
  write_file(dir / "keep/precious", "p");
  fs::create_directory_symlink(dir / "keep", folder / "dimensioning-captures/sub/link");

  HubConfig config = station_config();
  auto cleared = clear_station_files(config, folder, "Desk 1", true);
  ASSERT_TRUE(cleared) << cleared.error().text;
  std::vector<std::string> expected = kElevenFiles;
  // The captures folder goes last, after all eleven files.
  expected.push_back("dimensioning-captures/");
  EXPECT_EQ(cleared->removed, expected);
  EXPECT_TRUE(cleared->display_name_cleared);
  EXPECT_EQ(config.hub.display_name, std::nullopt);
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(corvane::testing::read_file(dir / "keep/precious"), "p");  // the link was removed, not followed

  // The captures folder replaced by a link: the link goes, its target stays.
  fs::create_directory_symlink(dir / "keep", folder / "dimensioning-captures");
  auto again = clear_station_files(config, folder, std::nullopt, true);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->removed, (std::vector<std::string>{"dimensioning-captures/"}));
  // symlink_status looks at the link itself; a plain exists() would follow it to "keep" if it were
  // still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "dimensioning-captures")));
  EXPECT_TRUE(fs::exists(dir / "keep/precious"));
}

TEST(StationFiles, FailedDeletionStopsThere) {
  TempDir dir;
  for (const auto& name : kElevenFiles) write_file(dir / name, "x");
  fs::remove(dir / "dimensioning-deadletter.jsonl");
  // A folder with content stands where the fifth file belongs, so deleting it as a file fails.
  fs::create_directories(dir / "dimensioning-deadletter.jsonl/inside");  // root may unlink anything but this
  HubConfig config = station_config();
  auto cleared = clear_station_files(config, dir.path(), "Desk 1", true);
  ASSERT_FALSE(cleared);
  // The error names the file and gives the system's reason.
  EXPECT_EQ(cleared.error().text, "删除 dimensioning-deadletter.jsonl 失败: Is a directory");
  // Deletion follows the list: the files before the failing one are gone, and those after it are
  // still there.
  EXPECT_FALSE(fs::exists(dir / "dimensioning-history.jsonl"));
  EXPECT_FALSE(fs::exists(dir / "dimensioning-queue.bad.jsonl"));
  EXPECT_TRUE(fs::exists(dir / "dimensioning-evidence-queue.jsonl"));
  EXPECT_TRUE(fs::exists(dir / "dimensioning-station-settings.json"));
  EXPECT_EQ(config.dimensioning, default_dimensioning_section());  // reset before the files
}

TEST(StationFiles, UnbindSwitchesTheStationOffAndTouchesNoFile) {
  TempDir dir;
  write_file(dir / "dimensioning-history.jsonl", "x");
  HubConfig config = station_config();
  // With false as the last argument the call only unbinds: the enabled flag, the API base and the
  // device token go, while the station code and the valid days stay for a later binding.
  auto cleared = clear_station_files(config, dir.path(), std::nullopt, false);
  ASSERT_TRUE(cleared) << cleared.error().text;
  EXPECT_TRUE(cleared->removed.empty());
  EXPECT_FALSE(config.dimensioning.enabled);
  EXPECT_EQ(config.dimensioning.api_base, std::nullopt);
  EXPECT_FALSE(config.dimensioning.device_token.has_value());
  EXPECT_EQ(config.dimensioning.station_code, "ST-1");
  EXPECT_EQ(config.dimensioning.valid_days, 30);
  EXPECT_TRUE(fs::exists(dir / "dimensioning-history.jsonl"));
}

TEST(StationFiles, DisplayNameIsClearedOnlyWhenItIsTheStationLabel) {
  // The name must equal the label exactly. A trailing space or a different case keeps it, and so
  // does a blank name even when the label is the same blank text.
  const struct {
    std::optional<std::string> display_name;
    std::optional<std::string> label;
    bool cleared;
  } cases[] = {
      {"Desk 1", "Desk 1", true},      {"   ", "   ", false},           {"Desk 1 ", "Desk 1", false},
      {"Desk 1", std::nullopt, false}, {std::nullopt, "Desk 1", false}, {"desk 1", "Desk 1", false},
  };
  TempDir dir;
  // The rule for the name is the same for an unbind and a full reset. The folder stays empty
  // throughout, so the cases can share it.
  for (const bool full : {false, true}) {
    for (const auto& c : cases) {
      HubConfig config = station_config();
      config.hub.display_name = c.display_name;
      auto cleared = clear_station_files(config, dir.path(), c.label, full);
      ASSERT_TRUE(cleared) << cleared.error().text;
      EXPECT_EQ(cleared->display_name_cleared, c.cleared) << c.display_name.value_or("-") << full;
      // A name that does not qualify must come back unchanged, including one that was not set.
      EXPECT_EQ(config.hub.display_name, c.cleared ? std::nullopt : c.display_name);
    }
  }
}

}  // namespace
