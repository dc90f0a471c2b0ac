// The log thread: a caller waits while the queue is full and no line is lost; an ERROR line is on
// disk when its call returns (a SIGKILL right after it finds it in hub.log); what is queued is
// written at exit and when a fatal signal ends the process.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/logging/logging.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::logging;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using namespace std::chrono_literals;

namespace {

const Logger kLog{"corvane_core::test"};

// The state letter of a thread of this process ('R', 'S', ...), from /proc.
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST(LogThread, AFullQueueMakesCallersWaitAndLosesNoLine) {
  TempDir tmp;
  const auto home = tmp.path() / ".quillory-hub";
  std::filesystem::create_directories(home);
  // hub.log is a pipe that nobody reads yet: the log thread stalls in its write and the queue fills.
  ASSERT_EQ(::mkfifo((home / "hub.log").c_str(), 0600), 0);
  const int reader = ::open((home / "hub.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  LoggingOptions options;
  options.home_dir = home.string();
  options.stderr_fd = -1;
  options.queue_lines = 8;
  ASSERT_TRUE(init_logging(options).has_value());

  // Far more than the pipe and the queue hold together.
  constexpr int kThreads = 3;
  constexpr int kLines = 3000;
  std::atomic<int> calls_done{0};
  std::vector<std::atomic<pid_t>> tids(kThreads);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      tids[t] = ::gettid();
      for (int i = 0; i < kLines; ++i) {
        kLog.info("producer {} line {} {}", t, i, std::string(60, 'x'));
        ++calls_done;
      }
    });
  }
  // Every producer sleeps in a call that cannot finish while the pipe is full: the queue is full.
  ASSERT_TRUE(corvane::testing::eventually([&] {
    for (auto& tid : tids) {
      if (tid.load() == 0 || thread_state(tid.load()) != 'S') return false;
    }
    return true;
  }));
  EXPECT_LT(calls_done.load(), kThreads * kLines);

  // Now read everything: the start-up line and every producer's lines.
  constexpr std::size_t kExpected = kThreads * kLines + 1;
  std::string text;
  std::size_t lines = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (lines < kExpected && std::chrono::steady_clock::now() < deadline) {
    pollfd p{reader, POLLIN, 0};
    ::poll(&p, 1, 100);
    char buffer[65536];
    const ssize_t n = ::read(reader, buffer, sizeof buffer);
    if (n <= 0) continue;
    text.append(buffer, static_cast<std::size_t>(n));
    for (ssize_t i = 0; i < n; ++i) lines += buffer[i] == '\n' ? 1 : 0;
  }
  for (auto& p : producers) p.join();
  reset_logging_for_tests();
  ::close(reader);
  EXPECT_EQ(lines, kExpected);

  // Each producer's lines are there, once each and in its order.
  for (int t = 0; t < kThreads; ++t) {
    std::size_t at = 0;
    for (int i = 0; i < kLines; ++i) {
      const std::string needle = fmt::format(" INFO producer {} line {} ", t, i);
      const auto found = text.find(needle, at);
      ASSERT_NE(found, std::string::npos) << needle;
      at = found + needle.size();
    }
  }
}

// Whether the log thread sleeps in a futex wait without a time limit (its linger has one), from
// /proc: "202 <word> <op> <value> <timeout> ...".
bool log_thread_sleeps_until_woken() {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (corvane::testing::read_file(task.path() / "comm") != "corvane-log\n") continue;
    std::istringstream call(corvane::testing::read_file(task.path() / "syscall"));
    std::string nr, word, op, value, timeout;
    call >> nr >> word >> op >> value >> timeout;
    return nr == std::to_string(SYS_futex) && timeout == "0x0";
  }
  return false;
}

