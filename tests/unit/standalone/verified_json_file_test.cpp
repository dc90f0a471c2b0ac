// Whole-file replacement through the fixed ".new" sibling: the new content lands whole, every
// failure names its step and leaves the previous file as it was.
#include "core/standalone/files/verified_json_file.hpp"

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::standalone;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using ::testing::StartsWith;

namespace {

// The 07777 mask drops the file-type bits, so a regular file's 0100600 compares equal to 0600
// while setuid, setgid and sticky bits would still show. If stat fails, the zeroed struct yields
// 0, which matches none of the modes expected below.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(VerifiedJsonFile, SiblingReplacesTheExtension) {
  EXPECT_EQ(verified_write_sibling("/a/standalone-pairing.json"), "/a/standalone-pairing.new");
  // Both .json and .jsonl end up as .new, so two targets in one folder that differ only in
  // extension would share a sibling.
  EXPECT_EQ(verified_write_sibling("/a/standalone-outbox.jsonl"), "/a/standalone-outbox.new");
}

TEST(VerifiedJsonFile, CreatesPrivateFoldersAndReplacesTheFileWhole) {
  TempDir dir;
  const auto target = dir.path() / "conf" / "standalone" / "standalone-pairing.json";
  ASSERT_TRUE(write_verified_json_file(target, "{\n  \"a\": 1\n}"));
  EXPECT_EQ(read_file(target), "{\n  \"a\": 1\n}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(target.parent_path()), 0700u);
  // Neither folder exists before the call, so this checks that the outer created level is private
  // too, not just the innermost.
  EXPECT_EQ(mode_of(target.parent_path().parent_path()), 0700u);

  // A sibling left by an earlier attempt, world-readable, is overwritten and narrowed.
  write_file(verified_write_sibling(target), "leftover text that is longer than the new content");
  ::chmod(verified_write_sibling(target).c_str(), 0644);
  // The leftover is longer than "{}", so a write that failed to truncate would leave a tail
  // behind. Its 0644 mode matters because open() applies a mode only when it creates a file.
  ASSERT_TRUE(write_verified_json_file(target, "{}"));
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(std::filesystem::exists(verified_write_sibling(target)));
}

TEST(VerifiedJsonFile, EachFailedStepKeepsTheOldFile) {
  struct Case {
    const char* name;
    // Runs once the target already holds "old"; the lambdas capture nothing, so they convert to
    // this plain pointer.
    void (*arrange)(const std::filesystem::path& target);
    const char* error_prefix;
  };
  const Case cases[] = {
      {"sibling is a folder",
       [](const std::filesystem::path& t) { std::filesystem::create_directory(verified_write_sibling(t)); },
       "写临时文件失败："},
      {"sibling is a symlink",
       [](const std::filesystem::path& t) {
         // The link dangles: a write that followed it would create "elsewhere", which the end of
         // the loop checks for.
         std::filesystem::create_symlink(t.parent_path() / "elsewhere", verified_write_sibling(t));
       },
       "写临时文件失败："},
      {"target cannot be replaced",
       [](const std::filesystem::path& t) {
         // A regular file cannot be renamed over a directory, so the sibling gets written and only
         // the last step fails.
         std::filesystem::remove(t);
         std::filesystem::create_directories(t / "inside");
       },
       "原子替换失败："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto target = dir.path() / "standalone-index.json";
    write_file(target, "old");
    c.arrange(target);
    const Status written = write_verified_json_file(target, "new content");
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().text, StartsWith(c.error_prefix));
    // Strictly longer than the prefix, so some reason must follow it.
    EXPECT_GT(written.error().text.size(), std::string_view(c.error_prefix).size());
    // In the last case the target is a directory by now, so there is no old content to compare.
    if (std::filesystem::is_regular_file(target)) EXPECT_EQ(read_file(target), "old");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
  }
}

TEST(VerifiedJsonFile, AFileWhereTheFolderGoesFailsTheFolderStep) {
  TempDir dir;
  write_file(dir.path() / "standalone", "not a folder");
  const Status written = write_verified_json_file(dir.path() / "standalone" / "standalone-pairing.json", "{}");
  ASSERT_FALSE(written);
  // The tail is the system's English text for ENOTDIR, matched exactly.
  EXPECT_EQ(written.error().text, "建目录失败：Not a directory");
}

TEST(VerifiedJsonFile, ASizeMismatchAbandonsTheWriteAndLeavesTheSibling) {
  TempDir dir;
  const auto target = dir.path() / "standalone-pairing.json";
  write_file(target, "old");
  VerifiedWriteOptions options;
  // Cuts the 11 bytes of "new content" to 3 through the open descriptor, just before the sizes are
  // compared. A failed ASSERT here leaves only the lambda, not the test.
  options.before_size_check = [](int fd) { ASSERT_EQ(::ftruncate(fd, 3), 0); };
  const Status written = write_verified_json_file(target, "new content", options);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "临时文件字节数不符，放弃替换");
  EXPECT_EQ(read_file(target), "old");
  // The abandoned sibling stays on disk; a later write to the same target overwrites it, as the
  // replacement test above shows.
  EXPECT_TRUE(std::filesystem::exists(verified_write_sibling(target)));
}

}  // namespace
