#pragma once
// A broadcast channel with a fixed capacity: one sender, any number of receivers that may subscribe
// at any time. Each receiver sees every message sent after it subscribed. The channel keeps the last
// `capacity` messages; a receiver that falls further behind is told how many it missed (Lagged) and
// goes on from the oldest message still kept. Once the sender is gone, receivers read what is left
// and then get Closed. Sending never waits. Safe to use from any thread; one receiver is read by one
// task at a time.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/wait_queue.hpp"

namespace corvane::runtime {

// The receiver fell behind and `missed` messages were overwritten before it read them.
struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};
// The sender is gone and every kept message has been read.
struct Closed {
  bool operator==(const Closed&) const = default;
};
// Nothing to read yet (try_recv only).
struct Empty {
  bool operator==(const Empty&) const = default;
};

using RecvError = std::variant<Lagged, Closed>;
using TryRecvError = std::variant<Empty, Lagged, Closed>;

namespace detail {

template <class T>
struct BroadcastShared {
  explicit BroadcastShared(std::size_t capacity) : ring(std::max<std::size_t>(capacity, 1)) {}

  WaitQueue waiters;  // its mutex guards everything below
  std::vector<std::optional<T>> ring;
  std::uint64_t sent = 0;  // position of the next message
  std::size_t receivers = 0;
  bool closed = false;

  // One step for a receiver at `next`, with the mutex held.
  std::expected<T, TryRecvError> take_locked(std::uint64_t& next) {
    const std::uint64_t oldest = sent > ring.size() ? sent - ring.size() : 0;
    if (next < oldest) {
      const std::uint64_t missed = oldest - next;
      next = oldest;
      return std::unexpected(TryRecvError{Lagged{missed}});
    }
    if (next < sent) {
      T value = *ring[next % ring.size()];
      ++next;
      return value;
    }
    if (closed) return std::unexpected(TryRecvError{Closed{}});
    return std::unexpected(TryRecvError{Empty{}});
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : shared_(std::move(other.shared_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      shared_ = std::move(other.shared_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { leave(); }

  // The next message; waits while there is none.
  boost::asio::awaitable<std::expected<T, RecvError>> recv() {
    auto shared = shared_;
    for (;;) {
      std::unique_lock lock(shared->waiters.mutex());
      auto got = shared->take_locked(next_);
      if (got) co_return std::move(*got);
      if (auto* lagged = std::get_if<Lagged>(&got.error())) co_return std::unexpected(RecvError{*lagged});
      if (std::holds_alternative<Closed>(got.error())) co_return std::unexpected(RecvError{Closed{}});
      co_await shared->waiters.park(lock, 0);
    }
  }

  // The next message, waiting at most `timeout` for one; Empty when none came in that time.
  boost::asio::awaitable<std::expected<T, TryRecvError>> recv_for(std::chrono::steady_clock::duration timeout) {
    auto shared = shared_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::unique_lock lock(shared->waiters.mutex());
      auto got = shared->take_locked(next_);
      if (got || !std::holds_alternative<Empty>(got.error())) co_return got;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) co_return got;
      co_await shared->waiters.park_for(lock, 0, left);
    }
  }

  // The next message if there is one; never waits.
  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(shared_->waiters.mutex());
    return shared_->take_locked(next_);
  }

 private:
  template <class>
  friend class BroadcastSender;

  BroadcastReceiver(std::shared_ptr<detail::BroadcastShared<T>> shared, std::uint64_t next)
      : shared_(std::move(shared)), next_(next) {}

  void leave() {
    if (!shared_) return;
    std::lock_guard lock(shared_->waiters.mutex());
    --shared_->receivers;
  }

  std::shared_ptr<detail::BroadcastShared<T>> shared_;
  std::uint64_t next_ = 0;  // guarded by the channel's mutex
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity) : shared_(std::make_shared<detail::BroadcastShared<T>>(capacity)) {}
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  BroadcastSender(const BroadcastSender&) = delete;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  ~BroadcastSender() { close(); }

  // Sends to every current receiver; returns how many there are (0: nobody listens). After close()
  // nothing is sent.
  std::size_t send(T value) {
    std::lock_guard lock(shared_->waiters.mutex());
    if (shared_->closed) return 0;
    auto& slot = shared_->ring[shared_->sent % shared_->ring.size()];
    slot = std::move(value);
    ++shared_->sent;
    shared_->waiters.wake_all(0);
    return shared_->receivers;
  }

  // A receiver that sees the messages sent from now on.
  BroadcastReceiver<T> subscribe() {
    std::lock_guard lock(shared_->waiters.mutex());
    ++shared_->receivers;
    return BroadcastReceiver<T>(shared_, shared_->sent);
  }

  std::size_t receiver_count_for_tests() const {
    std::lock_guard lock(shared_->waiters.mutex());
    return shared_->receivers;
  }

  // Ends the channel, as destroying the sender does.
  void close() {
    if (!shared_) return;
    std::lock_guard lock(shared_->waiters.mutex());
    shared_->closed = true;
    shared_->waiters.wake_all(0);
  }

 private:
  std::shared_ptr<detail::BroadcastShared<T>> shared_;
};

}  // namespace corvane::runtime
