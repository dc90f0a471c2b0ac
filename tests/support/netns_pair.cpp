/*
 * Builds two network namespaces joined by a veth pair with the ip tool, and reruns the test binary
 * inside one of them. create() runs its commands through run_step() and stops at the first error,
 * while the destructor deletes whatever namespaces were made by then. run_test_inside() passes a
 * result file's path to the copy through the environment, where netns_result_path() finds it.
 */
#include "tests/support/netns_pair.hpp"

#include <atomic>
#include <cstdlib>

#include <unistd.h>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "core/platform/process.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::testing {

using namespace std::chrono_literals;

std::string run_step(std::vector<std::string> argv) {
  platform::Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  auto result = platform::run(command, 20s);
  if (!result) return result.error().text;
  if (!result->success()) {
    return fmt::format("{}: {} {}", fmt::join(argv, " "), result->status.describe(), result->std_err);
  }
  return {};
}

NetnsPair::Made NetnsPair::create(std::vector<std::string> a_addresses, std::vector<std::string> b_addresses) {
  using State = Made::State;
  if (::geteuid() != 0) return {State::kUnavailable, "network namespaces need root"};
  static std::atomic<int> counter{0};
  // Process 4321 gets cvn4321x0a and cvn4321x0b for its first pair and cvn4321x1a and cvn4321x1b
  // for the next, so pairs alive together do not clash.
  const std::string tag = fmt::format("cvn{}x{}", ::getpid(), counter++);
  a_ = {tag + "a", "va", std::move(a_addresses)};
  b_ = {tag + "b", "vb", std::move(b_addresses)};
  // Failing to add the first namespace is taken as a machine without them, a reason to skip. Once
  // one exists, later errors are real failures.
  if (auto error = run_step({"ip", "netns", "add", a_.netns}); !error.empty()) {
    return {State::kUnavailable, "network namespaces are unavailable here: " + error};
  }
  // Noted right after each success, so that a create() that fails halfway still leaves the
  // destructor the exact list to delete.
  created_.push_back(a_.netns);
  if (auto error = run_step({"ip", "netns", "add", b_.netns}); !error.empty()) return {State::kFailed, error};
  created_.push_back(b_.netns);
  // Each end is created directly in its own namespace, so the fixed names "va" and "vb" never meet
  // those of another pair or of the machine.
  if (auto error = run_step({"ip", "-n", a_.netns, "link", "add", a_.interface, "type", "veth", "peer", "name",
                             b_.interface, "netns", b_.netns});
      !error.empty()) {
    return {State::kFailed, error};
  }
  for (const Side* side : {&a_, &b_}) {
    for (const auto& cidr : side->addresses) {
      std::vector<std::string> add{"ip", "-n", side->netns, "addr", "add", cidr, "dev", side->interface};
      if (cidr.find(':') != std::string::npos) add.push_back("nodad");
      if (auto error = run_step(add); !error.empty()) return {State::kFailed, error};
    }
  }
  for (const Side* side : {&a_, &b_}) {
    // A new namespace starts with even its loopback interface down.
    for (const auto& link : {std::string("lo"), side->interface}) {
      if (auto error = run_step({"ip", "-n", side->netns, "link", "set", link, "up"}); !error.empty()) {
        return {State::kFailed, error};
      }
    }
  }
  return {State::kReady, {}};
}

NetnsPair::~NetnsPair() {
  // Deleting a namespace takes its end of the veth pair, and so the pair, along.
  for (const auto& netns : created_) (void)run_step({"ip", "netns", "del", netns});
}

InsideRun run_test_inside(const std::string& netns, const std::string& gtest_filter,
                          std::vector<std::pair<std::string, std::string>> env, std::chrono::seconds timeout) {
  TempDir temp;
  const auto result_file = temp / "result.txt";
  platform::Command child;
  child.program = "ip";
  // The link is resolved here because /proc/self/exe, read by the child, would name the ip
  // program.
  child.args = {"netns", "exec", netns, std::filesystem::read_symlink("/proc/self/exe").string(),
                "--gtest_filter=" + gtest_filter};
  for (auto& [name, value] : env) child.env.set(std::move(name), std::move(value));
  child.env.set(kNetnsResultVariable, result_file.string());
  InsideRun out;
  auto ran = platform::run(child, timeout);
  // A clean exit is not enough: gtest also exits with 0 when the filter matches nothing. The
  // summary must therefore report exactly one passed test, and the last check catches another test
  // that skipped beside it.
  if (!ran) {
    out.failure = ran.error().text;
  } else if (!ran->success()) {
    out.failure = fmt::format("{}{}\n{}{}", ran->timed_out ? "timed out, " : "", ran->status.describe(), ran->std_out,
                              ran->std_err);
  } else if (ran->std_out.find("[  PASSED  ] 1 test") == std::string::npos) {
    out.failure = "the filter ran no single passing test:\n" + ran->std_out;
  } else if (ran->std_out.find("[  SKIPPED ]") != std::string::npos) {
    out.failure = "the test skipped inside the namespace:\n" + ran->std_out;
  }
  // Read even after a failure, as the copy may have written something first, and before `temp`
  // goes out of scope with the file.
  if (std::filesystem::exists(result_file)) out.result = read_file(result_file);
  return out;
}

std::optional<std::filesystem::path> netns_result_path() {
  const char* path = std::getenv(kNetnsResultVariable);
  if (path == nullptr || *path == '\0') return std::nullopt;
  return std::filesystem::path(path);
}

}  // namespace corvane::testing
