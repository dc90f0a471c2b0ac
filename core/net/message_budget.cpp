#include "core/net/message_budget.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <malloc.h>

#include "core/runtime/wait_queue.hpp"

namespace corvane::net {

namespace {
// Blocks this large are mapped on their own; messages this large have the heap trimmed once released.
constexpr std::size_t kTrimAfter = std::size_t{1} << 20;
// A message that stays this small never waits behind large ones.
constexpr std::size_t kSmallMessage = std::size_t{64} << 10;
}  // namespace

void map_large_blocks_separately() { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kTrimAfter)); }

struct MessageBudget::State {
  runtime::detail::WaitQueue waiters;  // its mutex guards the rest
  std::size_t used = 0;
  std::uint64_t next_order = 1;
  std::set<std::uint64_t> holders;  // orders of the leases holding room; the first is the oldest
};

MessageBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::move(other.budget_)), order_(other.order_), held_(std::exchange(other.held_, 0)) {}

MessageBudget::Lease& MessageBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    order_ = other.order_;
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

MessageBudget::Lease::~Lease() { release(); }

void MessageBudget::Lease::release() {
  if (budget_ && held_ > 0) budget_->give_back(*this);
}

std::shared_ptr<MessageBudget> MessageBudget::create(std::size_t soft, std::size_t hard, std::size_t message_max) {
  hard = std::max(soft, hard);
  if (message_max == 0 || message_max > hard) message_max = hard;
  return std::shared_ptr<MessageBudget>(new MessageBudget(soft, hard, message_max));
}

MessageBudget::MessageBudget(std::size_t soft, std::size_t hard, std::size_t message_max)
    : soft_(soft),
      hard_(hard),
      small_limit_(soft + (hard - soft) / 4),
      message_max_(message_max),
      state_(std::make_unique<State>()) {}

MessageBudget::~MessageBudget() = default;

MessageBudget::Lease MessageBudget::lease() {
  Lease lease;
  lease.budget_ = shared_from_this();
  return lease;
}

std::size_t MessageBudget::used() const {
  std::lock_guard lock(state_->waiters.mutex());
  return state_->used;
}

boost::asio::awaitable<bool> MessageBudget::grow(Lease& lease, std::size_t bytes) {
  if (bytes == 0) co_return true;
  if (bytes > message_max_ - std::min(lease.held_, message_max_)) co_return false;
  auto self = shared_from_this();
  for (;;) {
    std::unique_lock lock(state_->waiters.mutex());
    State& s = *state_;
    const bool holding = lease.held_ > 0;
    const bool oldest = s.holders.empty() || (holding && *s.holders.begin() == lease.order_);
    bool grant = s.used + bytes <= soft_;
    if (!grant && lease.held_ + bytes <= kSmallMessage && s.used + bytes <= (holding ? small_limit_ : hard_)) {
      grant = true;
    }
    if (!grant && oldest) {
      if (s.used + bytes > hard_) co_return false;
      grant = true;
    }
    if (grant) {
      if (!holding) {
        lease.order_ = s.next_order++;
        s.holders.insert(lease.order_);
      }
      s.used += bytes;
      lease.held_ += bytes;
      co_return true;
    }
    co_await s.waiters.park(lock, 0);
  }
}

void MessageBudget::give_back(Lease& lease) {
  const std::size_t had = std::exchange(lease.held_, 0);
  {
    std::lock_guard lock(state_->waiters.mutex());
    state_->used -= had;
    state_->holders.erase(lease.order_);
    state_->waiters.wake_all(0);
  }
  // The heap keeps large freed blocks for reuse; after a flood that is memory nobody gets back.
  if (had >= kTrimAfter) ::malloc_trim(0);
}

}  // namespace corvane::net
