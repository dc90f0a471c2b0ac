// bindings.toml on disk: load, save, the unreadable-file copy and the save failures.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/instant.hpp"
#include "core/base/toml_node.hpp"
#include "core/ws/bindings_store.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane::ws;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

// lstat looks at the name itself, so a symlink would not be mistaken for its target. If the call
// fails, the zeroed struct makes the result 0.
unsigned mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// directory_iterator gives no fixed order, so the names are sorted. Comparing the whole list also
// reveals temporary files left behind.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& item : fs::directory_iterator(folder)) out.push_back(item.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

BindingEntry sample_entry() {
  BindingEntry entry;
  entry.local_key = "row-7";
  entry.hub_row_id = "row-7";
  entry.origin = "https://app.example";
  entry.org_id = "org-1";
  entry.device_token_hash = "d0";
  entry.api_base = "https://api.example";
  entry.bound_at = *corvane::parse_rfc3339("2025-03-01T08:30:05Z");
  return entry;
}

}  // namespace

TEST(BindingsStoreFile, MissingFileLoadsEmptyAndTheFirstSaveCreatesPrivateFolderAndFile) {
  TempDir dir;
  // Neither level exists, so the save has to create both, and each must come out private.
  const fs::path folder = dir / "a" / "b";
  BindingsStore store(folder);
  EXPECT_FALSE(store.load_failed_for_tests());
  auto file = store.file().write_blocking();
  EXPECT_EQ(file->roster_epoch, 0u);
  EXPECT_TRUE(file->entries.empty());
  EXPECT_EQ(file->folder, folder);

  file->entries.push_back(sample_entry());
  ASSERT_TRUE(save_bindings_file(*file));
  // The save raises the epoch in the caller's object too, which is why the reloaded file can equal
  // it below.
  EXPECT_EQ(file->roster_epoch, 1u);
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "bindings.toml"), 0600u);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"bindings.toml"});

  auto reloaded = load_bindings_file(folder);
  ASSERT_TRUE(reloaded) << reloaded.error().text;
  EXPECT_EQ(*reloaded, *file);

  // The update service reads these three keys with a standard TOML reader.
  const toml::table root = toml::parse(read_file(folder / "bindings.toml"));
  EXPECT_EQ(root["roster_epoch"].value<std::int64_t>(), 1);
  const auto* entry = root["entries"][0].as_table();
  // as_table gives null when the entry is missing or of another type, so the test stops before
  // dereferencing it.
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ((*entry)["hub_row_id"].value<std::string>(), "row-7");
  EXPECT_EQ((*entry)["device_token_hash"].value<std::string>(), "d0");
  EXPECT_EQ((*entry)["api_base"].value<std::string>(), "https://api.example");
}

TEST(BindingsStoreFile, EmptyOrBlankFileLoadsEmpty) {
  // A file without keys is valid and loads with the same values as a missing one.
  for (const std::string text : {"", "  \n\t\n", "# nothing yet\n"}) {
    TempDir dir;
    write_file(dir / "bindings.toml", text);
    auto file = load_bindings_file(dir.path());
    ASSERT_TRUE(file) << file.error().text;
    EXPECT_EQ(file->roster_epoch, 0u);
    EXPECT_TRUE(file->entries.empty());
    EXPECT_FALSE(file->legacy_slot);
  }
}

