#pragma once
// A HostResolver double: each host name gets a scripted answer (addresses or an error), or never
// answers at all (the lookup waits until it is abandoned). Counts the lookups it was asked for.
// Threading: lookups may run from any task; the script is set before they start.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/vision/discovery/stream_pinning.hpp"

namespace corvane::testing {

class ScriptedResolver final : public vision::discovery::HostResolver {
 public:
  void answer(const std::string& host, std::vector<std::string> addresses) {
    std::vector<vision::discovery::IpAddress> parsed;
    for (const auto& text : addresses) parsed.push_back(*vision::discovery::IpAddress::parse(text));
    std::lock_guard lock(mutex_);
    script_[host] = Entry{parsed, false};
  }
  void never_answer(const std::string& host) {
    std::lock_guard lock(mutex_);
    script_[host] = Entry{{}, true};
  }

  boost::asio::awaitable<Result<std::vector<vision::discovery::IpAddress>>> resolve(std::string host) override {
    ++lookups_;
    Entry entry;
    {
      std::lock_guard lock(mutex_);
      const auto it = script_.find(host);
      if (it == script_.end()) co_return fail("Host not found");
      entry = it->second;
    }
    if (entry.silent) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return entry.addresses;
  }

  int lookups() const { return lookups_.load(); }

 private:
  struct Entry {
    std::vector<vision::discovery::IpAddress> addresses;
    bool silent = false;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> script_;
  std::atomic<int> lookups_{0};
};

}  // namespace corvane::testing
