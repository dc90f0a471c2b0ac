#pragma once
// How often each supervised background loop of one hub state has ended and been started again
// (hub::HubState::supervised_restarts); the cloud supervisor counts, the live status report reads.
// Set by create_hub_state; another hub state (another test in the same process) counts its own.
//
// Threading: any thread; one mutex, held for one update or one read.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane::cloud {

class SupervisedRestarts {
 public:
  using Counts = std::map<std::string, std::uint64_t, std::less<>>;

  // The name enters the table with 0 unless it is there.
  void enter(std::string_view name) {
    std::lock_guard lock(mutex_);
    counts_.try_emplace(std::string(name), 0);
  }
  void count_end(std::string_view name) {
    std::lock_guard lock(mutex_);
    ++counts_[std::string(name)];
  }
  Counts counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }
  // 0 for a name never supervised.
  std::uint64_t count(std::string_view name) const {
    std::lock_guard lock(mutex_);
    const auto found = counts_.find(name);
    return found == counts_.end() ? 0 : found->second;
  }

 private:
  mutable std::mutex mutex_;
  Counts counts_;
};

}  // namespace corvane::cloud
