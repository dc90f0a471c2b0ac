#pragma once
// The vision sync task: one roster sync pass every 30 s, or at once when the roster pass wakes it
// (the hub state's `vision_sync_wake`, after an acknowledged unbinding), with a cloud context built
// afresh from the configuration. Without a context the round does nothing and logs nothing.
//
// Threading: one detached task on the cloud sync runtime, started once per process by the cloud
// root task; its rounds never overlap.
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/hub/hub_state.hpp"
#include "core/vision/ingest/vision_roster_sync.hpp"

namespace corvane::vision {

struct VisionSyncTaskOptions {
  std::chrono::nanoseconds period{std::chrono::seconds{30}};  // the wait before every round
  RosterSyncOptions roster;
};

// Never returns.
boost::asio::awaitable<void> vision_sync_task(std::shared_ptr<hub::HubState> state, VisionSyncTaskOptions options = {});

}  // namespace corvane::vision