TEST(BindingsStoreFile, UnreadableFileFailsTheLoadAndIsKeptAsideByTheFirstSave) {
  struct Case {
    std::string name;
    void (*plant)(const fs::path& target);
    std::string error_prefix;
  };
  // The prefix tells which stage failed. Bytes that are not UTF-8 count as a read failure, even
  // inside a comment, while TOML that does not parse or has a wrong type counts as a parse failure
  // and names a line.
  const std::vector<Case> cases = {
      {"malformed", [](const fs::path& p) { write_file(p, "roster_epoch = 3\n[[entries]\nlocal_key = \"k\"\n"); },
       "解析名册失败: "},
      {"wrong type", [](const fs::path& p) { write_file(p, "roster_epoch = \"three\"\n"); }, "解析名册失败: "},
      {"not utf-8", [](const fs::path& p) { write_file(p, "roster_epoch = 1 # \xff\xfe\n"); }, "读取名册失败: "},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "读取名册失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir / "bindings.toml";
    c.plant(target);
    const bool planted_folder = fs::is_directory(target);
    const std::string original = planted_folder ? "" : read_file(target);

    auto loaded = load_bindings_file(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error().text, StartsWith(c.error_prefix));
    if (c.error_prefix == "解析名册失败: ") EXPECT_THAT(loaded.error().text, HasSubstr("line "));

    corvane::testing::LogCapture log;
    // Construction does not fail on a bad file: the store keeps the error and starts with empty
    // contents that can still be saved.
    BindingsStore store(dir.path());
    ASSERT_TRUE(store.load_failed_for_tests());
    EXPECT_EQ(store.load_error()->text, loaded.error().text);
    auto file = store.file().write_blocking();
    EXPECT_TRUE(file->entries.empty());
    // This save must move the old file aside before it puts the new one in place, or the only copy
    // of the old contents would be lost.
    ASSERT_TRUE(save_bindings_file(*file));

    const auto names = names_in(dir.path());
    // The shorter name sorts first, so names[1] is the copy, for example
    // bindings.toml.bad-20250301T083005Z.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "bindings.toml");
    EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(bindings\.toml\.bad-\d{8}T\d{6}Z)"))) << names[1];
    if (planted_folder) {
      EXPECT_TRUE(fs::is_directory(dir / names[1]));
    } else {
      EXPECT_EQ(read_file(dir / names[1]), original);
    }
    ASSERT_EQ(log.messages("WARN").size(), 1u);
    EXPECT_THAT(log.messages("WARN")[0], HasSubstr((dir / names[1]).string()));
    auto reloaded = load_bindings_file(dir.path());
    ASSERT_TRUE(reloaded) << reloaded.error().text;
    // Counting starts again from 0, so the value is 1 even where the broken text said roster_epoch
    // = 3.
    EXPECT_EQ(reloaded->roster_epoch, 1u);

    // Only the first save moves a file aside.
    ASSERT_TRUE(save_bindings_file(*file));
    EXPECT_EQ(names_in(dir.path()).size(), 2u);
    EXPECT_EQ(log.messages("WARN").size(), 1u);
  }
}

TEST(BindingsStoreFile, AnUnreadableFileThatVanishedIsNotLookedForAgain) {
  TempDir dir;
  write_file(dir / "bindings.toml", "[[[");
  BindingsStore store(dir.path());
  ASSERT_TRUE(store.load_failed_for_tests());
  // The store has already recorded the failed load, yet nothing is left to move. The save has to
  // succeed without a copy instead of failing on the absent file.
  fs::remove(dir / "bindings.toml");
  auto file = store.file().write_blocking();
  ASSERT_TRUE(save_bindings_file(*file));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"bindings.toml"});
}

