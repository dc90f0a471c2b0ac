// The exit sweep of registered capture children, against real child processes.
#include "core/platform/capture_registry.hpp"

#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/platform/process.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

Child start(std::string program, std::vector<std::string> args) {
  Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.std_out = Output::discard();
  command.std_err = Output::discard();
  auto child = spawn(command);
  EXPECT_TRUE(child) << (child ? "" : child.error().text);
  return std::move(*child);
}

// Whether the process ignores SIGINT, waited for (a shell arms its trap a moment after the start).
bool ignores_sigint(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string status = testing::read_file(fmt::format("/proc/{}/status", pid));
    const auto at = status.find("SigIgn:\t");
    if (at != std::string::npos) {
      const unsigned long long ignored = std::stoull(status.substr(at + 8, 16), nullptr, 16);
      // The exec'd sleep keeps the ignored disposition; the shell's own name has gone by then.
      if ((ignored & (1ull << (SIGINT - 1))) != 0 && status.find("Name:\tsleep") != std::string::npos) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// What a sweep writes to its error stream.
std::string sweep_output(std::size_t& killed, std::chrono::milliseconds grace = kCaptureFinishGrace) {
  testing::TempDir dir;
  const auto path = dir / "stderr";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  killed = run_capture_sweep(fd.get(), grace);
  fd.reset();
  return testing::read_file(path);
}

// One test: the registry is process-wide.
TEST(CaptureSweep, AsksRunningRegisteredChildrenToFinishKillsTheStubbornAndReportsTheCount) {
  std::size_t killed = 99;
  EXPECT_EQ(sweep_output(killed), "");
  EXPECT_EQ(killed, 0u);

  Child first = start("sleep", {"600"});
  Child second = start("sleep", {"600"});
  Child ended = start("true", {});
  Child forgotten = start("sleep", {"600"});
  // A child that ignores the request to finish (as an ffmpeg blocked in a read does).
  Child stubborn = start("/bin/sh", {"-c", "trap '' INT; exec sleep 600"});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (ended.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(ended.running());

  ASSERT_TRUE(ignores_sigint(stubborn.pid()));
  register_capture_process(first.pid());
  register_capture_process(second.pid());
  register_capture_process(stubborn.pid());
  register_capture_process(ended.pid());
  register_capture_process(forgotten.pid());
  register_capture_process(0);
  unregister_capture_process(forgotten.pid());

  EXPECT_EQ(sweep_output(killed, 2s), "corvane: 退出时直杀在案采集进程 3 个（相机释放兜底）\n");
  EXPECT_EQ(killed, 3u);
  // The two that honour the request ended on it; the one that ignores it was killed after the grace.
  for (Child* child : {&first, &second}) {
    auto status = child->wait_for(20s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->signal, SIGINT);
  }
  auto stubborn_status = stubborn.wait_for(20s);
  ASSERT_TRUE(stubborn_status && *stubborn_status);
  EXPECT_EQ((*stubborn_status)->signal, SIGKILL);
  EXPECT_TRUE(forgotten.running());
  auto ended_status = ended.wait_for(20s);
  ASSERT_TRUE(ended_status && *ended_status);
  EXPECT_EQ((*ended_status)->code, 0);

  // The sweep emptied the registry.
  EXPECT_EQ(sweep_output(killed), "");
  EXPECT_EQ(killed, 0u);
}

}  // namespace
}  // namespace corvane::platform
