#pragma once
// The frame-pipeline roster loop: every 30 s it reads the cloud's frame-pipeline switch
// (`platform_config`, the organisation's key first, then the global one), fetches the hub's vision
// and pack cameras, turns them into frame cameras, asks for one out-of-turn picture of each camera
// that was switched on or off since the last stored roster, and stores the result as the frame
// pipe's cloud roster, which the frame pipe tick then follows instead of the `frame_pipeline`
// section. A failed read keeps the stored roster; the next pass tries again.
//
// Threading: one detached task on the cloud sync runtime, started once per process with the frame
// pipe. The configuration is copied under its read lock and released before anything is built; the
// frame pipe's roster, status and board locks are taken only inside their own operations, never
// across a request or a wait.
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/hub/hub_state.hpp"

namespace corvane::frame_pipe {

struct FrameRosterOptions {
  std::chrono::nanoseconds period{std::chrono::seconds{30}};  // the wait before every pass
};

// One pass, without the wait before it. Needs the hub state's `framepipe` and `lumetra_runtime`
// handles (the outcome line is logged once per change through the runtime's roster diagnostics).
boost::asio::awaitable<void> frame_roster_pass(std::shared_ptr<hub::HubState> state);

// Never returns: wait, pass, for ever.
boost::asio::awaitable<void> frame_pipeline_roster_loop(std::shared_ptr<hub::HubState> state,
                                                        FrameRosterOptions options = {});

}  // namespace corvane::frame_pipe
