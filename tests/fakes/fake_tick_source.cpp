/*
 * Test and worker meet through counters under one mutex: `tick` raises `granted`, and the worker's
 * `next` raises `asked` on entry and `taken` when it gets a tick. The test's thread waits on
 * `changed`, the worker's coroutine on `wake`. Destroying the source marks the worker as ended,
 * which also frees a waiting `tick`.
 */
#include "tests/fakes/fake_tick_source.hpp"

#include <stdexcept>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace corvane::testing {

struct ManualTicks::Shared {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::chrono::milliseconds> period;
  std::uint64_t granted = 0;  // ticks the test gave
  std::uint64_t taken = 0;    // ticks the worker took
  std::uint64_t asked = 0;    // next() calls the worker made
  bool ended = false;
  std::optional<std::string> failure;  // thrown by the next tick taken
  runtime::Notify wake;
};

class ManualTicks::Source final : public vision::TickSource {
 public:
  explicit Source(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~Source() override {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->ended = true;
    }
    shared_->changed.notify_all();
  }

  boost::asio::awaitable<void> next() override {
    {
      std::lock_guard lock(shared_->mutex);
      // Counted before any waiting, because this call is what tells `tick` that the previous
      // tick's work is over.
      ++shared_->asked;
    }
    shared_->changed.notify_all();
    for (;;) {
      {
        std::lock_guard lock(shared_->mutex);
        // Counters keep ticks given early: with 2 granted and 0 taken, two calls return without
        // waiting.
        if (shared_->granted > shared_->taken) {
          ++shared_->taken;
          // The exchange clears the text, so the failure is thrown once, and the tick it came with
          // stays taken.
          if (shared_->failure) throw std::runtime_error(*std::exchange(shared_->failure, std::nullopt));
          co_return;
        }
      }
      // Notify ignores cancellation: a bounded wait lets an abort through.
      (void)co_await shared_->wake.wait_for(std::chrono::milliseconds(200));
      const auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }
  }

 private:
  std::shared_ptr<Shared> shared_;
};

ManualTicks::ManualTicks() : shared_(std::make_shared<Shared>()) {}

vision::TickSourceFactory ManualTicks::factory() const {
  return [shared = shared_](std::chrono::milliseconds period) -> std::unique_ptr<vision::TickSource> {
    {
      std::lock_guard lock(shared->mutex);
      shared->period = period;
    }
    return std::make_unique<Source>(shared);
  };
}

std::optional<std::chrono::milliseconds> ManualTicks::period() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->period;
}

bool ManualTicks::tick(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  // For the first tick the target is 1. The worker's first `next` makes `asked` 1 and takes the
  // tick; only its second call makes `asked` 2, which is above the target and ends the wait. After
  // a timeout the tick stays granted, so a slow worker can still take it.
  const std::uint64_t target = ++shared_->granted;
  lock.unlock();
  shared_->wake.notify_one();
  lock.lock();
  // The tick has ended when the worker asks for the one after it.
  return shared_->changed.wait_for(lock, limit, [&] { return shared_->ended || shared_->asked > target; });
}

void ManualTicks::fail_next(std::string what) {
  std::lock_guard lock(shared_->mutex);
  shared_->failure = std::move(what);
}

bool ManualTicks::ended() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->ended;
}

}  // namespace corvane::testing
