#pragma once
// The channel session of a cloud channel (the configuration's own cloud section, or one binding):
// the realtime channel while it works, and polling legs (queued jobs, hub heartbeat, periodic device
// re-sync) while it does not, probing the realtime channel again after a back-off of 10 s that
// doubles to 300 s. Ends only when the channel's cloud identity changes.
//
// Runs on the calling cloud task. No lock is held across an await, so a caller may drop it at any
// wait (the degraded session of the main loop is cut at its deadline).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/cloud/cloud_context.hpp"
#include "core/cloud/fallback_mapping.hpp"
#include "core/cloud/realtime_channel.hpp"
#include "core/cloud/rest_client.hpp"
#include "core/hub/hub_state.hpp"

namespace corvane::cloud {

// Twice `current`, at most `max`.
std::chrono::duration<double> next_probe_backoff(std::chrono::duration<double> current,
                                                 std::chrono::duration<double> max = std::chrono::seconds(300));

// True while the channel's identity is what the session started with: for a roster channel its
// entry still resolves to a context of that hub row; for the primary channel the cloud section is
// enabled and names that hub row.
boost::asio::awaitable<bool> channel_identity_unchanged(std::shared_ptr<hub::HubState> state, std::string hub_row_id,
                                                        std::optional<std::string> binding_key);

boost::asio::awaitable<void> run_channel_session(std::shared_ptr<hub::HubState> state, RestClient client,
                                                 CloudContext context, std::string hub_row_id,
                                                 std::optional<std::string> binding_key,
                                                 std::vector<PrinterCloudMapping> mappings, ChannelTiming timing);

}  // namespace corvane::cloud
