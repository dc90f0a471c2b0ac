#pragma once
// The waiting machinery under the lock, notify and broadcast primitives: a FIFO of parked waiters
// guarded by one mutex that the owning primitive also uses for its own state. A waiter is either a
// coroutine (resumed through a post to its own executor) or a plain thread (a condition variable).
//
// Waiters whose runtime is shut down are dropped from the queue with it, so a primitive that outlives
// a runtime never resumes a task on a dead executor. A grant handed to a waiter whose runtime stops
// before the waiter resumes is given back through the grant's undo action.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace corvane::runtime::detail {

struct WaitCore;

class WaitQueue {
 public:
  // What park_for returns when its time runs out first.
  static constexpr int kTimedOut = -1;

  WaitQueue();
  ~WaitQueue();
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // Guards the queue and the owner's state.
  std::mutex& mutex() const;

  // The rest is called with mutex() held.
  bool empty() const;
  std::size_t size() const;
  // The tag given by the oldest waiter (the queue must not be empty).
  int front_tag() const;

  // Removes the oldest waiter and resumes it with `value`. False when that waiter's runtime has gone
  // away: nothing was handed over and the caller moves on to the next one. `undo` runs when the
  // waiter accepted the value but its runtime stops before it resumes.
  bool wake_front(int value, std::function<void()> undo = {});
  // Resumes every waiter; returns how many were alive.
  std::size_t wake_all(int value);

  // Parks the calling coroutine at the back of the queue; `lock` (holding mutex()) is released once
  // the waiter is queued and is not held again on return. Returns the value given by the waker.
  boost::asio::awaitable<int> park(std::unique_lock<std::mutex>& lock, int tag);
  // As park, but gives kTimedOut once `timeout` has passed without a wake-up.
  boost::asio::awaitable<int> park_for(std::unique_lock<std::mutex>& lock, int tag,
                                       std::chrono::steady_clock::duration timeout);
  // Parks the calling plain thread; returns with `lock` held again. Never call it on a runtime thread.
  int park_blocking(std::unique_lock<std::mutex>& lock, int tag);
  // As park_blocking, but gives kTimedOut once `timeout` has passed without a wake-up.
  int park_blocking_for(std::unique_lock<std::mutex>& lock, int tag, std::chrono::steady_clock::duration timeout);

 private:
  boost::asio::awaitable<int> park_impl(std::unique_lock<std::mutex>& lock, int tag, bool timed,
                                        std::chrono::steady_clock::duration timeout);

  std::shared_ptr<WaitCore> core_;
};

}  // namespace corvane::runtime::detail
