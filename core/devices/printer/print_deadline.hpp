#pragma once
// Waiting for a print operation only so long: the operation runs as a task of its own on the
// caller's executor, and the caller stops waiting at its deadline. An operation that is no longer
// waited for keeps running to its end; its result is then dropped. Include in .cpp files only.
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/runtime/notify.hpp"

namespace corvane::devices {

template <class T>
class PendingOperation {
 public:
  enum class State { kRunning, kDone, kFailed };

  // Starts `operation` on `executor` at once.
  static std::shared_ptr<PendingOperation> start(boost::asio::any_io_executor executor,
                                                 boost::asio::awaitable<T> operation) {
    auto pending = std::make_shared<PendingOperation>();
    boost::asio::co_spawn(executor, run(pending, std::move(operation)), boost::asio::detached);
    return pending;
  }

  // Waits until the operation ended or `deadline` passed; the state at that moment.
  boost::asio::awaitable<State> wait_until(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (const State s = state(); s != State::kRunning) co_return s;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) co_return State::kRunning;
      (void)co_await done_.wait_for(deadline - now);
    }
  }

  State state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  // The result once the state is kDone.
  T take() {
    std::lock_guard lock(mutex_);
    return std::move(*value_);
  }

 private:
  static boost::asio::awaitable<void> run(std::shared_ptr<PendingOperation> pending,
                                          boost::asio::awaitable<T> operation) {
    std::optional<T> value;
    bool failed = false;
    try {
      value.emplace(co_await std::move(operation));
    } catch (...) {
      failed = true;
    }
    {
      std::lock_guard lock(pending->mutex_);
      pending->value_ = std::move(value);
      pending->state_ = failed ? State::kFailed : State::kDone;
    }
    pending->done_.notify_one();
  }

  mutable std::mutex mutex_;
  State state_ = State::kRunning;
  std::optional<T> value_;
  runtime::Notify done_;
};

// Runs `operation` and waits at most `limit` for it; none when the limit passed first (or the
// operation threw).
template <class T>
boost::asio::awaitable<std::optional<T>> finish_within(boost::asio::awaitable<T> operation,
                                                       std::chrono::steady_clock::duration limit) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto pending = PendingOperation<T>::start(executor, std::move(operation));
  const auto state = co_await pending->wait_until(std::chrono::steady_clock::now() + limit);
  if (state != PendingOperation<T>::State::kDone) co_return std::nullopt;
  co_return pending->take();
}

}  // namespace corvane::devices
