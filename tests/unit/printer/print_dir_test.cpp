// The private folder of temporary print files: private, reused within the process, and gone when
// the process ends, whether it returns normally or ends the program's way (_exit after removing
// its temporary folders).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/devices/printer/printer_registry.hpp"
#include "core/platform/private_temp_dir.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::devices {
namespace {

namespace fs = std::filesystem;

enum class Ending { kNormalExit, kProgramExit };

// Runs a child that writes a print file under TMPDIR=`parent` and ends as told; the folder's path
// as the child saw it.
std::string folder_of_child(const fs::path& parent, Ending ending) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::setenv("TMPDIR", parent.c_str(), 1);
    const auto file = write_private_print_file("quillory-hub-doc-1.pdf", "%PDF-1.4\n");
    const std::string text = file ? file->parent_path().string() : std::string();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::close(pipe_fds[1]);
    if (ending == Ending::kProgramExit) {
      platform::remove_process_temp_folders();
      ::_exit(file ? 0 : 1);
    }
    std::exit(file ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string path;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) path.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return path;
}

TEST(PrivatePrintDir, IsPrivateAndReused) {
  testing::TempDir parent;
  testing::ScopedEnv tmpdir("TMPDIR", parent.path().c_str());
  const auto dir = private_print_dir();
  ASSERT_TRUE(dir) << dir.error().text;
  EXPECT_EQ(dir->parent_path(), parent.path());
  EXPECT_TRUE(dir->filename().string().starts_with("quillory-hub-print-"));
  struct stat info {};
  ASSERT_EQ(::lstat(dir->c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  const auto file = write_private_print_file("quillory-hub-doc-2.pdf", "x");
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(file->parent_path(), *dir);
  EXPECT_EQ(private_print_dir().value(), *dir);
  platform::remove_process_temp_folders();
  EXPECT_FALSE(fs::exists(*dir));
}

TEST(PrivatePrintDir, LeavesNothingBehindWhenTheProcessEnds) {
  for (const Ending ending : {Ending::kNormalExit, Ending::kProgramExit}) {
    testing::TempDir parent;
    const std::string folder = folder_of_child(parent.path(), ending);
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(fs::path(folder).parent_path(), parent.path());
    EXPECT_TRUE(fs::is_empty(parent.path())) << folder;
  }
}

}  // namespace
}  // namespace corvane::devices
