// The process's private temporary folder: private, made again when removed, exclusive files, gone
// after a normal exit.
#include "core/platform/private_temp_dir.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/unique_fd.hpp"
#include "core/platform/process.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/local_account.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSecret = "Vq7-camera-secret";

// Helper mode: this test binary, started again with kTempHelperVar set, plays a run of the hub.
// "hold": writes an input list naming a camera login for a child that holds it (as a recorder's
// ffmpeg), prints the list's path and waits to be killed. "start": a start that makes its private
// folder, prints it and ends normally.
constexpr const char* kTempHelperVar = "CORVANE_TEMP_DIR_TEST_HELPER";
const bool kTempHelperMode = [] {
  const char* mode = std::getenv(kTempHelperVar);
  if (mode == nullptr) return false;
  std::string line;
  if (std::string_view(mode) == "hold") {
    auto list = write_held_private_file(
        "input-", ".ffconcat",
        std::string("ffconcat version 1.0\nfile 'rtsp://viewer:") + kSecret + "@127.0.0.1:9/c'\n");
    if (!list) ::_exit(3);
    Command child;
    child.program = "sleep";
    child.args = {"600"};
    child.held_files.push_back(*list);
    auto running = spawn(child);
    if (!running) ::_exit(3);
    line = (*list)->path().string() + "\n";
    if (::write(1, line.data(), line.size()) < 0) ::_exit(4);
    for (;;) ::pause();
  }
  const auto dir = private_temp_dir();
  if (!dir) ::_exit(3);
  line = dir->string() + "\n";
  if (::write(1, line.data(), line.size()) < 0) ::_exit(4);
  std::exit(0);
}();

struct HelperRun {
  Child child;
  std::string line;
};

HelperRun run_helper(const char* mode, const fs::path& parent) {
  Command helper;
  helper.program = fs::read_symlink("/proc/self/exe").string();
  helper.args = {"--gtest_filter=-*"};
  helper.env = Environment::inherited().set(kTempHelperVar, mode).set("TMPDIR", parent.string());
  helper.std_out = Output::pipe();
  auto child = spawn(helper);
  EXPECT_TRUE(child) << child.error().text;
  if (!child) return {};
  UniqueFd out = child->take_stdout_pipe();
  std::string line;
  char c = 0;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  return {std::move(*child), line};
}

// Every file under `root` whose bytes hold the secret.
std::vector<fs::path> files_with_secret(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
    if (entry.is_regular_file() && testing::read_file(entry.path()).find(kSecret) != std::string::npos) {
      found.push_back(entry.path());
    }
  }
  return found;
}

TEST(PrivateTempDir, IsPrivateAndComesBackWhenRemoved) {
  const auto first = private_temp_dir();
  ASSERT_TRUE(first) << first.error().text;
  struct stat info{};
  ASSERT_EQ(::lstat(first->c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(private_temp_dir().value(), *first);

  const auto file = create_private_temp_file_for_tests("grab-1.jpg");
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(file->parent_path(), *first);
  ASSERT_EQ(::stat(file->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // An existing name is never opened again.
  EXPECT_FALSE(create_private_temp_file_for_tests("grab-1.jpg"));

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

// Runs killed with kill -9 while a child read its login list, each followed by a start: no copy
// of the login is left beyond that start. A live run's folder, another account's folder under a gone owner's name, and
// one whose owner still holds its lock (an owner this pid namespace cannot see) stay.
TEST(PrivateTempDir, TheNextStartRemovesWhatKilledRunsLeftAndNothingElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to add another account";
  testing::TempDir parent;
  fs::permissions(parent.path(), fs::perms::all | fs::perms::sticky_bit);
  testing::LocalAccount other("tmpowner");

  HelperRun live = run_helper("hold", parent.path());
  ASSERT_FALSE(live.line.empty());
  // Each killed run leaves its list; the next run's start removes it.
  fs::path killed_list;
  pid_t gone_pid = 0;
  for (int run = 0; run < 2; ++run) {
    HelperRun killed = run_helper("hold", parent.path());
    ASSERT_FALSE(killed.line.empty()) << "the run wrote no list";
    if (!killed_list.empty()) EXPECT_FALSE(fs::exists(killed_list.parent_path())) << "the earlier run's folder stayed";
    killed_list = killed.line;
    gone_pid = killed.child.pid();
    ASSERT_TRUE(killed.child.signal(SIGKILL));
    ASSERT_TRUE(killed.child.wait_for(30s).value());
    ASSERT_TRUE(fs::exists(killed_list)) << "kill -9 left no list to clean";
  }

  const std::string gone_name = "corvane-" + std::to_string(gone_pid) + "-1-";
  const fs::path others = parent / (gone_name + "aaaaaa");
  auto made = testing::run_tool(other.as({"/bin/mkdir", "-m", "700", others.string()}), parent / "mkdir.log");
  ASSERT_EQ(made, 0);
  const fs::path held = parent / (gone_name + "bbbbbb");
  ASSERT_TRUE(fs::create_directory(held));
  fs::permissions(held, fs::perms::owner_all);
  UniqueFd holder(::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  const fs::path unheld = parent / (gone_name + "cccccc");
  ASSERT_TRUE(fs::create_directory(unheld));
  fs::permissions(unheld, fs::perms::owner_all);

  HelperRun start = run_helper("start", parent.path());
  ASSERT_FALSE(start.line.empty());
  EXPECT_EQ(start.child.wait_for(30s).value(), (ExitStatus{0, std::nullopt}));

  EXPECT_FALSE(fs::exists(killed_list.parent_path())) << killed_list;
  EXPECT_EQ(files_with_secret(parent.path()), std::vector<fs::path>{fs::path(live.line)})
      << "only the live run's list names the login";
  EXPECT_TRUE(fs::exists(others)) << "another account's folder was removed";
  EXPECT_TRUE(fs::exists(held)) << "a held folder was removed";
  EXPECT_FALSE(fs::exists(unheld)) << "an abandoned folder of ours stayed";
  fs::remove_all(others);
}

}  // namespace
}  // namespace corvane::platform
