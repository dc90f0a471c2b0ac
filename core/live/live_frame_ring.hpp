#pragma once
// A camera's newest H.264 access units, numbered in push order, for the hub's live peer sessions:
// one ingest writes, any number of sessions read at their own pace. Each reader follows its own
// last sequence; one that falls behind the ring continues with the oldest unit still held, and a
// live reader can jump to the newest unit that a decoder can start from (an IDR).
//
// Threading: every call may come from any thread; one mutex, held only inside each call. A read
// hands out a shared immutable unit, so nothing is held while it is sent. A reader that waits on
// sockets as well can have each push wake it (RingPushWakeup) instead of looking on a timer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/base/unique_fd.hpp"
#include "core/live/ts_h264_demuxer.hpp"

namespace corvane::live {

using SharedAccessUnit = std::shared_ptr<const AccessUnit>;

struct RingFrame {
  std::uint64_t seq = 0;
  SharedAccessUnit unit;  // never null
  // When the unit reached the hub (steady clock): a sender's media clock follows these, so a camera
  // slower or faster than its configured rate plays at its true speed.
  std::chrono::steady_clock::time_point arrival{};
  // When the picture was made, on the same clock as far as the stream's own timestamps tell (the
  // arrival when it tells nothing): pictures that waited for a reader arrive together, but their
  // timestamps still lie as far apart as when they were made.
  std::chrono::steady_clock::time_point made{};
  bool idr = false;  // holds an IDR slice: a decoder can start here
};

class LiveFrameRing {
 public:
  static constexpr std::size_t kCapacity = 120;

  // Numbers the unit with the next sequence and keeps it, dropping the oldest past kCapacity.
  // Without `made`, the picture counts as made when it arrived.
  void push_frame(AccessUnit unit, std::chrono::steady_clock::time_point arrival = std::chrono::steady_clock::now(),
                  std::optional<std::chrono::steady_clock::time_point> made = std::nullopt);
  // The oldest held sequence; the next sequence to be pushed when the ring is empty (0 when new).
  std::uint64_t oldest_frame_seq_for_tests() const;
  // The sequence the next push gets (one above the newest held unit).
  std::uint64_t next_push_seq() const;
  // The oldest held frame whose sequence is above `seq`; none when there is none yet.
  std::optional<RingFrame> next_frame_after_for_tests(std::uint64_t seq) const;
  // The oldest held frame whose sequence is `seq` or above (a reader that starts at sequence 0).
  std::optional<RingFrame> first_frame_from(std::uint64_t seq) const;
  // The newest held frame that holds an IDR slice; none when the ring holds none.
  std::optional<RingFrame> newest_idr_frame() const;
  // The newest held frame; none when the ring is empty.
  std::optional<RingFrame> newest_frame() const;

 private:
  friend class RingPushWakeup;
  void add_wakeup(int fd);
  void remove_wakeup(int fd);

  mutable std::mutex mutex_;
  std::deque<RingFrame> entries_;
  std::uint64_t next_seq_ = 0;
  std::vector<int> wakeups_;  // eventfds written on every push
};

// An eventfd that every push to one ring makes readable, for a reader that waits in poll() beside its
// own sockets. Made, waited on and dropped on the reader's thread; the ring writes from the pusher's.
class RingPushWakeup {
 public:
  // Without an eventfd (fd() < 0) the reader has to look at the ring on a timer.
  explicit RingPushWakeup(std::shared_ptr<LiveFrameRing> ring);
  ~RingPushWakeup();
  RingPushWakeup(const RingPushWakeup&) = delete;
  RingPushWakeup& operator=(const RingPushWakeup&) = delete;

  int fd() const { return fd_.get(); }
  // Takes the pushes seen so far; call before looking at the ring, so no push falls between.
  void clear() const;

 private:
  std::shared_ptr<LiveFrameRing> ring_;
  UniqueFd fd_;
};

}  // namespace corvane::live
