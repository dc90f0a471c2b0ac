#pragma once
// Counts the rounds a loop reports through its end-of-round hook, for tests that wait on them.
// The hook may run on any thread; the counter must outlive the loop.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

namespace corvane::testing {

class RoundCounter {
 public:
  std::function<void()> hook() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++rounds_;
      done_.notify_all();
    };
  }
  int rounds() const {
    std::lock_guard lock(mutex_);
    return rounds_;
  }
  // Fails the test when `count` rounds are not done within a minute.
  void wait_for(int count) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(done_.wait_for(lock, std::chrono::seconds(60), [&] { return rounds_ >= count; }))
        << "rounds done: " << rounds_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable done_;
  int rounds_ = 0;
};

}  // namespace corvane::testing
