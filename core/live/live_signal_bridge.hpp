#pragma once
// The signalling bridge of one directly served live session: polls the hub API for the viewer's
// offer and candidates, hands them to the session's peer thread, posts the answer, "active" and the
// metering, ends the session by its stop rules, reports the peer's outcome and releases the session
// in the live registry. One task on the Lumetra supervisor's runtime per admitted session; nobody
// waits for it. Beside it, the outcome report of an ended peer session.
//
// Threading: run_peer_signal_bridge is a coroutine on the caller's runtime; the peer runs on a
// detached operating-system thread of its own and shares nothing with the bridge but the two
// channels of LivePeerChannels. The registry is locked only to release the session.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/config/hub_config.hpp"
#include "core/live/live_frame_ring.hpp"
#include "core/live/live_ingest.hpp"
#include "core/live/live_peer_session.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"
#include "core/records/diag_journal.hpp"
#include "core/records/live_session_claims.hpp"
#include "core/runtime/channel.hpp"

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

// What a session's peer takes when it starts: the camera's ring and frame rate and its ends of
// both channels.
struct LivePeerStart {
  std::shared_ptr<LiveFrameRing> tap;
  std::uint32_t fps = 15;
  runtime::UnboundedReceiver<LivePeerSignal> signals;
  runtime::BoundedSender<LivePeerEvent> events;
};

// Starts the peer on a thread of its own and returns at once; an error text when no thread could
// be started (the channel ends are dropped then).
using LivePeerLauncher = std::function<Status(LivePeerStart)>;

// What a bridge reaches outside itself; empty members take the product's defaults.
struct LiveBridgeDeps {
  // The ticker, the metering period and the final drain; null: the registry's clock.
  std::shared_ptr<const Clock> clock;
  // The knobs, read at the start and again for the final drain; empty: current_live_debug_params.
  std::function<config::LiveDebugParams()> params;
  // Empty: live_peer_session (with the hub's shared peer certificate) on a detached std::thread.
  LivePeerLauncher start_peer;
  // The longest wait on real time before the clock is read again, for a clock that moves without
  // waking anyone (a test clock); zero: waits last until the clock's next deadline.
  std::chrono::milliseconds clock_recheck{0};
};

// Runs the session until one of its stop rules ends it, then reports the outcome and releases the
// session. Never fails: every error is logged, posted, reported or counted.
boost::asio::awaitable<void> run_peer_signal_bridge(LiveBridgeInputs inputs, LiveBridgeDeps deps = {});

// The warning event of an ended peer session (component "lm_live_peer", the outcome code as its
// code); none when the outcome gives no code. `outcome` is "closed" or "failed".
std::optional<records::DiagEvent> peer_outcome_event(std::string_view session_id, std::string_view camera_id,
                                                     std::string_view outcome, const std::optional<LivePeerDiag>& diag);

// Queues peer_outcome_event through the hub's diagnostics service, waiting until it is queued;
// nothing without an event or a service. Never fails.
boost::asio::awaitable<void> report_peer_outcome(std::string session_id, std::string camera_id, std::string outcome,
                                                 std::optional<LivePeerDiag> diag, std::shared_ptr<hub::HubState> hub);

}  // namespace corvane::live
