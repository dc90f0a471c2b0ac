#pragma once
// Two network namespaces joined by a veth pair, for tests that must not touch the machine's own
// interfaces (multicast, fixed ports, private addresses). Needs root; the test skips elsewhere.
// Both sides get `lo` up and their addresses (IPv6 ones without duplicate detection, so they work
// at once). Everything is deleted when the object goes away.
//
// Code that must run inside a namespace runs in a fresh copy of the test binary started there
// (run_test_inside): a namespace belongs to a thread, and libraries keep state of the first
// network they see. The copy writes what it found to the file named by kNetnsResultVariable.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

class NetnsPair {
 public:
  struct Side {
    std::string netns;                   // unique per process and pair
    std::string interface;               // the veth end inside it
    std::vector<std::string> addresses;  // "10.79.0.1/24", "fd79::1/64", ...
  };

  // How creating the pair went: ready, unavailable here (a reason to skip), or failed.
  struct Made {
    enum class State { kReady, kUnavailable, kFailed };
    State state = State::kFailed;
    std::string text;
    bool ready() const { return state == State::kReady; }
    bool unavailable() const { return state == State::kUnavailable; }
  };

  NetnsPair() = default;
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  // Namespace a (interface "va") and b ("vb") with these addresses.
  Made create(std::vector<std::string> a_addresses, std::vector<std::string> b_addresses);

  const Side& a() const { return a_; }
  const Side& b() const { return b_; }

 private:
  Side a_;
  Side b_;
  std::vector<std::string> created_;
};

// Runs one command to its end; empty when it succeeded, else what went wrong.
std::string run_step(std::vector<std::string> argv);

inline constexpr const char* kNetnsResultVariable = "CORVANE_NETNS_RESULT";

struct InsideRun {
  std::string failure;  // empty when the copy passed; else how it ended and what it printed
  std::string result;   // what it wrote to its result file
};

// Runs this test binary inside `netns` with only the tests of `gtest_filter`, with `env` added and
// kNetnsResultVariable naming a fresh result file, and waits up to `timeout` for it.
InsideRun run_test_inside(const std::string& netns, const std::string& gtest_filter,
                          std::vector<std::pair<std::string, std::string>> env = {},
                          std::chrono::seconds timeout = std::chrono::seconds(180));

// In such a copy: the result file; none when the test was not started by run_test_inside.
std::optional<std::filesystem::path> netns_result_path();

}  // namespace corvane::testing
