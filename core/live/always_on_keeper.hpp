#pragma once
// The always-on keeper: once per claim round it asks the cloud which of the always-on drivers'
// sessions are still open, forgets the drivers of finished sessions, and re-drives an open driver
// whose media server, camera fork or split, or push is missing (a pulled or published path added
// again, or a pack camera's fork set back and its direct push started afresh). It keeps nothing
// of its own between rounds.
//
// Threading: a coroutine inside the claim pass's task; one driver at a time, no lock across an
// await. A direct push it starts runs on as a task of its own on the same runtime.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/live/live_session_start.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"

namespace corvane::live {

// One round; `hub_api` none: the machine channel is not ready and nothing is done. Never fails.
boost::asio::awaitable<void> always_on_keeper(LiveClaimContext context, std::optional<lumetra::HubApiTarget> hub_api);

}  // namespace corvane::live