// Lines nobody waits for reach hub.log on their own: a burst, and a lone line once the log thread
// sleeps again, with no flush and no ERROR line to push them.
TEST(LogThread, LinesOfABurstAndALaterLineReachTheFileWithoutAFlush) {
  TempDir tmp;
  const auto home = tmp.path() / ".quillory-hub";
  LoggingOptions options;
  options.home_dir = home.string();
  options.stderr_fd = -1;
  ASSERT_TRUE(init_logging(options).has_value());
  const auto count = [&](std::string_view needle) {
    std::error_code ec;
    if (!std::filesystem::exists(home / "hub.log", ec)) return std::size_t{0};
    const std::string text = read_file(home / "hub.log");
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  constexpr int kBurst = 200;
  for (int i = 0; i < kBurst; ++i) kLog.info("burst line {}", i);
  EXPECT_TRUE(corvane::testing::eventually([&] { return count(" INFO burst line ") == kBurst; }))
      << count(" INFO burst line ");
  ASSERT_TRUE(corvane::testing::eventually(log_thread_sleeps_until_woken));
  kLog.info("a later line");
  EXPECT_TRUE(corvane::testing::eventually([&] { return count(" INFO a later line") == 1; }));
  reset_logging_for_tests();
}

// How a child process that has logged ends.
enum class End { kKillAfterError, kTerm, kSegfault, kAbort, kExit };

struct EndCase {
  const char* name;
  End end;
  int info_lines;  // INFO lines logged first
  int signal;      // the signal that ends the child, 0 for a normal exit
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class LogThreadEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(LogThreadEnd, EveryLineLoggedBeforeTheEndIsInHubLog) {
  const EndCase& c = GetParam();
  TempDir tmp;
  const auto home = tmp.path() / ".quillory-hub";
  std::filesystem::create_directories(home);
  // hub.log is a pipe that this test reads: while it is not read, lines stay queued in the child.
  ASSERT_EQ(::mkfifo((home / "hub.log").c_str(), 0600), 0);
  const int log_reader = ::open((home / "hub.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(log_reader, 0);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    ::close(log_reader);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    LoggingOptions options;
    options.home_dir = home.string();
    options.stderr_fd = -1;
    if (!init_logging(options)) ::_exit(3);
    for (int i = 0; i < c.info_lines; ++i) kLog.info("line {} {}", i, std::string(40, 'y'));
    if (c.end == End::kKillAfterError) kLog.error("the last line");
    (void)!::write(report[1], "r", 1);
    switch (c.end) {
      case End::kKillAfterError:
      case End::kTerm:
        for (;;) ::pause();
      case End::kSegfault: {
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
        ::_exit(4);
      }
      case End::kAbort: std::abort();
      case End::kExit: std::exit(0);
    }
    ::_exit(5);
  }
  ::close(report[1]);

  std::string text;
  // Small reads while the child runs keep the log thread behind it, so lines are still queued
  // when the child ends (unless the child waits for them).
  const auto read_log = [&](std::size_t most) {
    char buffer[65536];
    const ssize_t n = ::read(log_reader, buffer, std::min(most, sizeof buffer));
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    return n;
  };
  // The ERROR line is written before its call returns, so that case reads along; the others read
  // only once the child has queued everything and is ending.
  bool reported = false;
  while (!reported) {
    pollfd fds[2] = {{report[0], POLLIN, 0}, {log_reader, POLLIN, 0}};
    const int watched = c.end == End::kKillAfterError ? 2 : 1;
    ASSERT_GT(::poll(fds, watched, 60000), 0);
    if (fds[0].revents != 0) {
      char byte = 0;
      ASSERT_EQ(::read(report[0], &byte, 1), 1);
      reported = true;
    }
    if (watched == 2 && fds[1].revents != 0) read_log(512);
  }
  ::close(report[0]);
  if (c.end == End::kKillAfterError) ::kill(pid, SIGKILL);
  if (c.end == End::kTerm) ::kill(pid, SIGTERM);
  // Until the child's end closes the pipe.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    pollfd p{log_reader, POLLIN, 0};
    ::poll(&p, 1, 100);
    const ssize_t n = read_log(65536);
    if (n == 0 || std::chrono::steady_clock::now() > deadline) break;
  }
  ::close(log_reader);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (c.signal != 0) {
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
  } else {
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  std::size_t at = 0;
  for (int i = 0; i < c.info_lines; ++i) {
    const std::string needle = fmt::format(" INFO line {} ", i);
    const auto found = text.find(needle, at);
    ASSERT_NE(found, std::string::npos) << needle;
    at = found + needle.size();
  }
  if (c.end == End::kKillAfterError) {
    EXPECT_NE(text.find("ERROR the last line\n", at), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LogThreadEnd,
                         // 3000 lines: more than the pipe holds, fewer than the queue.
                         ::testing::Values(EndCase{"KillRightAfterAnError", End::kKillAfterError, 3000, SIGKILL},
                                           EndCase{"Sigterm", End::kTerm, 3000, SIGTERM},
                                           EndCase{"Segfault", End::kSegfault, 3000, SIGSEGV},
                                           EndCase{"Abort", End::kAbort, 3000, SIGABRT},
                                           EndCase{"Exit", End::kExit, 3000, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
