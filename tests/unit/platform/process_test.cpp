#include "core/platform/process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/base/text.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/race.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::platform {
// Readable failure messages.
void PrintTo(const ExitStatus& status, std::ostream* os) { *os << status.describe(); }
}  // namespace corvane::platform

namespace asio = boost::asio;
namespace ct = corvane::testing;
namespace fs = std::filesystem;
using namespace corvane::platform;
using namespace std::chrono_literals;
using corvane::Result;

namespace {

constexpr const char* kHelperVar = "CORVANE_PROCESS_TEST_HELPER";

// Helper mode: this test binary, started again with kHelperVar set, starts a grandchild through the
// module, prints its pid and hangs until killed. Runs before gtest's main.
// With the value "survive", the grandchild is the command of kSurviveVar ("\x1f"-separated), started
// without the death signal, and the helper exits at once.
constexpr const char* kSurviveVar = "CORVANE_PROCESS_TEST_SURVIVOR";
// With the value "graceful", the grandchild is the command of kSurviveVar, asking SIGINT as its
// death signal, and the helper holds a crowd of idle threads, as the hub does, until killed.
// With kTouchVar set, the helper first fills that many MiB (as a hub after a big parse), and writes
// them over once the child runs (as a hub goes on changing its memory).
constexpr const char* kTouchVar = "CORVANE_PROCESS_TEST_TOUCH_MIB";
const bool kHelperMode = [] {
  if (std::getenv(kHelperVar) == nullptr) return false;
  if (std::string_view(std::getenv(kHelperVar)) == "graceful") {
    std::vector<std::string> words;
    std::istringstream in(std::getenv(kSurviveVar) != nullptr ? std::getenv(kSurviveVar) : "");
    for (std::string word; std::getline(in, word, '\x1f');) words.push_back(word);
    if (words.empty()) ::_exit(5);
    for (int i = 0; i < 24; ++i) {
      std::thread([] {
        for (;;) ::pause();
      }).detach();
    }
    const std::size_t touched = std::getenv(kTouchVar) != nullptr ? std::stoul(std::getenv(kTouchVar)) << 20 : 0;
    std::vector<char> held(touched, 'a');
    Command child_command;
    child_command.program = words.front();
    child_command.args.assign(words.begin() + 1, words.end());
    child_command.std_out = Output::discard();
    child_command.hub_death_signal = SIGINT;
    auto child = spawn(child_command);
    if (!child) ::_exit(3);
    std::fill(held.begin(), held.end(), 'b');
    const std::string line = std::to_string(child->pid()) + "\n";
    if (::write(1, line.data(), line.size()) < 0) ::_exit(4);
    for (;;) ::pause();
  }
  if (std::string_view(std::getenv(kHelperVar)) == "survive") {
    std::vector<std::string> words;
    std::istringstream in(std::getenv(kSurviveVar) != nullptr ? std::getenv(kSurviveVar) : "");
    for (std::string word; std::getline(in, word, '\x1f');) words.push_back(word);
    if (words.empty()) ::_exit(5);
    Command survivor;
    survivor.program = words.front();
    survivor.args.assign(words.begin() + 1, words.end());
    survivor.std_out = Output::discard();
    survivor.outlive_hub = true;
    auto child = spawn(survivor);
    if (!child) ::_exit(3);
    const std::string line = std::to_string(child->pid()) + "\n";
    if (::write(1, line.data(), line.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  Command sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"600"};
  sleeper.std_out = Output::discard();
  auto child = spawn(sleeper);
  if (!child) ::_exit(3);
  const std::string line = std::to_string(child->pid()) + "\n";
  if (::write(1, line.data(), line.size()) < 0) ::_exit(4);
  for (;;) ::pause();
  return true;
}();

ExitStatus exited(int code) { return {code, std::nullopt}; }
ExitStatus killed_by(int sig) { return {std::nullopt, sig}; }

struct ProcInfo {
  char state = '?';
  pid_t ppid = 0;
  unsigned long long start = 0;
};

std::optional<ProcInfo> proc_info(pid_t pid) {
  const std::string stat = ct::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  if (stat.empty() || close == std::string::npos) return std::nullopt;
  std::istringstream in(stat.substr(close + 2));
  ProcInfo info;
  in >> info.state >> info.ppid;
  std::string skip;
  for (int field = 5; field < 22; ++field) in >> skip;  // up to starttime, field 22
  in >> info.start;
  return info;
}

// Dead: gone from /proc, a zombie nobody reaped yet, or its pid now names another process.
bool ended(pid_t pid, unsigned long long start) {
  auto info = proc_info(pid);
  return !info || info->state == 'Z' || info->state == 'X' || info->start != start;
}

using ct::eventually;

Command python(std::string code, std::vector<std::string> extra = {}) {
  Command c;
  c.program = ct::kPython;
  c.args = {"-c", std::move(code)};
  c.args.insert(c.args.end(), extra.begin(), extra.end());
  return c;
}

Command program(std::string name, std::vector<std::string> args = {}) {
  Command c;
  c.program = std::move(name);
  c.args = std::move(args);
  return c;
}

RunResult run_ok(const Command& c) {
  auto r = run(c, 20s);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  return r ? *r : RunResult{};
}

std::string read_all(int fd) {
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0)
      data.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      return data;
  }
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

}  // namespace

// --- UTF-8 decoding -----------------------------------------------------------------------------

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  // Expected values agree with CPython's bytes.decode("utf-8", "replace").
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain ascii", "plain ascii"},
      {"", ""},
      {"ok\xff\xc3(", "ok" + R + R + "("},
      {"\xe2\x82", R},                      // truncated at the end
      {"\xe2\x82x", R + "x"},               // truncated in the middle
      {"\xed\xa0\x80", R + R + R},          // surrogate
      {"\xc0\xaf", R + R},                  // overlong two-byte
      {"\xe0\x80\xaf", R + R + R},          // overlong three-byte
      {"\xf4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
      {"\xf0\x9f\x98", R},
      {"\xf0\x9f\x98\x80z", "\xf0\x9f\x98\x80z"},
      {"\xef\xbf\xbd", R},  // a real U+FFFD stays one
      {"\x80\xbf", R + R},  // stray continuation bytes
      {"\xf5", R},
      {"a\xf1\x80\x80\xe1\x80\xc2"
       "b",
       "a" + R + R + R + "b"},
      {"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(corvane::text::to_valid_utf8(in), want) << ::testing::PrintToString(in);
}

TEST(Run, InvalidUtf8OutputIsReplaced) {
  auto r =
      run_ok(python("import sys; sys.stdout.buffer.write(b'ok\\xff\\xc3('); "
                    "sys.stderr.buffer.write(b'\\xe2\\x82')"));
  EXPECT_EQ(r.std_out, "ok\xEF\xBF\xBD\xEF\xBF\xBD(");
  EXPECT_EQ(r.std_err, "\xEF\xBF\xBD");
  EXPECT_TRUE(r.success());
}

// --- Arguments, environment, folder -----------------------------------------------------------------

TEST(Run, ArgumentsArriveVerbatimWithoutAShell) {
  ct::TempDir tmp;
  const std::string marker = (tmp / "expanded").string();
  const std::vector<std::string> args = {
      "two words",
      "\"double\" and 'single' quotes",
      "a; touch " + marker,
      "$(touch " + marker + ")",
      "`touch " + marker + "`",
      "${HOME} $HOME ~ * ?",
      "| > " + marker + " && ||",
      "",
      "back\\slash\nnew line\ttab",
      "\xff not utf-8",
  };
  // Compared as raw bytes (run() would decode them).
  auto c =
      spawn(python("import os, sys; sys.stdout.buffer.write(b'\\0'.join(os.fsencode(a) for a in sys.argv[1:]))", args));
  ASSERT_TRUE(c) << c.error().text;
  ASSERT_TRUE(c->wait_for(20s).value().value().success());
  std::vector<std::string> got;
  const std::string raw = c->take_stdout();
  std::size_t start = 0;
  for (std::size_t i = 0; i <= raw.size(); ++i) {
    if (i == raw.size() || raw[i] == '\0') {
      got.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  EXPECT_EQ(got, args);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Run, Environment) {
  ct::ScopedEnv hub_var("CORVANE_PROCESS_TEST_MARK", "from-hub");
  struct Case {
    const char* name;
    Environment env;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"inherit", Environment::inherited(), {"CORVANE_PROCESS_TEST_MARK=from-hub"}, {}},
      {"inherit plus overrides",
       Environment::inherited().set("FOO", "bar baz").set("CORVANE_PROCESS_TEST_MARK", "replaced"),
       {"FOO=bar baz", "CORVANE_PROCESS_TEST_MARK=replaced"},
       {"CORVANE_PROCESS_TEST_MARK=from-hub"}},
      {"inherit minus one",
       Environment::inherited().unset("CORVANE_PROCESS_TEST_MARK"),
       {},
       {"CORVANE_PROCESS_TEST_MARK"}},
  };
  for (const auto& c : cases) {
    Command cmd = program("/usr/bin/env");
    cmd.env = c.env;
    auto r = run_ok(cmd);
    const auto lines = split(r.std_out, '\n');
    for (const auto& want : c.present) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << c.name << ": " << want;
    }
    for (const auto& unwanted : c.absent) {
      EXPECT_EQ(r.std_out.find(unwanted), std::string::npos) << c.name << ": " << unwanted;
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "PATH=" + std::string(std::getenv("PATH"))), lines.end()) << c.name;
  }

  // An explicit list is all the child gets; "env" is still found without a PATH.
  Command only = program("env");
  only.env = Environment::only({{"FOO", "bar"}, {"EMPTY", ""}});
  EXPECT_EQ(run_ok(only).std_out, "FOO=bar\nEMPTY=\n");
}

TEST(Run, WorkingFolderAndRelativeProgram) {
  ct::TempDir tmp;
  Command cwd = python("import os; print(os.getcwd())");
  cwd.working_dir = tmp.path();
  EXPECT_EQ(run_ok(cwd).std_out, fs::canonical(tmp.path()).string() + "\n");

  // A program path holding '/' counts from the working folder.
  ct::write_file(tmp / "tool", "#!/bin/sh\necho tool ran\n");
  fs::permissions(tmp / "tool", fs::perms::owner_all);
  Command tool = program("./tool");
  tool.working_dir = tmp.path();
  EXPECT_EQ(run_ok(tool).std_out, "tool ran\n");
}

TEST(Spawn, StartFailuresNameTheProgramAndTheReason) {
  ct::TempDir tmp;
  ct::write_file(tmp / "plain.txt", "not a program");
  ::chmod((tmp / "plain.txt").c_str(), 0644);
  ct::write_file(tmp / "tool", "#!/bin/sh\necho hi\n");
  fs::permissions(tmp / "tool", fs::perms::owner_all);

  // The text, and its cause as the error carries it apart (the whole text when nothing stands in front).
  struct Case {
    const char* name;
    Command command;
    std::string want;
    std::string cause;
  };
  Command relative_path_entry = program("tool");
  relative_path_entry.working_dir = tmp.path();
  relative_path_entry.env = Environment::inherited().set("PATH", ".::tool-dir");
  Command missing_folder = program("true");
  missing_folder.working_dir = tmp / "missing";
  Command nul_arg = program("true", {std::string("a\0b", 3)});
  Command bad_env = program("true");
  bad_env.env = Environment::inherited().set("A=B", "x");
  const std::string enoent = "No such file or directory";

  const std::vector<Case> cases = {
      {"not on PATH", program("corvane-no-such-program"), "cannot start corvane-no-such-program: " + enoent, enoent},
      {"missing path", program("/nonexistent/tool"), "cannot start /nonexistent/tool: " + enoent, enoent},
      {"a name holding \": \"", program("/nonexistent/a: b"), "cannot start /nonexistent/a: b: " + enoent, enoent},
      {"not executable", program((tmp / "plain.txt").string()),
       "cannot start " + (tmp / "plain.txt").string() + ": Permission denied", "Permission denied"},
      {"a folder", program(tmp.path().string()), "cannot start " + tmp.path().string() + ": Permission denied",
       "Permission denied"},
      {"relative PATH entries skipped", relative_path_entry, "cannot start tool: " + enoent, enoent},
      {"missing working folder", missing_folder,
       "cannot start true: working folder " + (tmp / "missing").string() + ": " + enoent,
       "working folder " + (tmp / "missing").string() + ": " + enoent},
      {"NUL in an argument", nul_arg, "cannot start true: an argument holds a NUL byte",
       "an argument holds a NUL byte"},
      {"bad variable name", bad_env, "cannot start true: invalid environment variable name \"A=B\"",
       "invalid environment variable name \"A=B\""},
      {"no name", program(""), "cannot start a program without a name", "cannot start a program without a name"},
  };
  for (const auto& c : cases) {
    auto child = spawn(c.command);
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error().text, c.want) << c.name;
    EXPECT_EQ(child.error().cause(), c.cause) << c.name;
  }

