#pragma once
// A StreamProber double: each URL gets a scripted verdict (failed when unscripted); a URL may be
// scripted to use its whole time limit, which moves the given test clock on by that limit. Records
// every run (URL and limit) in order, and how many ran at once at most: with yields set, each run
// gives its executor that many turns while it counts as running, so runs started together overlap.
// Threading: runs may come from any task; the script is set before they start.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/vision/discovery/stream_check.hpp"
#include "tests/fakes/test_clock.hpp"

namespace corvane::testing {

class ScriptedProber final : public vision::discovery::StreamProber {
 public:
  struct Run {
    std::string url;
    std::chrono::nanoseconds limit{};
  };

  explicit ScriptedProber(std::shared_ptr<TestClock> clock = nullptr) : clock_(std::move(clock)) {}

  void script(const std::string& url, vision::discovery::StreamVerdict verdict, bool uses_whole_limit = false) {
    std::lock_guard lock(mutex_);
    script_[url] = Entry{std::move(verdict), uses_whole_limit};
  }

  void set_yields(int yields) { yields_ = yields; }

  boost::asio::awaitable<vision::discovery::StreamVerdict> probe_rtsp_stream(
      std::string url, std::chrono::nanoseconds time_limit) const override {
    Entry entry{vision::discovery::StreamVerdict::failed(), false};
    {
      std::lock_guard lock(mutex_);
      runs_.push_back({url, time_limit});
      if (const auto it = script_.find(url); it != script_.end()) entry = it->second;
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    }
    for (int i = 0; i < yields_; ++i) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    {
      std::lock_guard lock(mutex_);
      --in_flight_;
    }
    if (entry.uses_whole_limit && clock_) clock_->advance(time_limit);
    co_return entry.verdict;
  }

  int max_in_flight() const {
    std::lock_guard lock(mutex_);
    return max_in_flight_;
  }

  std::vector<Run> runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }

 private:
  struct Entry {
    vision::discovery::StreamVerdict verdict;
    bool uses_whole_limit = false;
  };
  std::shared_ptr<TestClock> clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> script_;
  mutable std::vector<Run> runs_;
  mutable int in_flight_ = 0;
  mutable int max_in_flight_ = 0;
  int yields_ = 0;
};

}  // namespace corvane::testing
