#include "core/live/live_frame_ring.hpp"

#include <utility>

#include "core/live/ts_h264_demuxer.hpp"

namespace corvane::live {

void LiveFrameRing::push_frame(std::vector<std::uint8_t> unit, std::chrono::steady_clock::time_point arrival) {
  // Built outside the lock: readers never wait on the copy, the scan or the allocation.
  const bool idr = has_idr_slice(ByteView(unit.data(), unit.size()));
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(unit));
  SharedAccessUnit dropped;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  entries_.push_back(RingFrame{next_seq_++, std::move(shared), arrival, idr});
  if (entries_.size() > kCapacity) {
    dropped = std::move(entries_.front().unit);
    entries_.pop_front();
  }
}

std::uint64_t LiveFrameRing::oldest_frame_seq() const {
  std::lock_guard lock(mutex_);
  return entries_.empty() ? next_seq_ : entries_.front().seq;
}

std::uint64_t LiveFrameRing::next_push_seq() const {
  std::lock_guard lock(mutex_);
  return next_seq_;
}

std::optional<RingFrame> LiveFrameRing::next_frame_after(std::uint64_t seq) const {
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
