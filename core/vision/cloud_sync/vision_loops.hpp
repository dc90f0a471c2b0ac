#pragma once
// Two camera loops of the cloud sync thread. The camera roster task runs one camera roster cycle
// for the hub identity every 30 s, or at once when the discovery refresh signal (the hub state's
// `lumetra` wake-ups) fires; without an identity the round only clears the roster identity. The
// recorder discovery task runs one job claim tick 15 s after the previous one ended and logs the
// tick's text.
//
// Threading: tasks on the cloud sync runtime. Each awaits its round before the next wait, so the
// rounds of one loop never overlap; every wait starts when the previous round ended. The roster
// task is started once per process as a detached task, the discovery task under the task
// supervisor ("vision_discovery"), which restarts it when it throws.
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/hub/hub_state.hpp"
#include "core/lumetra/cloud_sync/roster_cycle.hpp"
#include "core/vision/discovery/job_claimer.hpp"

namespace corvane::vision {

struct CameraRosterTaskOptions {
  std::chrono::nanoseconds period{std::chrono::seconds{30}};  // the longest wait before every round
  lumetra::RosterCycleOptions cycle;                          // handed to every cycle
};

// One round, without the wait before it: a new cycle id, the identity snapshot, then the cycle
// (the roster identity cleared first when the identity is the legacy section's), or, without an
// identity, the skip record (debug logging only) and the roster identity cleared. Needs the hub
// state's `lumetra_runtime` handle (none: the round does nothing).
boost::asio::awaitable<void> camera_roster_round(std::shared_ptr<hub::HubState> state,
                                                 lumetra::RosterCycleOptions cycle = {});

// Never returns.
boost::asio::awaitable<void> camera_roster_task(std::shared_ptr<hub::HubState> state,
                                                CameraRosterTaskOptions options = {});

struct VisionDiscoveryOptions {
  std::chrono::nanoseconds period{std::chrono::seconds{15}};  // the wait before every tick
  discovery::ClaimerTools tools;                              // handed to every tick
};

// Never returns; a tick that throws ends it (the supervisor starts a new one).
boost::asio::awaitable<void> vision_discovery_loop(std::shared_ptr<hub::HubState> state,
                                                   VisionDiscoveryOptions options = {});

}  // namespace corvane::vision