  // The same folder as an absolute PATH entry works.
  Command found = program("tool");
  found.env = Environment::inherited().set("PATH", tmp.path().string());
  EXPECT_EQ(run_ok(found).std_out, "hi\n");
}

// --- Standard streams -------------------------------------------------------------------------------

TEST(Spawn, PipedInputIsWrittenWhileOutputIsRead) {
  // More than a pipe holds in both directions: writing all input before reading would deadlock.
  std::string input;
  for (int i = 0; input.size() < (3u << 20); ++i) {
    input += "line " + std::to_string(i);
    input.append(" \xff\x00\n", 4);  // a NUL and a byte that is no UTF-8 pass unchanged
  }
  Command cat = program("cat");
  cat.std_in = Input::bytes(input);
  cat.std_out = Output::capture(8u << 20);
  auto child = spawn(cat);
  ASSERT_TRUE(child) << child.error().text;
  auto st = child->wait_for(30s);
  ASSERT_TRUE(st && *st) << (st ? "timed out" : st.error().text);
  EXPECT_TRUE((*st)->success());
  EXPECT_EQ(child->take_stdout(), input);
  EXPECT_FALSE(child->stdout_truncated());
}

TEST(Spawn, InputNobodyReadsDoesNotHurtTheHub) {
  // The child exits without reading; the write fails with EPIPE instead of killing us by SIGPIPE.
  Command quitter = python("import os; os.close(0)");
  quitter.std_in = Input::bytes(std::string(4u << 20, 'x'));
  auto r = run(quitter, 20s);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->success());
}

