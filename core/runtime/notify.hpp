#pragma once
// A wake-up signal for tasks. notify_one() wakes the oldest waiter, or stores one permit when nobody
// waits (the next wait then returns at once and consumes it; permits do not pile up). notify_all()
// wakes everyone waiting at that moment and stores nothing. Safe to use from any thread.
// Waits do not react to asio cancellation; use wait_for for a bounded wait.
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace corvane::runtime {

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_all();

  // Waits for a notification (or takes the stored permit).
  boost::asio::awaitable<void> notified();
  // As notified(); false when `timeout` passed first.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

  // Tasks waiting right now (diagnostics and tests).
  std::size_t waiting() const;

 private:
  struct State;
  static void notify_one_locked(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace corvane::runtime
