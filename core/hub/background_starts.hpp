#pragma once
// Which rows of the cloud root task's start table have been started on a hub
// (hub::HubState::background_starts): a second root task on the same hub starts none of them again,
// while another hub state (another test in the same process) starts its own.
//
// Threading: any thread; each claim is one atomic step.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace corvane::cloud {

class BackgroundStarts {
 public:
  // Rows a start table can have.
  static constexpr std::size_t kCapacity = 64;

  // True for the first claim of `row` (below kCapacity) on this hub, false for every later one.
  bool claim(std::size_t row) {
    const std::uint64_t bit = std::uint64_t{1} << row;
    return (claimed_.fetch_or(bit) & bit) == 0;
  }

 private:
  std::atomic<std::uint64_t> claimed_{0};
};

}  // namespace corvane::cloud
