#pragma once
// One claim pass of vision live view for this hub: its cloud row and machine channel, the
// distribution plane's upkeep, the verdicts on sessions already served, the always-on keeper, then
// the claim of the sessions viewers opened (grouped starts), the heartbeat and the start watchdog.
// Every fault ends in a log line, an event, a figure or a failure outcome; nothing is returned.
//
// Threading: a coroutine on the live claim loop's task; two passes never overlap. The
// configuration and roster locks are held only while the machine channel is built.
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/cloud/cloud_context.hpp"
#include "core/hub/hub_state.hpp"
#include "core/live/mediamtx_process.hpp"

namespace corvane::live {

struct ClaimPassOptions {
  std::optional<MediamtxSearch> mediamtx_search;  // none: this process's search
};

// The hub's live gateway must be set.
boost::asio::awaitable<void> run_vision_live_claim_pass(std::shared_ptr<hub::HubState> hub,
                                                        cloud::CloudContext snapshot, ClaimPassOptions options = {});

}  // namespace corvane::live
