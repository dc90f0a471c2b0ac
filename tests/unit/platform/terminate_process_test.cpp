/*
 * Starts real `sleep` children and checks that terminate_process kills one only when its pid, its
 * start time and a predicate on its executable path all fit. start_time_of reads the start time
 * from /proc and is_sleep is the predicate, so a test can spoil one of them at a time.
 */
#include "core/platform/terminate_process.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/platform/process.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// Gives field 22 of the stat line, the start time in clock ticks since boot. The command name in
// parentheses may itself contain spaces or ')', so counting begins after the last ')': skipping
// two characters lands on field 3, and 20 reads end on field 22.
std::uint64_t start_time_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return std::stoull(field);
}

// A `sleep` child, waited for until it runs the sleep executable itself.
Child start_sleeper() {
  Command command{.program = "sleep", .args = {"30"}};
  auto child = spawn(command);
  EXPECT_TRUE(child.has_value());
  const auto exe = std::filesystem::path("/proc") / std::to_string(child->pid()) / "exe";
  // Until exec has happened the link does not name sleep, and is_sleep would say no. Polls up to
  // 3000 times 10 ms, about 30 s; the error_code keeps a failed read from throwing.
  for (int i = 0; i < 3000; ++i) {
    std::error_code ec;
    if (std::filesystem::read_symlink(exe, ec).filename() == "sleep") break;
    std::this_thread::sleep_for(10ms);
  }
  return std::move(*child);
}

bool is_sleep(std::string_view path) { return std::filesystem::path(path).filename() == "sleep"; }

TEST(TerminateProcess, KillsTheProcessFoundEarlier) {
  Child child = start_sleeper();
  const auto pid = static_cast<std::uint32_t>(child.pid());
  ASSERT_TRUE(terminate_process(pid, start_time_of(child.pid()), is_sleep));
  auto status = child.wait_for(10s);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->signal, SIGKILL);
}

TEST(TerminateProcess, RefusesWhenTheIdentityNoLongerMatches) {
  Child child = start_sleeper();
  const auto pid = static_cast<std::uint32_t>(child.pid());
  const auto started = start_time_of(child.pid());
  // The same pid with another start time, as when the number was reused by a later process.
  EXPECT_FALSE(terminate_process(pid, started + 1, is_sleep));
  EXPECT_FALSE(terminate_process(pid, started, [](std::string_view) { return false; }));
  EXPECT_FALSE(terminate_process(pid, started, nullptr));
  EXPECT_TRUE(child.running());
}

TEST(TerminateProcess, GoneProcessesAndOurselvesAreNotEnded) {
  Child child = start_sleeper();
  const auto pid = static_cast<std::uint32_t>(child.pid());
  const auto started = start_time_of(child.pid());
  // Killed and reaped first, so the pid no longer names this child.
  ASSERT_TRUE(child.kill_tree(SIGKILL));
  ASSERT_TRUE(child.wait_for(10s).has_value());
  EXPECT_FALSE(terminate_process(pid, started, is_sleep));
  EXPECT_FALSE(terminate_process(0, 0, is_sleep));
  const auto self = static_cast<std::uint32_t>(::getpid());
  // Start time and predicate both fit here, so only being our own process can be the reason to
  // refuse.
  EXPECT_FALSE(terminate_process(self, start_time_of(::getpid()), [](std::string_view) { return true; }));
}

}  // namespace
}  // namespace corvane::platform
