// A program started detached: no child of ours, a session of its own, standard streams on
// /dev/null, and the start's failure reported.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/platform/process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::platform {
namespace {

namespace ct = corvane::testing;
namespace fs = std::filesystem;

// The program writes its /proc stat line and where its standard streams lead into `out`.
const char* kReportScript =
    "s=$(cat /proc/$$/stat); f0=$(readlink /proc/$$/fd/0); f1=$(readlink /proc/$$/fd/1); "
    "f2=$(readlink /proc/$$/fd/2); printf '%s\\n%s\\n%s\\n%s\\n' \"$s\" \"$f0\" \"$f1\" \"$f2\" > \"$1.tmp\" && "
    "mv \"$1.tmp\" \"$1\"";

TEST(SpawnDetached, ProgramRunsInItsOwnSessionAndIsNoChildOfOurs) {
  ct::TempDir dir;
  const fs::path out = dir.path() / "report";
  ASSERT_TRUE(spawn_detached({"/bin/sh", "-c", kReportScript, "sh", out.string()}).has_value());
  ASSERT_TRUE(ct::eventually([&] { return fs::exists(out); }));

  std::istringstream lines(ct::read_file(out));
  std::string stat, in, std_out, std_err;
  std::getline(lines, stat);
  std::getline(lines, in);
  std::getline(lines, std_out);
  std::getline(lines, std_err);
  // After the command's closing parenthesis: state, parent, process group, session.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t parent = 0, group = 0, session = 0;
  fields >> state >> parent >> group >> session;
  EXPECT_NE(parent, ::getpid());
  EXPECT_NE(session, ::getsid(0));
  EXPECT_NE(group, ::getpgrp());
  EXPECT_EQ(group, session);
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(std_out, "/dev/null");
  EXPECT_EQ(std_err, "/dev/null");

  // The middle process is reaped already and the program is not ours to reap.
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(SpawnDetached, ProgramsThatCannotStartFail) {
  ct::TempDir dir;
  const fs::path plain = dir.path() / "not-executable";
  ct::write_file(plain, "#!/bin/sh\n");
  const struct {
    std::vector<std::string> argv;
    std::string error;
  } cases[] = {
      {{(dir.path() / "missing").string()},
       "cannot start " + (dir.path() / "missing").string() + ": No such file or directory"},
      {{plain.string()}, "cannot start " + plain.string() + ": Permission denied"},
      {{"corvane-no-such-program"}, "cannot start corvane-no-such-program: No such file or directory"},
      {{}, "cannot start a program without a name"},
  };
  for (const auto& c : cases) {
    const Status started = spawn_detached(c.argv);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().text, c.error);
  }
}

}  // namespace
}  // namespace corvane::platform
