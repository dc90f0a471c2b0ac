#pragma once
// An asynchronous reader-writer lock for tasks: many readers or one writer. Waiters are served in
// arrival order, so a waiting writer is not overtaken by readers that come after it, and the readers
// queued behind a writer all get in together once it is done. Guards may be held across awaits and
// released on any thread. Plain threads can take it too (the *_blocking calls), never runtime threads.
// Waits do not react to asio cancellation. A guard must not outlive its lock.
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace corvane::runtime {

class RwLock {
  struct State;

 public:
  // Held read access; released when destroyed or on unlock().
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard() { unlock(); }
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class RwLock;
    explicit ReadGuard(State* state) : state_(state) {}
    State* state_ = nullptr;
  };

  // Held write access; released when destroyed or on unlock().
  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard() { unlock(); }
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class RwLock;
    explicit WriteGuard(State* state) : state_(state) {}
    State* state_ = nullptr;
  };

  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();
  ReadGuard read_blocking();
  WriteGuard write_blocking();
  // Without waiting; an empty guard when the lock is not free for this use right now.
  ReadGuard try_read();
  WriteGuard try_write();

  // Waiters queued right now (diagnostics and tests).
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

// A value that lives behind an RwLock; reach it only through the guards.
template <class T>
class RwValue {
 public:
  class Read {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwValue;
    Read(RwLock::ReadGuard guard, const T* value) : guard_(std::move(guard)), value_(value) {}
    RwLock::ReadGuard guard_;
    const T* value_;
  };

  class Write {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class RwValue;
    Write(RwLock::WriteGuard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    RwLock::WriteGuard guard_;
    T* value_;
  };

  template <class... Args>
  explicit RwValue(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // A free lock is taken here without the lock's own coroutine (the same rule as its fast path).
  boost::asio::awaitable<Read> read() {
    if (RwLock::ReadGuard guard = lock_.try_read(); guard.owns_lock()) co_return Read(std::move(guard), &value_);
    co_return Read(co_await lock_.read(), &value_);
  }
  boost::asio::awaitable<Write> write() {
    if (RwLock::WriteGuard guard = lock_.try_write(); guard.owns_lock()) co_return Write(std::move(guard), &value_);
    co_return Write(co_await lock_.write(), &value_);
  }
  Read read_blocking() { return Read(lock_.read_blocking(), &value_); }
  Write write_blocking() { return Write(lock_.write_blocking(), &value_); }
  // Read access without waiting; none while a writer holds the lock or waits for it.
  std::optional<Read> try_read() {
    RwLock::ReadGuard guard = lock_.try_read();
    if (!guard.owns_lock()) return std::nullopt;
    return Read(std::move(guard), &value_);
  }
  // Waiters queued right now (diagnostics and tests).
  std::size_t waiting() const { return lock_.waiting(); }

  // A copy taken under a short read lock, for code that needs the value for a long time.
  boost::asio::awaitable<T> copy() {
    auto guard = co_await lock_.read();
    co_return value_;
  }

 private:
  RwLock lock_;
  T value_;
};

}  // namespace corvane::runtime
