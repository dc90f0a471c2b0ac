#include "core/runtime/restart_loop.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "core/runtime/task_runtime.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::runtime::RestartLoop;
using corvane::runtime::TaskEnd;
using corvane::runtime::TaskRuntime;

namespace {

// What the loop did, in order: "run N" when run N starts, "end <kind>" for each report.
class Journal {
 public:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(what));
    changed_.notify_all();
  }
  // The events once `count` of them are there (fewer when 60 s pass first).
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return events_.size() >= count; });
    return std::vector<std::string>(events_.begin(), events_.begin() + std::min(count, events_.size()));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

const char* name_of(TaskEnd end) {
  switch (end) {
    case TaskEnd::kReturned: return "returned";
    case TaskEnd::kCancelled: return "cancelled";
    case TaskEnd::kThrew: return "threw";
  }
  return "?";
}

// Parks a run for good (the runtime drops it at the end of the test).
asio::awaitable<void> park() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(RestartLoop, EachEndIsReportedBeforeAFreshRunStarts) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>()> ending;  // how runs 1 and 2 end
    const char* reported;
  };
  const Case cases[] = {
      {"return", []() -> asio::awaitable<void> { co_return; }, "end returned"},
      {"exception",
       []() -> asio::awaitable<void> {
         co_await asio::this_coro::executor;
         throw std::runtime_error("boom");
       },
       "end threw"},
      {"cancelled wait",
       []() -> asio::awaitable<void> {
         co_await asio::this_coro::executor;
         throw boost::system::system_error(asio::error::operation_aborted);
       },
       "end cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    int runs = 0;            // touched by the loop only, one run at a time
    TaskRuntime runtime(2);  // after what the runs touch: it ends first
    RestartLoop loop;
    loop.make_task = [&]() -> asio::awaitable<void> {
      const int run = ++runs;
      journal.add("run " + std::to_string(run));
      if (run <= 2)
        co_await c.ending();
      else
        co_await park();
    };
    loop.on_end = [&](corvane::runtime::RunEnd end) -> asio::awaitable<void> {
      // The next run waits for this report to finish.
      asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
      co_await timer.async_wait(asio::use_awaitable);
      journal.add(std::string("end ") + name_of(end.outcome.end));
    };
    loop.pause = 10ms;
    corvane::runtime::spawn_restart_loop(runtime.executor(), std::move(loop));
    EXPECT_EQ(journal.wait_for(5), (std::vector<std::string>{"run 1", c.reported, "run 2", c.reported, "run 3"}));
  }
}

TEST(RestartLoop, AThrowingFactoryOrReportDoesNotStopTheLoop) {
  Journal journal;
  int runs = 0;
  TaskRuntime runtime(2);
  RestartLoop loop;
  loop.make_task = [&]() -> asio::awaitable<void> {
    const int run = ++runs;
    journal.add("run " + std::to_string(run));
    if (run == 1) throw std::runtime_error("no instance");  // before any coroutine exists
    return park();
  };
  loop.on_end = [&](corvane::runtime::RunEnd end) -> asio::awaitable<void> {
    journal.add(std::string("end ") + name_of(end.outcome.end));
    throw std::runtime_error("report failed");
  };
  loop.pause = 10ms;
  corvane::runtime::spawn_restart_loop(runtime.executor(), std::move(loop));
  EXPECT_EQ(journal.wait_for(3), (std::vector<std::string>{"run 1", "end threw", "run 2"}));
}

}  // namespace
