#pragma once
// The live claim loop, supervised by the cloud root task as "live": each round waits its delay
// (the claim poll interval while the sync-signal channel is down, the jittered fallback interval
// while it is joined; a "vision.session" wake ends the wait early), resolves the hub identity and
// runs one claim pass. Without an identity the round waits once for the first roster round (at
// most 10 s) and is skipped with a throttled LIVE_SNAP_UNRESOLVED warning. A legacy identity clears
// the published roster identity before its pass. The first pass runs after the first delay.
//
// Threading: one task on the cloud runtime; never ends by itself.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/cloud/identity.hpp"
#include "core/hub/hub_state.hpp"
#include "core/live/live_claim_pass.hpp"
#include "core/runtime/notify.hpp"

namespace corvane::live {

inline constexpr std::chrono::seconds kIdentitySettleWait{10};

struct ClaimLoopHooks {
  // Waits `delay`, or until `wake` (when given) fires; true when the wake ended it. Empty: the
  // wake's own timed wait (a plain timer without a wake).
  std::function<boost::asio::awaitable<bool>(std::chrono::nanoseconds delay, runtime::Notify* wake)> wait;
  // Empty: cloud::resolve_identity_snapshot.
  std::function<boost::asio::awaitable<cloud::IdentitySnapshot>(std::shared_ptr<hub::HubState>)> resolve;
  // Empty: run_vision_live_claim_pass with `pass_options`.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<hub::HubState>, cloud::CloudContext)> pass;
  ClaimPassOptions pass_options;
};

// "vision-live:{organization_id}:{hub_row_id}" of the configuration's cloud section.
boost::asio::awaitable<std::string> claim_jitter_key(hub::HubState& hub);

// One round with the given round number (the delay uses it; the caller counts).
boost::asio::awaitable<void> live_claim_round(std::shared_ptr<hub::HubState> hub, const ClaimLoopHooks& hooks,
                                              std::uint64_t round);

// The task body: rounds 0, 1, 2, ... for ever. The hub's sync signals and live gateway must be set.
boost::asio::awaitable<void> run_live_claim_loop(std::shared_ptr<hub::HubState> hub, ClaimLoopHooks hooks = {});

}  // namespace corvane::live
