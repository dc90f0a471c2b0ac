#pragma once
// The signalling bridge of one directly served live session: polls the hub API for the viewer's
// offer and candidates, hands them to the session's peer thread, posts the answer, "active" and the
// metering, ends the session by its stop rules, reports the peer's outcome and releases the session
// in the live registry. One task on the Lumetra supervisor's runtime per admitted session; nobody
// waits for it.
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/live/live_frame_ring.hpp"
#include "core/live/live_ingest.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"
#include "core/records/live_session_claims.hpp"

namespace corvane::hub {
class HubState;
}

namespace corvane::live {

// What the live manager hands a bridge when it admits a session; the bridge owns it until it ends.
struct LiveBridgeInputs {
  lumetra::HubApiTarget api;
  records::ClaimedLiveSession session;
  std::shared_ptr<hub::HubState> hub;
  std::shared_ptr<LiveFrameRing> tap;  // the camera's ring, handed to the peer thread unchanged
  std::uint32_t fps = 15;              // the camera's frame rate, handed to the peer thread unchanged
  std::shared_ptr<LiveRegistry> registry;
};

}  // namespace corvane::live
