// Captured streams that stop the child once they pass their cap.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <signal.h>

#include <gtest/gtest.h>

#include "core/platform/process.hpp"
#include "tests/support/test_support.hpp"

namespace ct = corvane::testing;
using namespace corvane::platform;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kCap = 64 * 1024;

// Writes `bytes` to the stream, then sleeps a minute (or exits 0 at once when `then_exit`).
Command writer(const char* stream, std::size_t bytes, bool then_exit) {
  Command c;
  c.program = ct::kPython;
  c.args = {"-c",
            "import sys, time\n"
            "s = getattr(sys, sys.argv[1]).buffer\n"
            "s.write(b'a' * int(sys.argv[2])); s.flush()\n"
            "sys.exit(0) if sys.argv[3] == 'exit' else time.sleep(60)\n",
            stream, std::to_string(bytes), then_exit ? "exit" : "sleep"};
  return c;
}

bool gone(pid_t pid) {
  const std::string stat = ct::read_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return stat.empty() || close == std::string::npos || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

}  // namespace

TEST(OutputStopAtCap, PassingTheCapKillsTheChildWhileReachingItDoesNot) {
  struct Case {
    const char* stream;
    std::size_t bytes;
    bool stop;       // capture_or_stop instead of capture
    bool then_exit;  // the child exits by itself after writing
    bool stopped;    // expected
  };
  const Case cases[] = {
      {"stdout", kCap, true, true, false},      // exactly the cap is fine
      {"stdout", kCap + 1, true, false, true},  // one byte more ends a child that would sleep a minute
      {"stderr", kCap, true, true, false},      {"stderr", kCap + 1, true, false, true},
      {"stdout", 3 * kCap, false, true, false},  // the dropping mode lets the child finish
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stream) + " " + std::to_string(c.bytes) + (c.stop ? " stop" : " drop"));
    Command cmd = writer(c.stream, c.bytes, c.then_exit);
    const Output out = c.stop ? Output::capture_or_stop(kCap) : Output::capture(kCap);
    (std::string(c.stream) == "stdout" ? cmd.std_out : cmd.std_err) = out;
    auto r = run(cmd, 30s);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->stopped_at_cap, c.stopped);
    const std::string& kept = std::string(c.stream) == "stdout" ? r->std_out : r->std_err;
    EXPECT_EQ(kept, std::string(std::min(c.bytes, kCap), 'a'));
    EXPECT_EQ(std::string(c.stream) == "stdout" ? r->stdout_truncated : r->stderr_truncated, c.bytes > kCap);
    if (c.stopped) {
      EXPECT_EQ(r->status.signal, SIGKILL);
    } else {
      EXPECT_TRUE(r->success()) << r->status.describe();
    }
  }
}

TEST(OutputStopAtCap, EndlessWriterIsStoppedWithItsGroupAndReaped) {
  // The shell leaves a sleeping grandchild in its group, names it on stderr and then writes forever.
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "sleep 60 & echo $! >&2; exec yes"};
  cmd.std_out = Output::capture_or_stop(kCap);
  auto child = spawn(cmd);
  ASSERT_TRUE(child) << child.error().text;
  auto waited = child->wait_for(30s);
  ASSERT_TRUE(waited) << waited.error().text;
  ASSERT_TRUE(waited->has_value()) << "the writer was not stopped";
  EXPECT_EQ((*waited)->signal, SIGKILL);
  EXPECT_TRUE(child->stopped_at_cap());
  EXPECT_FALSE(child->running());
  EXPECT_EQ(child->take_stdout().size(), kCap);

  const std::string err = child->take_stderr();
  ASSERT_FALSE(err.empty());
  const pid_t grandchild = std::stoi(err);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!gone(grandchild) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(grandchild)) << "the grandchild outlived the stop";
}
