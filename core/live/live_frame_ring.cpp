/*
 * Pushes and reads meet at a deque guarded by one mutex: push_frame appends at the back and drops
 * from the front, so the sequences in it rise without gaps and a search can stop at its first
 * match. Reads copy the frame entry, which shares the unit instead of copying its bytes.
 * RingPushWakeup keeps its eventfd registered for its own lifetime, and a push writes to the
 * registered ones.
 */
#include "core/live/live_frame_ring.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

#include "core/live/ts_h264_demuxer.hpp"

namespace corvane::live {

void LiveFrameRing::push_frame(AccessUnit unit, std::chrono::steady_clock::time_point arrival,
                               std::optional<std::chrono::steady_clock::time_point> made) {
  // Built outside the lock: readers never wait on the copy, the scan or the allocation.
  const bool idr = has_idr_slice(ByteView(unit.data(), unit.size()));
  // The IDR scan has to come before this move, which takes the unit's bytes.
  auto shared = std::make_shared<const AccessUnit>(std::move(unit));
  SharedAccessUnit dropped;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  entries_.push_back(RingFrame{next_seq_++, std::move(shared), arrival, made.value_or(arrival), idr});
  // With the limit at 120, pushing sequence 120 removes 0 and leaves 1 to 120.
  if (entries_.size() > kCapacity) {
    dropped = std::move(entries_.front().unit);
    entries_.pop_front();
  }
  // Under the lock: a reader that has removed its fd may close it at once.
  const std::uint64_t one = 1;
  for (const int fd : wakeups_) (void)::write(fd, &one, sizeof one);
}

void LiveFrameRing::add_wakeup(int fd) {
  std::lock_guard lock(mutex_);
  wakeups_.push_back(fd);
}

void LiveFrameRing::remove_wakeup(int fd) {
  std::lock_guard lock(mutex_);
  std::erase(wakeups_, fd);
}

RingPushWakeup::RingPushWakeup(std::shared_ptr<LiveFrameRing> ring)
    : ring_(std::move(ring)), fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_.get() >= 0) ring_->add_wakeup(fd_.get());
}

RingPushWakeup::~RingPushWakeup() {
  // Runs before fd_ is closed, so no push can write to a closed or reused descriptor number.
  if (fd_.get() >= 0) ring_->remove_wakeup(fd_.get());
}

void RingPushWakeup::clear() const {
  std::uint64_t count = 0;
  // One read takes the whole count: after three pushes it gets 3 and leaves 0. With none pending
  // it fails at once instead of blocking.
  if (fd_.get() >= 0) (void)::read(fd_.get(), &count, sizeof count);
}

std::uint64_t LiveFrameRing::oldest_frame_seq_for_tests() const {
  std::lock_guard lock(mutex_);
  return entries_.empty() ? next_seq_ : entries_.front().seq;
}

std::uint64_t LiveFrameRing::next_push_seq() const {
  std::lock_guard lock(mutex_);
  return next_seq_;
}

std::optional<RingFrame> LiveFrameRing::next_frame_after_for_tests(std::uint64_t seq) const {
  std::lock_guard lock(mutex_);
  for (const RingFrame& frame : entries_) {
    if (frame.seq > seq) return frame;
  }
  return std::nullopt;
}

std::optional<RingFrame> LiveFrameRing::first_frame_from(std::uint64_t seq) const {
  std::lock_guard lock(mutex_);
  for (const RingFrame& frame : entries_) {
    if (frame.seq >= seq) return frame;
  }
  return std::nullopt;
}

std::optional<RingFrame> LiveFrameRing::newest_idr_frame() const {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->idr) return *it;
  }
  return std::nullopt;
}

std::optional<RingFrame> LiveFrameRing::newest_frame() const {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return std::nullopt;
  return entries_.back();
}

}  // namespace corvane::live
