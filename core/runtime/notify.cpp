/*
 * Pairs a WaitQueue with one permit flag, both guarded by the queue's mutex: a notification goes
 * to a live waiter or else sets the flag, which the next wait clears instead of parking.
 */
#include "core/runtime/notify.hpp"

#include <mutex>
#include <utility>

#include "core/runtime/wait_queue.hpp"

namespace corvane::runtime {

namespace asio = boost::asio;

struct Notify::State {
  detail::WaitQueue queue;
  bool permit = false;
};

namespace {
constexpr int kNotified = 1;
}  // namespace

void Notify::notify_one_locked(const std::shared_ptr<State>& state) {
  // Weak, so a late hand-on does not keep the state alive and does nothing once it is gone.
  std::weak_ptr<State> weak = state;
  // A waiter whose runtime stops before it resumes hands the notification on.
  auto pass_on = [weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->queue.mutex());
      notify_one_locked(s);
    }
  };
  while (!state->queue.empty()) {
    if (state->queue.wake_front(kNotified, pass_on)) return;
  }
  // Reached only when no waiter took the notification; two calls in a row with nobody waiting
  // still leave one permit.
  state->permit = true;
}

Notify::Notify() : state_(std::make_shared<State>()) {}

Notify::~Notify() = default;

void Notify::notify_one() {
  std::lock_guard lock(state_->queue.mutex());
  notify_one_locked(state_);
}

void Notify::notify_all() {
  std::lock_guard lock(state_->queue.mutex());
  state_->queue.wake_all(kNotified);
}

asio::awaitable<void> Notify::notified() {
  // Keeps the queue and its mutex alive while parked, even if the Notify is destroyed; declared
  // before the lock, so released after it.
  auto state = state_;
  std::unique_lock lock(state->queue.mutex());
  if (std::exchange(state->permit, false)) co_return;
  co_await state->queue.park(lock, 0);
}

asio::awaitable<bool> Notify::wait_for(std::chrono::steady_clock::duration timeout) {
  auto state = state_;
  std::unique_lock lock(state->queue.mutex());
  if (std::exchange(state->permit, false)) co_return true;
  // Tested after the permit, so a zero timeout still consumes a stored one.
  if (timeout <= timeout.zero()) co_return false;
  const int got = co_await state->queue.park_for(lock, 0, timeout);
  co_return got != detail::WaitQueue::kTimedOut;
}

std::size_t Notify::waiting() const {
  std::lock_guard lock(state_->queue.mutex());
  return state_->queue.size();
}

}  // namespace corvane::runtime
