#pragma once
// The frame pipe task: every second one tick chooses the roster in force (the cloud's once the
// roster loop stored one, else the `frame_pipeline` section), photographs the cameras that asked
// for an out-of-turn picture and those whose turn it is, and flushes the pending pictures to the
// hub API. Cameras are spread over the interval by a phase fixed by the FNV-1a hash of their id.
//
// Threading: one task on the cloud sync runtime; the steps of a tick run in sequence and the
// task's own state is touched by nothing else. Other tasks reach it only through the shared
// records of core/hub/framepipe_shared.hpp.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/frame_pipe/frame_capture.hpp"
#include "core/frame_pipe/frame_queue.hpp"
#include "core/hub/framepipe_shared.hpp"
#include "core/hub/hub_state.hpp"

namespace corvane::frame_pipe {

inline constexpr std::string_view kFramePipeTaskName = "framepipe";

struct FramePipeOptions {
  std::chrono::milliseconds tick_wait{std::chrono::seconds{1}};  // before every tick
  std::chrono::milliseconds grab_limit = kGrabLimit;
};

// Whether a camera is photographed in tick `tick` with the interval (0 counts as 1): when
// tick + (fnv1a64(camera_id) mod interval) is a multiple of the interval.
bool frame_due(std::uint64_t tick, std::string_view camera_id, std::uint64_t interval_secs);

class FramePipe {
 public:
  explicit FramePipe(std::shared_ptr<hub::HubState> hub, FramePipeOptions options = {});

  // One tick, without the wait before it.
  boost::asio::awaitable<void> tick();

  std::uint64_t tick_count_for_tests() const { return tick_count_; }
  PendingQueue& queue() { return queue_; }
  const std::set<std::string, std::less<>>& seen_enabled_for_tests() const { return seen_enabled_; }
  const std::shared_ptr<FramePipeShared>& shared() const { return shared_; }

 private:
  boost::asio::awaitable<void> note_record_states();

  std::shared_ptr<hub::HubState> hub_;
  std::shared_ptr<FramePipeShared> shared_;
  FramePipeOptions options_;
  std::uint64_t tick_count_ = 0;
  PendingQueue queue_;
  std::set<std::string, std::less<>> seen_enabled_;
  std::map<std::string, std::string, std::less<>> record_states_;
  UsbSnapshotTimes usb_snapshot_times_;
};

// The body of the supervised task "framepipe": wait, tick, for ever.
boost::asio::awaitable<void> run_frame_pipe(std::shared_ptr<hub::HubState> hub, FramePipeOptions options = {});

}  // namespace corvane::frame_pipe