TEST(Spawn, InputDefaultsToDevNull) {
  EXPECT_EQ(run_ok(program("readlink", {"/proc/self/fd/0"})).std_out, "/dev/null\n");
  EXPECT_EQ(run_ok(program("cat")).std_out, "");
}

TEST(Run, OutputCapKeepsTheHeadAndTheChildStillFinishes) {
  Command chatty = python(
      "import sys\n"
      "sys.stdout.write(''.join(str(i % 10) for i in range(2_000_000)))\n"
      "sys.stderr.write('e' * 300_000)\n"
      "sys.exit(0)\n");
  chatty.std_out = Output::capture(1000);
  chatty.std_err = Output::capture(10);
  auto r = run_ok(chatty);
  EXPECT_TRUE(r.success());
  EXPECT_FALSE(r.timed_out);
  std::string head;
  for (int i = 0; i < 1000; ++i) head.push_back(static_cast<char>('0' + i % 10));
  EXPECT_EQ(r.std_out, head);
  EXPECT_EQ(r.std_err, "eeeeeeeeee");
  EXPECT_TRUE(r.stdout_truncated);
  EXPECT_TRUE(r.stderr_truncated);
}

TEST(Run, DiscardedStreamIsNotCaptured) {
  Command both = python("import sys; print('out'); print('err', file=sys.stderr)");
  both.std_out = Output::discard();
  auto r = run_ok(both);
  EXPECT_EQ(r.std_out, "");
  EXPECT_EQ(r.std_err, "err\n");
  EXPECT_EQ(run_ok(program("readlink", {"/proc/self/fd/1"})).std_out.substr(0, 5), "pipe:");
  Command discard = program("readlink", {"/proc/self/fd/2"});
  discard.std_out = Output::capture();
  discard.std_err = Output::discard();
  EXPECT_EQ(run_ok(discard).std_out, "/dev/null\n");
}