TEST(BindingsStoreFile, FailedSavesLeaveTheFileAsItWasWithTheEpochRaised) {
  struct Case {
    std::string name;
    // Prepares `dir`; returns the folder to save into.
    fs::path (*plant)(const fs::path& dir);
    BindingsTextWriter writer;
    std::string error_prefix;
  };
  // Writes half of the text but returns 0 for success, so only a check of the size before the
  // replacement can notice. Of 100 bytes, 50 would reach the file.
  const BindingsTextWriter short_writer = [](int fd, std::string_view text) {
    const auto half = text.substr(0, text.size() / 2);
    return ::write(fd, half.data(), half.size()) == static_cast<ssize_t>(half.size()) ? 0 : EIO;
  };
  const std::vector<Case> cases = {
      {"folder is a file",
       [](const fs::path& dir) {
         write_file(dir / "cfg", "plain file");
         return dir / "cfg";
       },
       nullptr, "创建名册目录失败: "},
      {"folder below a file",
       [](const fs::path& dir) {
         write_file(dir / "cfg", "plain file");
         return dir / "cfg" / "sub";
       },
       nullptr, "创建名册目录失败: "},
      {"temporary name is a folder",
       [](const fs::path& dir) {
         fs::create_directory(dir / "bindings.toml.new");
         return dir;
       },
       nullptr, "写入名册失败: "},
      {"temporary name is a symlink",
       [](const fs::path& dir) {
         // Following the link would overwrite elsewhere, whose content is compared after the save.
         write_file(dir / "elsewhere", "not ours");
         fs::create_symlink(dir / "elsewhere", dir / "bindings.toml.new");
         return dir;
       },
       nullptr, "写入名册失败: "},
      {"temporary name is a fifo",
       [](const fs::path& dir) {
         // A plain open for writing waits for a reader, and this fifo has none, so a save that
         // opened it that way would hang here.
         EXPECT_EQ(::mkfifo((dir / "bindings.toml.new").c_str(), 0600), 0);
         return dir;
       },
       nullptr, "写入名册失败: "},
      {"short temporary file", [](const fs::path& dir) { return dir; }, short_writer,
       "名册临时文件字节数不符，放弃替换"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string before = "roster_epoch = 5\ndevice_mappings = []\n";
    write_file(dir / "bindings.toml", before);
    write_file(dir / "elsewhere", "not ours");
    const fs::path folder = c.plant(dir.path());
    const std::string cfg_before = fs::is_regular_file(dir / "cfg") ? read_file(dir / "cfg") : "";

    BindingsFile file;
    file.folder = folder;
    // Matches the epoch on disk, so that 6 in memory beside 5 in the file shows the raise
    // happening even for a failed save.
    file.roster_epoch = 5;
    file.entries.push_back(sample_entry());
    auto saved = c.writer ? save_bindings_file(file, c.writer) : save_bindings_file(file);
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().text, StartsWith(c.error_prefix));
    // A prefix ending in a blank is followed by details of the failure. The short-file message has
    // none, so it must match in full.
    if (c.error_prefix.back() != ' ') EXPECT_EQ(saved.error().text, c.error_prefix);
    EXPECT_EQ(file.roster_epoch, 6u);
    EXPECT_EQ(file.entries.size(), 1u);
    EXPECT_EQ(read_file(dir / "bindings.toml"), before);
    EXPECT_EQ(read_file(dir / "elsewhere"), "not ours");
    if (!cfg_before.empty()) EXPECT_EQ(read_file(dir / "cfg"), cfg_before);
  }
}

TEST(BindingsStoreFile, EverySaveRaisesTheEpochWhichStopsAtTheTomlLimit) {
  TempDir dir;
  BindingsFile file;
  file.folder = dir.path();
  ASSERT_TRUE(save_bindings_file(file));
  ASSERT_TRUE(save_bindings_file(file));
  EXPECT_EQ(file.roster_epoch, 2u);
  EXPECT_EQ(load_bindings_file(dir.path())->roster_epoch, 2u);

  // Two saves from one below the limit: the first reaches 9223372036854775807, the largest signed
  // 64-bit value, and the second stays there instead of wrapping around.
  file.roster_epoch = kMaxRosterEpoch - 1;
  ASSERT_TRUE(save_bindings_file(file));
  ASSERT_TRUE(save_bindings_file(file));
  EXPECT_EQ(file.roster_epoch, kMaxRosterEpoch);
  EXPECT_THAT(read_file(dir / "bindings.toml"), HasSubstr("roster_epoch = 9223372036854775807\n"));
  EXPECT_EQ(load_bindings_file(dir.path())->roster_epoch, kMaxRosterEpoch);
}

TEST(BindingsStoreFile, SaveNarrowsAWiderLeftoverTemporaryFile) {
  TempDir dir;
  // Far longer than the new text, so bytes left over from it would show up in the final
  // comparison.
  write_file(dir / "bindings.toml.new", std::string(4096, 'x'));
  // The temporary file becomes bindings.toml, so its wider mode would carry over unless the save
  // narrows it.
  ASSERT_EQ(::chmod((dir / "bindings.toml.new").c_str(), 0644), 0);
  BindingsFile file;
  file.folder = dir.path();
  ASSERT_TRUE(save_bindings_file(file));
  EXPECT_EQ(mode_of(dir / "bindings.toml"), 0600u);
  EXPECT_EQ(read_file(dir / "bindings.toml"), "roster_epoch = 1\nentries = []\ndevice_mappings = []\n");
}
