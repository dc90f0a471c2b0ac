// The process checks the bench and the desktop tests share (tests/support/proc_tree.hpp): an exited
// child that nobody has reaped yet keeps its pid, its name and its /proc entry, and kill(pid, 0)
// still succeeds on it; it must read as ended all the same.
#include "tests/support/proc_tree.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"

extern char** environ;

namespace corvane::testing {
namespace {

pid_t spawn_child(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  return pid;
}

bool in_own_tree(pid_t pid) {
  const auto tree = process_tree(::getpid());
  return std::find(tree.begin(), tree.end(), pid) != tree.end();
}

TEST(ProcTree, AnExitedUnreapedChildReadsAsEnded) {
  const pid_t child = spawn_child({"true"});
  ASSERT_GT(child, 0);
  // Waits for the exit and leaves the child unreaped: a zombie.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(process_state(child), 'Z');
  EXPECT_EQ(::kill(child, 0), 0) << "a zombie still answers kill(pid, 0)";
  EXPECT_TRUE(process_ended(child));
  EXPECT_EQ(process_name(child), "");
  EXPECT_FALSE(in_own_tree(child));

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(process_ended(child));
  EXPECT_EQ(process_state(child), 0);
}

TEST(ProcTree, ARunningChildReadsAsRunningUntilItEnds) {
  const pid_t child = spawn_child({"sleep", "60"});
  ASSERT_GT(child, 0);
  ASSERT_TRUE(eventually([&] { return process_name(child) == "sleep"; }));
  EXPECT_FALSE(process_ended(child));
  EXPECT_NE(process_state(child), 0);
  EXPECT_TRUE(in_own_tree(child));

  ::kill(child, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(process_ended(child));
  EXPECT_FALSE(in_own_tree(child));
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace
}  // namespace corvane::testing