TEST(Spawn, PipeModeHandsTheStreamToTheCaller) {
  Command lines = python("import sys, time; print('one', flush=True); time.sleep(0.1); print('two')");
  lines.std_out = Output::pipe();
  auto child = spawn(lines);
  ASSERT_TRUE(child) << child.error().text;
  UniqueFd out = child->take_stdout_pipe();
  ASSERT_TRUE(out);
  EXPECT_FALSE(child->take_stdout_pipe());
  EXPECT_EQ(read_line(out.get()), "one");
  EXPECT_EQ(read_all(out.get()), "two\n");
  EXPECT_EQ(child->wait_for(20s).value(), exited(0));
}

// --- Waiting, signals, reaping ----------------------------------------------------------------------

TEST(Run, ChildOutlivingItsTimeoutIsKilledWithItsGroupAndReaped) {
  // The child starts a grandchild in its own group, reports its pid and would sleep for a minute.
  auto r = run(python("import subprocess, time\n"
                      "p = subprocess.Popen(['sleep', '60'])\n"
                      "print(p.pid, flush=True)\n"
                      "time.sleep(60)\n"),
               3s);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->status, killed_by(SIGKILL));
  ASSERT_GT(r->pid, 0);

  // Reaped: no zombie of ours is left under that pid.
  auto left = proc_info(r->pid);
  EXPECT_TRUE(!left || left->ppid != ::getpid()) << "state " << left->state;

  // The grandchild went with the group (a zombie under init counts as gone).
  ASSERT_FALSE(r->std_out.empty()) << "the child printed nothing before its time-out";
  const pid_t grandchild = std::stoi(r->std_out);
  EXPECT_TRUE(eventually(
      [&] {
        auto info = proc_info(grandchild);
        return !info || info->state == 'Z' || info->state == 'X';
      },
      10s));
}

