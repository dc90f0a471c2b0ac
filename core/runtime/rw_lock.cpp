#include "core/runtime/rw_lock.hpp"

#include <functional>
#include <mutex>

#include "core/runtime/wait_queue.hpp"

namespace corvane::runtime {

namespace asio = boost::asio;

namespace {
constexpr int kReader = 0;
constexpr int kWriter = 1;
constexpr int kGranted = 1;
}  // namespace

struct RwLock::State : std::enable_shared_from_this<RwLock::State> {
  detail::WaitQueue queue;
  std::size_t readers = 0;
  bool writer = false;

  // Hands the lock to the waiters at the front, with the queue's mutex held. Waiters are granted
  // before they resume, so nobody can slip in between.
  void admit_locked() {
    while (!writer && !queue.empty()) {
      if (queue.front_tag() == kWriter) {
        if (readers > 0) return;
        if (queue.wake_front(kGranted, undo(&State::release_write))) writer = true;
      } else if (queue.wake_front(kGranted, undo(&State::release_read))) {
        ++readers;
      }
    }
  }

  // A grant to a waiter whose runtime stops before it resumes is released again.
  std::function<void()> undo(void (State::*release)()) {
    return [weak = weak_from_this(), release] {
      if (auto self = weak.lock()) (self.get()->*release)();
    };
  }

  void release_read() {
    std::lock_guard lock(queue.mutex());
    if (--readers == 0) admit_locked();
  }

  void release_write() {
    std::lock_guard lock(queue.mutex());
    writer = false;
    admit_locked();
  }
};

RwLock::ReadGuard& RwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

void RwLock::ReadGuard::unlock() {
  if (auto* state = std::exchange(state_, nullptr)) state->release_read();
}

RwLock::WriteGuard& RwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

void RwLock::WriteGuard::unlock() {
  if (auto* state = std::exchange(state_, nullptr)) state->release_write();
}

RwLock::RwLock() : state_(std::make_shared<State>()) {}

RwLock::~RwLock() = default;

asio::awaitable<RwLock::ReadGuard> RwLock::read() {
  auto state = state_;
  std::unique_lock lock(state->queue.mutex());
  // Anyone already queued (a writer in particular) goes first.
  if (!state->writer && state->queue.empty()) {
    ++state->readers;
    co_return ReadGuard(state.get());
  }
  co_await state->queue.park(lock, kReader);
  co_return ReadGuard(state.get());
}

asio::awaitable<RwLock::WriteGuard> RwLock::write() {
  auto state = state_;
  std::unique_lock lock(state->queue.mutex());
  if (!state->writer && state->readers == 0 && state->queue.empty()) {
    state->writer = true;
    co_return WriteGuard(state.get());
  }
  co_await state->queue.park(lock, kWriter);
  co_return WriteGuard(state.get());
}

RwLock::ReadGuard RwLock::read_blocking() {
  std::unique_lock lock(state_->queue.mutex());
  if (!state_->writer && state_->queue.empty()) {
    ++state_->readers;
  } else {
    state_->queue.park_blocking(lock, kReader);
  }
  return ReadGuard(state_.get());
}

RwLock::WriteGuard RwLock::write_blocking() {
  std::unique_lock lock(state_->queue.mutex());
  if (!state_->writer && state_->readers == 0 && state_->queue.empty()) {
    state_->writer = true;
  } else {
    state_->queue.park_blocking(lock, kWriter);
  }
  return WriteGuard(state_.get());
}

RwLock::ReadGuard RwLock::try_read() {
  std::lock_guard lock(state_->queue.mutex());
  if (state_->writer || !state_->queue.empty()) return {};
  ++state_->readers;
  return ReadGuard(state_.get());
}

RwLock::WriteGuard RwLock::try_write() {
  std::lock_guard lock(state_->queue.mutex());
  if (state_->writer || state_->readers > 0 || !state_->queue.empty()) return {};
  state_->writer = true;
  return WriteGuard(state_.get());
}

std::size_t RwLock::waiting() const {
  std::lock_guard lock(state_->queue.mutex());
  return state_->queue.size();
}

}  // namespace corvane::runtime
