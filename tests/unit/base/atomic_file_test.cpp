#include "core/base/atomic_file.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

}  // namespace

TEST(WriteFileAtomic, CreatesFileWithMode0600) {
  corvane::testing::TempDir dir;
  const auto target = dir / "state.json";
  const mode_t old_umask = ::umask(0);  // a permissive umask must not widen the mode
  auto written = write_file_atomic(target, "hello");
  ::umask(old_umask);
  ASSERT_TRUE(written.has_value()) << written.error().text;
  EXPECT_EQ(corvane::testing::read_file(target), "hello");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomic, ReplacesExistingFileAndItsMode) {
  corvane::testing::TempDir dir;
  const auto target = dir / "state.json";
  corvane::testing::write_file(target, "old content that is longer");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(target, "new").has_value());
  EXPECT_EQ(corvane::testing::read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(write_file_atomic(target, "").has_value());
  EXPECT_EQ(corvane::testing::read_file(target), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomic, BinaryContentIsKeptExactly) {
  corvane::testing::TempDir dir;
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>(i * 7));
  ASSERT_TRUE(write_file_atomic(dir / "blob", bytes).has_value());
  EXPECT_EQ(read_file_bytes(dir / "blob").value(), bytes);
}

// A write that fails half-way (the file size limit stands in for a full disk; root ignores
// permissions, not RLIMIT_FSIZE) leaves the old file byte-identical and no temporary file.
TEST(WriteFileAtomic, FailureWhileWritingKeepsOldFileAndRemovesTemporary) {
  corvane::testing::TempDir dir;
  const auto target = dir / "state.json";
  const std::string old_content = "{\"old\":true}\n";
  corvane::testing::write_file(target, old_content);
  ::chmod(target.c_str(), 0640);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    auto written = write_file_atomic(target, std::string(1 << 20, 'x'));
    if (written) ::_exit(11);
    // The error names the OS reason.
    ::_exit(written.error().text.find("File too large") != std::string::npos ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(corvane::testing::read_file(target), old_content);
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomic, FailedRenameRemovesTemporary) {
  corvane::testing::TempDir dir;
  // A non-empty folder cannot be replaced by a file.
  const auto target = dir / "taken";
  fs::create_directory(target);
  corvane::testing::write_file(target / "inside", "keep");
  auto written = write_file_atomic(target, "data");
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().text.find("cannot rename"), std::string::npos) << written.error().text;
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(corvane::testing::read_file(target / "inside"), "keep");
}

TEST(WriteFileAtomic, MissingFolderIsAnError) {
  corvane::testing::TempDir dir;
  auto written = write_file_atomic(dir / "nope" / "state.json", "data");
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().text.find("No such file or directory"), std::string::npos) << written.error().text;
}

TEST(ReadFile, MissingFileIsDistinguishable) {
  corvane::testing::TempDir dir;
  auto maybe = read_file_if_exists(dir / "absent");
  ASSERT_TRUE(maybe.has_value());
  EXPECT_FALSE(maybe->has_value());
  EXPECT_FALSE(read_file_if_exists(dir / "absent" / "deeper").value().has_value());

  auto bytes = read_file_bytes(dir / "absent");
  ASSERT_FALSE(bytes.has_value());
  EXPECT_NE(bytes.error().text.find("No such file or directory"), std::string::npos);

  corvane::testing::write_file(dir / "present", "abc");
  EXPECT_EQ(read_file_if_exists(dir / "present").value().value(), "abc");
  EXPECT_EQ(read_file_bytes(dir / "present").value(), "abc");

  // A folder is not a readable file and not "missing" either.
  EXPECT_FALSE(read_file_if_exists(dir.path()).has_value());
}

TEST(WriteFileAtomic, SizeCheckPassesForACompleteFile) {
  corvane::testing::TempDir dir;
  AtomicWriteStep step = AtomicWriteStep::kCreate;
  AtomicWriteOptions options;
  options.check_size = true;
  options.failed_step = &step;
  auto written = write_file_atomic(dir / "state.json", "twelve bytes", options);
  ASSERT_TRUE(written.has_value()) << written.error().text;
  EXPECT_EQ(step, AtomicWriteStep::kNone);
  EXPECT_EQ(corvane::testing::read_file(dir / "state.json"), "twelve bytes");
}

// Another writer shortening the temporary file between the write and the rename stands in for an
// interleaved save; the size check stops the replacement.
TEST(WriteFileAtomic, SizeCheckRefusesAShortTemporaryFile) {
  corvane::testing::TempDir dir;
  const auto target = dir / "state.json";
  corvane::testing::write_file(target, "old");
  AtomicWriteStep step = AtomicWriteStep::kNone;
  AtomicWriteOptions options;
  options.check_size = true;
  options.failed_step = &step;
  options.before_size_check = [](int fd) { ASSERT_EQ(::ftruncate(fd, 3), 0); };
  auto written = write_file_atomic(target, "new content", options);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(step, AtomicWriteStep::kSize);
  EXPECT_NE(written.error().text.find("is 3 bytes, expected 11"), std::string::npos) << written.error().text;
  EXPECT_EQ(corvane::testing::read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomic, ReportsTheFailedStep) {
  corvane::testing::TempDir dir;
  AtomicWriteStep step = AtomicWriteStep::kNone;
  AtomicWriteOptions options;
  options.failed_step = &step;
  ASSERT_FALSE(write_file_atomic(dir / "nope" / "state.json", "x", options).has_value());
  EXPECT_EQ(step, AtomicWriteStep::kCreate);
  fs::create_directory(dir / "taken");
  corvane::testing::write_file(dir / "taken" / "inside", "keep");
  options.check_size = true;
  ASSERT_FALSE(write_file_atomic(dir / "taken", "x", options).has_value());
  EXPECT_EQ(step, AtomicWriteStep::kRename);
}

TEST(WriteFileAtomic, LeftoversOfKilledWritesAreRemovedAndNothingElse) {
  corvane::testing::TempDir dir;
  const fs::path target = dir / "state.toml";
  corvane::testing::write_file(target, "old");
  // What a write killed before its rename leaves, and names that only look alike.
  for (const char* name :
       {".state.toml.tmp-0123456789ab", ".state.toml.tmp-ffffffffffff", ".state.toml.tmp-0123",
        ".state.toml.tmp-0123456789az", ".other.toml.tmp-0123456789ab", "state.toml.tmp-0123456789ab"}) {
    corvane::testing::write_file(dir / name, "partial");
  }
  EXPECT_EQ(remove_atomic_write_leftovers(target), 2u);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{".other.toml.tmp-0123456789ab", ".state.toml.tmp-0123",
                                      ".state.toml.tmp-0123456789az", "state.toml", "state.toml.tmp-0123456789ab"}));
  EXPECT_EQ(corvane::testing::read_file(target), "old");
  EXPECT_EQ(remove_atomic_write_leftovers(dir / "missing-folder" / "x"), 0u);
}