TEST(Child, ExitCodeAndSignalAreReported) {
  auto exiting = spawn(python("import sys; sys.exit(3)"));
  ASSERT_TRUE(exiting) << exiting.error().text;
  auto st = exiting->wait_for(20s);
  ASSERT_TRUE(st && *st);
  EXPECT_EQ(**st, exited(3));
  EXPECT_EQ((*st)->describe(), "exit code 3");
  EXPECT_EQ(exiting->wait_for(0ms).value(), exited(3));  // again: same answer, no error

  auto sleeping = spawn(program("sleep", {"30"}));
  ASSERT_TRUE(sleeping) << sleeping.error().text;
  EXPECT_EQ(sleeping->wait_for(50ms).value(), std::nullopt);
  ASSERT_TRUE(sleeping->signal(SIGTERM));
  auto ended_by = sleeping->wait();
  ASSERT_TRUE(ended_by) << ended_by.error().text;
  EXPECT_EQ(*ended_by, killed_by(SIGTERM));
  EXPECT_EQ(ended_by->describe(), "signal 15 (SIGTERM)");
  // After reaping, signals are a no-op rather than a shot at a recycled pid.
  EXPECT_TRUE(sleeping->signal(SIGKILL));
  EXPECT_TRUE(sleeping->kill_tree());
}

TEST(Child, RunningIsAnsweredFromThePidfdWithoutReaping) {
  auto child = spawn(program("true"));
  ASSERT_TRUE(child) << child.error().text;
  const pid_t pid = child->pid();
  ASSERT_TRUE(eventually([&] { return !child->running(); }, 20s));
  // Exited but not reaped: the pid still exists as our zombie, yet the answer is "not running".
  auto zombie = proc_info(pid);
  ASSERT_TRUE(zombie);
  EXPECT_EQ(zombie->state, 'Z');
  EXPECT_EQ(child->wait_for(20s).value(), exited(0));
  EXPECT_FALSE(proc_info(pid).has_value() && proc_info(pid)->ppid == ::getpid());
  EXPECT_FALSE(child->running());

  auto sleeper = spawn(program("sleep", {"30"}));
  ASSERT_TRUE(sleeper);
  EXPECT_TRUE(sleeper->running());
}

TEST(Child, DroppingARunningChildKillsAndReapsIt) {
  pid_t pid = 0;
  {
    auto child = spawn(program("sleep", {"30"}));
    ASSERT_TRUE(child) << child.error().text;
    pid = child->pid();
    ASSERT_TRUE(proc_info(pid));
  }
  auto left = proc_info(pid);
  EXPECT_TRUE(!left || left->ppid != ::getpid());
}

TEST(Child, AsyncWaitAndRunOnATaskRuntime) {
  asio::io_context io;
  std::optional<Result<RunResult>> ran;
  std::optional<Result<std::optional<ExitStatus>>> waited;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ran = co_await run_async(python("print('async')"), 20s);
        auto child = spawn(python("import sys; sys.exit(5)"));
        if (child) waited = co_await child->async_wait_for(20s);
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(ran && *ran);
  EXPECT_EQ((*ran)->std_out, "async\n");
  ASSERT_TRUE(waited && *waited);
  EXPECT_EQ(**waited, exited(5));
}

// A run that loses a race is cancelled: its child is killed and reaped before the run ends, long
// before its own time-out.
TEST(Child, CancelledRunAsyncKillsAndReapsItsChild) {
  ct::TempDir dir;
  const fs::path pid_file = dir / "pid";
  Command forever = program("/bin/sh", {"-c", "echo $$ > \"$0\"; exec sleep infinity", pid_file.string()});
  asio::io_context io;
  std::string outcome = "unfinished";
  std::optional<std::size_t> winner;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto running = [&]() -> asio::awaitable<void> {
          try {
            auto ran = co_await run_async(forever, 120s);
            outcome = ran ? (ran->timed_out ? "timed out" : "ended") : "failed: " + ran.error().text;
          } catch (const boost::system::system_error& e) {
            outcome = e.code() == asio::error::operation_aborted ? "cancelled" : e.what();
            throw;
          }
        };
        auto started = [&] { return eventually([&] { return ct::read_file(pid_file).ends_with("\n"); }); };
        auto first = co_await corvane::runtime::race(running(), corvane::runtime::run_blocking(started));
        winner = first.index();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(winner, std::optional<std::size_t>(1));
  EXPECT_EQ(outcome, "cancelled");
  const std::string pid_text = ct::read_file(pid_file);
  ASSERT_FALSE(pid_text.empty());
  const pid_t pid = std::stoi(pid_text);
  // Gone, not a zombie of ours: reaped before the cancellation went on.
  auto left = proc_info(pid);
  EXPECT_TRUE(!left || left->ppid != ::getpid()) << "state " << left->state;
}

// --- Containment and hygiene ------------------------------------------------------------------------

