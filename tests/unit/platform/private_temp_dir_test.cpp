// The process's private temporary folder: private, made again when removed, exclusive files, gone
// after a normal exit.
#include "core/platform/private_temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(PrivateTempDir, IsPrivateAndComesBackWhenRemoved) {
  const auto first = private_temp_dir();
  ASSERT_TRUE(first) << first.error().text;
  struct stat info{};
  ASSERT_EQ(::lstat(first->c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(private_temp_dir().value(), *first);

  const auto file = create_private_temp_file("grab-1.jpg");
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(file->parent_path(), *first);
  ASSERT_EQ(::stat(file->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // An existing name is never opened again.
  EXPECT_FALSE(create_private_temp_file("grab-1.jpg"));

  testing::TempDir parent;
  testing::ScopedEnv tmpdir("TMPDIR", parent.path().c_str());
  fs::remove_all(*first);
  const auto again = private_temp_dir();
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->parent_path(), parent.path());
  EXPECT_TRUE(fs::is_directory(*again));
  fs::remove_all(*again);  // the next user makes its own under the usual parent
}

TEST(PrivateTempDir, IsRemovedAtNormalExit) {
  testing::TempDir parent;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::setenv("TMPDIR", parent.path().c_str(), 1);
    const auto dir = private_temp_dir();
    const std::string text = dir ? dir->string() : std::string();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::close(pipe_fds[1]);
    std::exit(dir ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string path;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    path.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_FALSE(path.empty());
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace corvane::platform
