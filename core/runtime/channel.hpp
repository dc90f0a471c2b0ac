#pragma once
// Point-to-point channels between a plain thread and its owner, one sender and one receiver each.
// Either end sees the other's end: a receiver whose sender is gone reads what is left, then Closed;
// a sender whose receiver is gone is refused at once.
//   unbounded_channel: sending never waits (any thread); the receiver waits on a plain thread with a
//     time-out (recv_for) or polls (try_recv).
//   bounded_channel: a full channel makes the sender wait (plain thread, send_blocking); the
//     receiver awaits on its runtime (recv, recv_for) or waits on a plain thread (recv_blocking_for).
// Both wait through runtime::detail::WaitQueue, so a receiver parked on a runtime that stops is
// dropped with it and its end released.
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/wait_queue.hpp"

namespace corvane::runtime {

enum class ChannelError {
  kEmpty,   // nothing yet (try_recv) or nothing within the time given
  kClosed,  // the sender is gone and everything sent has been read
};

namespace detail {

template <class T>
struct ChannelShared {
  explicit ChannelShared(std::size_t cap) : capacity(cap) {}

  WaitQueue waiters;  // its mutex guards everything below
  std::deque<T> items;
  const std::size_t capacity;  // 0: unbounded
  bool sender_gone = false;
  bool receiver_gone = false;

  static constexpr int kReceiverTag = 0;
  static constexpr int kSenderTag = 1;

  // With the mutex held: resumes the oldest waiter that is alive.
  void wake_one() {
    while (!waiters.empty() && !waiters.wake_front(0)) {
    }
  }

  std::expected<T, ChannelError> take_locked() {
    if (!items.empty()) {
      T value = std::move(items.front());
      items.pop_front();
      wake_one();  // a sender waiting for room
      return value;
    }
    return std::unexpected(sender_gone ? ChannelError::kClosed : ChannelError::kEmpty);
  }
};

template <class T>
class SenderBase {
 public:
  explicit SenderBase(std::shared_ptr<ChannelShared<T>> shared) : shared_(std::move(shared)) {}
  SenderBase(SenderBase&&) noexcept = default;
  SenderBase& operator=(SenderBase&& other) noexcept {
    if (this != &other) {
      leave();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~SenderBase() { leave(); }

  // The receiving end has gone away.
  bool receiver_gone() const {
    std::lock_guard lock(shared_->waiters.mutex());
    return shared_->receiver_gone;
  }

 protected:
  // The last reference may be this one: it goes after the unlock, never under its own mutex.
  void leave() {
    if (!shared_) return;
    const std::shared_ptr<ChannelShared<T>> shared = std::move(shared_);
    std::lock_guard lock(shared->waiters.mutex());
    shared->sender_gone = true;
    shared->waiters.wake_all(0);
  }

  std::shared_ptr<ChannelShared<T>> shared_;
};

template <class T>
class ReceiverBase {
 public:
  explicit ReceiverBase(std::shared_ptr<ChannelShared<T>> shared) : shared_(std::move(shared)) {}
  ReceiverBase(ReceiverBase&&) noexcept = default;
  ReceiverBase& operator=(ReceiverBase&& other) noexcept {
    if (this != &other) {
      leave();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~ReceiverBase() { leave(); }

  std::expected<T, ChannelError> try_recv() {
    std::lock_guard lock(shared_->waiters.mutex());
    return shared_->take_locked();
  }

  // Waits on a plain thread (never a runtime thread) at most `timeout` for the next value.
  std::expected<T, ChannelError> recv_blocking_for(std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(shared_->waiters.mutex());
    for (;;) {
      auto got = shared_->take_locked();
      if (got || got.error() == ChannelError::kClosed) return got;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return got;
      shared_->waiters.park_blocking_for(lock, ChannelShared<T>::kReceiverTag, left);
    }
  }

 protected:
  // The last reference may be this one: it goes after the unlock, never under its own mutex.
  void leave() {
    if (!shared_) return;
    const std::shared_ptr<ChannelShared<T>> shared = std::move(shared_);
    std::lock_guard lock(shared->waiters.mutex());
    shared->receiver_gone = true;
    shared->items.clear();
    shared->waiters.wake_all(0);
  }

  std::shared_ptr<ChannelShared<T>> shared_;
};

}  // namespace detail

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Never waits; false when the receiver is gone (the value is dropped).
  bool send(T value) {
    auto& s = *this->shared_;
    std::lock_guard lock(s.waiters.mutex());
    if (s.receiver_gone) return false;
    s.items.push_back(std::move(value));
    s.wake_one();
    return true;
  }
};

template <class T>
class UnboundedReceiver : public detail::ReceiverBase<T> {
 public:
  using detail::ReceiverBase<T>::ReceiverBase;

  // The plain-thread wait of the receiver: kEmpty when nothing came within `timeout`.
  std::expected<T, ChannelError> recv_for(std::chrono::steady_clock::duration timeout) {
    return this->recv_blocking_for(timeout);
  }
};

template <class T>
class BoundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Waits (plain thread) while the channel is full; false when the receiver is gone.
  bool send_blocking(T value) {
    auto& s = *this->shared_;
    std::unique_lock lock(s.waiters.mutex());
    for (;;) {
      if (s.receiver_gone) return false;
      if (s.items.size() < s.capacity) break;
      s.waiters.park_blocking(lock, detail::ChannelShared<T>::kSenderTag);
    }
    s.items.push_back(std::move(value));
    s.wake_one();
    return true;
  }
};

template <class T>
class BoundedReceiver : public detail::ReceiverBase<T> {
 public:
  using detail::ReceiverBase<T>::ReceiverBase;

  // The next value on the caller's runtime; kClosed once the sender is gone and all is read.
  boost::asio::awaitable<std::expected<T, ChannelError>> recv() {
    auto shared = this->shared_;
    for (;;) {
      std::unique_lock lock(shared->waiters.mutex());
      auto got = shared->take_locked();
      if (got || got.error() == ChannelError::kClosed) co_return got;
      co_await shared->waiters.park(lock, detail::ChannelShared<T>::kReceiverTag);
    }
  }

  // As recv, waiting at most `timeout`; kEmpty when nothing came in that time.
  boost::asio::awaitable<std::expected<T, ChannelError>> recv_for(std::chrono::steady_clock::duration timeout) {
    auto shared = this->shared_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::unique_lock lock(shared->waiters.mutex());
      auto got = shared->take_locked();
      if (got || got.error() == ChannelError::kClosed) co_return got;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) co_return got;
      co_await shared->waiters.park_for(lock, detail::ChannelShared<T>::kReceiverTag, left);
    }
  }
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto shared = std::make_shared<detail::ChannelShared<T>>(0);
  return {UnboundedSender<T>(shared), UnboundedReceiver<T>(shared)};
}

// `capacity` at least 1.
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(std::size_t capacity) {
  auto shared = std::make_shared<detail::ChannelShared<T>>(capacity < 1 ? 1 : capacity);
  return {BoundedSender<T>(shared), BoundedReceiver<T>(shared)};
}

}  // namespace corvane::runtime