TEST(Containment, ChildLeadsItsOwnGroupAndDiesWithItsParent) {
  auto r =
      run_ok(python("import ctypes, os\n"
                    "libc = ctypes.CDLL(None, use_errno=True)\n"
                    "sig = ctypes.c_int(0)\n"
                    "libc.prctl(2, ctypes.byref(sig))  # PR_GET_PDEATHSIG\n"
                    "print(os.getpgid(0) == os.getpid(), sig.value)\n"));
  EXPECT_EQ(r.std_out, "True 9\n");
}

TEST(Containment, AChildMeantToOutliveTheHubHasNoParentDeathSignalButItsOwnGroup) {
  Command c = python(
      "import ctypes, os\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "sig = ctypes.c_int(-1)\n"
      "libc.prctl(2, ctypes.byref(sig))  # PR_GET_PDEATHSIG\n"
      "print(os.getpgid(0) == os.getpid(), sig.value)\n");
  c.outlive_hub = true;
  EXPECT_EQ(run_ok(c).std_out, "True 0\n");
}

TEST(Child, ReleasedChildKeepsRunning) {
  auto child = spawn(program("sleep", {"60"}));
  ASSERT_TRUE(child) << child.error().text;
  const pid_t pid = child->pid();
  UniqueFd watch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ASSERT_TRUE(watch);
  child->release();
  EXPECT_EQ(child->pid(), -1);
  EXPECT_FALSE(child->running());
  child = Child();  // dropping the empty handle kills nothing
  pollfd exited{watch.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&exited, 1, 0), 0) << "the released child was ended";
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(Spawn, BothStreamsIntoOneFile) {
  corvane::testing::TempDir dir;
  const fs::path log = dir / "out.log";
  corvane::testing::write_file(log, "before\n");
  UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(fd);
  Command c = program("sh", {"-c", "echo out; echo err >&2"});
  c.std_out = Output::file(fd.get());
  c.std_err = Output::file(fd.get());
  run_ok(c);
  EXPECT_EQ(corvane::testing::read_file(log), "before\nout\nerr\n");
  Command bad = program("true");
  bad.std_out = Output::file(-1);
  auto refused = spawn(bad);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("output file"), std::string::npos) << refused.error().text;
}

TEST(Containment, ChildOfAKilledParentEnds) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  Command helper = program(self.string(), {"--gtest_filter=-*"});
  helper.env = Environment::inherited().set(kHelperVar, "1");
  helper.std_out = Output::pipe();
  auto parent = spawn(helper);
  ASSERT_TRUE(parent) << parent.error().text;
  UniqueFd out = parent->take_stdout_pipe();
  const std::string line = read_line(out.get());
  ASSERT_FALSE(line.empty()) << "the helper reported no grandchild";
  const pid_t grandchild = std::stoi(line);
  auto before = proc_info(grandchild);
  ASSERT_TRUE(before);
  ASSERT_NE(before->state, 'Z');
  // Its pidfd, opened while it still runs, follows exactly that process.
  UniqueFd grandchild_fd(static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0)));
  ASSERT_TRUE(grandchild_fd) << std::strerror(errno);
  ASSERT_EQ(proc_info(grandchild)->start, before->start);

  ASSERT_TRUE(parent->signal(SIGKILL));
  EXPECT_EQ(parent->wait_for(20s).value(), killed_by(SIGKILL));
  EXPECT_TRUE(eventually([&] { return ended(grandchild, before->start); }, 30s));
  pollfd exited{grandchild_fd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&exited, 1, 30'000), 1) << "the grandchild's pidfd never became readable";
}

