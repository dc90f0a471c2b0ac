#pragma once
// Pairing stamp and binding of a standalone hub. While unbound (no `organization_id`), every pass
// keeps the pairing stamp file fresh for the hub's pairing code; every cloud cycle copies the stamp
// into the hub's `corvanes` row (found by `hub_local_id`; the hub never creates it) and looks
// whether the backend's pair endpoint has bound the row meanwhile. A bound row's organisation and
// id go into config.toml and the stamp file is removed.
//
// Neither the pairing code nor its digest reaches a log line. The steps run in the standalone
// supervisor's task; the configuration's write lock is held only for a change (and its save),
// never across a request.
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/config/hub_config.hpp"
#include "core/hub/hub_state.hpp"
#include "core/standalone/backend/standalone_rest.hpp"
#include "core/standalone/files/pairing_stamp.hpp"

namespace corvane::standalone {

// The local step of a pass, from the pass's configuration copy: unbound, refreshes the stamp
// (info line when a new one was written, warning on failure); bound, removes a leftover stamp
// with the audit line "pairing_code_cleared" {"reason": "already_bound"}.
void refresh_pairing_stamp(const config::HubConfig& config, const std::filesystem::path& folder,
                           const Clock& clock = system_clock());

// Writes the stamp's digest and time into the row of `hub_id` and, when the configuration has no
// `hub_row_id` yet, sets it in memory (no save). Errors are logged as warnings here and returned.
boost::asio::awaitable<Status> stamp_pairing_code(const StandaloneRestContext& context, std::string hub_id,
                                                  PairingState stamp, hub::HubState& state);

// Looks up the row of `hub_id`; once it has a non-empty organisation and device token hash, writes
// `organization_id` and `hub_row_id` into the configuration and saves it (a failed save is dropped,
// the values stay in memory), then removes the stamp file with the audit line
// "pairing_code_cleared" {"reason": "binding_completed"}. Lookup errors are silent.
boost::asio::awaitable<void> complete_standalone_binding(const StandaloneRestContext& context, std::string hub_id,
                                                         hub::HubState& state, std::filesystem::path folder);

}  // namespace corvane::standalone
