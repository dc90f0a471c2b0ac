#pragma once
// An executor that runs every function it is given on a new thread and waits until that function has
// returned: the schedule in which whatever a thread hands on is finished elsewhere before the thread
// takes its next step. Under it, code that touches what it handed on after handing it on (a list, a
// frame, a slot) does so after the other side is done with it, every time, not once in many runs.
// Asked never to block (a post), it says so, and a strand over it queues the function instead of
// running it in place; it waits all the same: that is the point.
#include <thread>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

namespace corvane::testing {

class HandOffExecutor {
 public:
  // `context` gives the executor its identity only: nothing runs on it.
  explicit HandOffExecutor(boost::asio::execution_context& context) noexcept : context_(&context) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *context_; }
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    if (never_) return boost::asio::execution::blocking.never;
    return boost::asio::execution::blocking.always;
  }
  HandOffExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept {
    HandOffExecutor posting = *this;
    posting.never_ = true;
    return posting;
  }
  HandOffExecutor require(boost::asio::execution::blocking_t::possibly_t) const noexcept {
    HandOffExecutor dispatching = *this;
    dispatching.never_ = false;
    return dispatching;
  }

  template <class F>
  void execute(F&& f) const {
    std::thread runner([&f] { std::forward<F>(f)(); });
    runner.join();
  }

  friend bool operator==(const HandOffExecutor& a, const HandOffExecutor& b) noexcept {
    return a.context_ == b.context_ && a.never_ == b.never_;
  }
  friend bool operator!=(const HandOffExecutor& a, const HandOffExecutor& b) noexcept { return !(a == b); }

 private:
  boost::asio::execution_context* context_;
  bool never_ = false;  // asked for a post
};

}  // namespace corvane::testing