TEST(Containment, AChildLeftWithoutTheDeathSignalOutlivesItsParent) {
  // The orphan comes to this process, which reaps exactly it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ct::TempDir dir;
  const fs::path gate = dir / "gate";
  const fs::path said = dir / "said";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  Command helper = program(self.string(), {"--gtest_filter=-*"});
  helper.env = Environment::inherited()
                   .set(kHelperVar, "survive")
                   .set(kSurviveVar, "/bin/sh\x1f-c\x1fread line < \"$0\"; echo \"$line\" > \"$1\"\x1f" +
                                         gate.string() + "\x1f" + said.string());
  helper.std_out = Output::pipe();
  auto parent = spawn(helper);
  ASSERT_TRUE(parent) << parent.error().text;
  UniqueFd out = parent->take_stdout_pipe();
  const std::string line = read_line(out.get());
  ASSERT_FALSE(line.empty()) << "the helper reported no grandchild";
  const pid_t grandchild = std::stoi(line);
  EXPECT_EQ(parent->wait_for(20s).value(), exited(0));

  // Its parent is gone (a death signal would have been sent by now); it still answers.
  {
    // Without a reader the open fails at once (no hang when the grandchild is gone).
    UniqueFd writer;
    ASSERT_TRUE(eventually(
        [&] {
          writer.reset(::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
          return static_cast<bool>(writer);
        },
        30s))
        << "the grandchild never opened its gate";
    ASSERT_EQ(::write(writer.get(), "alive\n", 6), 6);
  }
  EXPECT_TRUE(eventually([&] { return ct::read_file(said) == "alive\n"; }, 30s));
  int status = 0;
  ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A child that asks for SIGINT when the hub dies (ffmpeg closing its segment) gets it once when
// the hub is killed, however many threads the hub had, and once more only when it is still
// running a while later; one that ignores both is killed. The child counts each delivery (the
// wake-up pipe gets one byte per signal, where Python's handlers would merge them).
TEST(Containment, AGracefulDeathSignalComesOnceWhenTheHubIsKilled) {
  constexpr const char* kCounter =
      "import os, select, signal, sys\n"
      "out, mode = sys.argv[1], sys.argv[2]\n"
      "r, w = os.pipe()\n"
      "os.set_blocking(w, False)\n"
      "signal.signal(signal.SIGINT, lambda *a: None)\n"
      "signal.set_wakeup_fd(w)\n"
      "open(out + '.ready', 'w').close()\n"
      "count = 0\n"
      "while True:\n"
      "    # finish: ends after two quiet seconds that follow the first request\n"
      "    quiet = 2.0 if count and mode == 'finish' else None\n"
      "    if not select.select([r], [], [], quiet)[0]:\n"
      "        break\n"
      "    count += os.read(r, 64).count(bytes([signal.SIGINT]))\n"
      "    with open(out, 'w') as f:\n"
      "        f.write(str(count))\n";
  // "stuck" ends only by the SIGKILL that follows the second request.
  const struct {
    const char* mode;
    std::string count;
  } cases[] = {{"finish", "1"}, {"stuck", "2"}};
  const fs::path self = fs::read_symlink("/proc/self/exe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ct::TempDir dir;
    const fs::path counted = dir / "count";
    Command helper = program(self.string(), {"--gtest_filter=-*"});
    helper.env = Environment::inherited()
                     .set(kHelperVar, "graceful")
                     .set(kSurviveVar, std::string("/usr/bin/python3\x1f-c\x1f") + kCounter + "\x1f" +
                                           counted.string() + "\x1f" + c.mode);
    helper.std_out = Output::pipe();
    auto hub = spawn(helper);
    ASSERT_TRUE(hub) << hub.error().text;
    UniqueFd out = hub->take_stdout_pipe();
    const std::string line = read_line(out.get());
    ASSERT_FALSE(line.empty()) << "the helper reported no child";
    const pid_t child = std::stoi(line);
    UniqueFd child_fd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    ASSERT_TRUE(child_fd) << std::strerror(errno);
    ASSERT_TRUE(eventually([&] { return fs::exists(counted.string() + ".ready"); }, 60s));

    ASSERT_TRUE(hub->signal(SIGKILL));
    EXPECT_EQ(hub->wait_for(20s).value(), killed_by(SIGKILL));
    pollfd exited_fd{child_fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&exited_fd, 1, 60'000), 1) << "the child outlived its killed parent";
    EXPECT_EQ(ct::read_file(counted), c.count);
  }
}

// The helper of the graceful mode as a hub: its child, the pidfd of that child, and the helper's
// Child to kill it with.
struct GracefulHub {
  Child hub;
  pid_t child = -1;
};

std::optional<GracefulHub> start_graceful_hub(const std::string& child_words, std::size_t touch_mib) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  Command helper = program(self.string(), {"--gtest_filter=-*"});
  helper.env = Environment::inherited().set(kHelperVar, "graceful").set(kSurviveVar, child_words);
  if (touch_mib > 0) helper.env.set(kTouchVar, std::to_string(touch_mib));
  helper.std_out = Output::pipe();
  auto hub = spawn(helper);
  EXPECT_TRUE(hub) << hub.error().text;
  if (!hub) return std::nullopt;
  UniqueFd out = hub->take_stdout_pipe();
  const std::string line = read_line(out.get());
  GracefulHub started{std::move(*hub), -1};
  if (!line.empty()) started.child = std::stoi(line);
  return started;
}

// The processes other than `except` that hold a pidfd of `pid` (its death watch).
std::vector<pid_t> pidfd_holders(pid_t pid, pid_t except) {
  std::vector<pid_t> found;
  const std::string wanted = "Pid:\t" + std::to_string(pid) + "\n";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t holder = std::stoi(name);
    if (holder == except || holder == ::getpid()) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(entry.path() / "fdinfo", fd_ec)) {
      if (ct::read_file(fd.path()).find(wanted) != std::string::npos) {
        found.push_back(holder);
        break;
      }
    }
  }
  return found;
}

// Private_Clean + Private_Dirty of the process, in KiB.
std::optional<long> private_kib(pid_t pid) {
  const std::string rollup = ct::read_file(fs::path("/proc") / std::to_string(pid) / "smaps_rollup");
  long total = 0;
  int seen = 0;
  for (const char* field : {"Private_Clean:", "Private_Dirty:"}) {
    const auto at = rollup.find(field);
    if (at == std::string::npos) return std::nullopt;
    total += std::stol(rollup.substr(at + std::strlen(field)));
    ++seen;
  }
  return seen == 2 ? std::optional<long>(total) : std::nullopt;
}

// What a watch holds of its own: under AddressSanitizer the exec'd program also sets up the
// sanitizer's shadow and allocator (about 14 MiB). The hub's 256 MiB stay far above either bound.
#if defined(__has_feature) && __has_feature(address_sanitizer)
constexpr long kWatchOwnKib = 32 * 1024;
#else
constexpr long kWatchOwnKib = 8 * 1024;
#endif

// A hub that filled 256 MiB before it started a child with a death watch and then changed them:
// the watch holds none of it, and still does its work when the hub is killed.
TEST(Containment, ADeathWatchKeepsNoneOfTheHubsMemory) {
  auto hub = start_graceful_hub(
      "/bin/sleep\x1f"
      "600",
      256);
  ASSERT_TRUE(hub);
  ASSERT_GT(hub->child, 0) << "the helper reported no child";
  UniqueFd child_fd(static_cast<int>(::syscall(SYS_pidfd_open, hub->child, 0)));
  ASSERT_TRUE(child_fd) << std::strerror(errno);
  const std::vector<pid_t> watches = pidfd_holders(hub->child, hub->hub.pid());
  ASSERT_EQ(watches.size(), 1u) << "the child has no death watch of its own";
  const auto held = private_kib(watches.front());
  ASSERT_TRUE(held);
  EXPECT_LT(*held, kWatchOwnKib) << "the watch holds " << *held << " KiB of its own";

  ASSERT_TRUE(hub->hub.signal(SIGKILL));
  EXPECT_EQ(hub->hub.wait_for(20s).value(), killed_by(SIGKILL));
  pollfd exited_fd{child_fd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&exited_fd, 1, 60'000), 1) << "the child outlived its killed parent";
}

// A child that kills its hub with its very first command (as a hub that dies just after the
// child's exec): the death watch was there before, and the child does not outlive the hub. The
// hub's filled memory makes each fork slow, so a watch started after the exec would come too late.
TEST(Containment, AChildWhoseHubDiesAtItsExecIsStillWatched) {
  const std::string marker = "corvane-orphan-" + std::to_string(::getpid());
  const auto orphans = [&] {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (ct::read_file(entry.path() / "cmdline").find(marker) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
  };
  auto hub = start_graceful_hub("/bin/sh\x1f-c\x1fkill -9 $PPID; while :; do sleep 1; done\x1f" + marker, 512);
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->hub.wait_for(60s).value(), killed_by(SIGKILL));
  const bool ended = eventually([&] { return orphans().empty(); }, 60s);
  for (const pid_t orphan : orphans()) ::kill(orphan, SIGKILL);
  EXPECT_TRUE(ended) << "the child outlived the hub that died at its exec";
}

TEST(Containment, ChildSurvivesTheThreadThatAskedForIt) {
  // PDEATHSIG follows the forking thread; children must not die when a short-lived caller thread ends.
  std::optional<Child> child;
  std::thread([&] {
    auto c = spawn(program("sleep", {"30"}));
    if (c) child = std::move(*c);
  }).join();
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait_for(500ms).value(), std::nullopt);
  EXPECT_TRUE(child->running());
}

TEST(Containment, ChildStartsWithDefaultSignalsAndNoLeakedDescriptors) {
  struct sigaction ignore{}, old_term{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &old_term);
  UniqueFd opened(::open("/dev/null", O_RDONLY));  // no close-on-exec
  UniqueFd leaked(::fcntl(opened.get(), F_DUPFD, 20));
  ASSERT_TRUE(leaked);

  auto status = run_ok(program("cat", {"/proc/self/status"}));
  auto fds = run_ok(program("ls", {"/proc/self/fd"}));
  ::sigaction(SIGTERM, &old_term, nullptr);

  EXPECT_NE(status.std_out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status.std_out;
  EXPECT_NE(status.std_out.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status.std_out;
  for (const auto& fd : split(fds.std_out, '\n')) EXPECT_LE(std::stoi(fd), 3) << fds.std_out;
}
