#pragma once
// The device sync pass: one cloud context brings its presence in the backend up to date. It writes
// the hub's `corvanes` row (heartbeat plus the due report segments, walking the body ladder from
// richest to leanest), makes sure the row exists and is still bound (a miss is probed: a revoked
// legacy row clears the configuration's cloud slot, a missing legacy row is created and its id
// kept), and then runs the device ledger write-back.
//
// Only the context of the configuration's own cloud section (roster_path false) ever creates a row
// or changes the configuration; a roster context never does.
//
// Runs on the caller's task. Locks: the configuration's read lock for one copy; the roster's read
// lock for one lookup; the configuration's write lock for one change and its save; none across a
// cloud request. Several passes may run at once, also for one row.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/cloud/cloud_context.hpp"
#include "core/cloud/fallback_mapping.hpp"
#include "core/cloud/rest_client.hpp"
#include "core/env/env_snapshot.hpp"
#include "core/hub/hub_state.hpp"

namespace corvane::cloud {

struct DeviceSyncOutcome {
  RestClient client;                                  // built for the context; the caller's further requests use it
  std::vector<PrinterCloudMapping> printer_mappings;  // one per printer of the context, in order
  std::string hub_row_id;                             // the row the pass wrote or created; never empty
};

// The pass. The hub state's report memory collects the environment snapshot and remembers what each
// row was sent. The error is the text the caller logs.
boost::asio::awaitable<Result<DeviceSyncOutcome>> device_sync(std::shared_ptr<hub::HubState> state, CloudContext ctx,
                                                              bool roster_path);

// A new hub row: organization_id, warehouse_id (null without one), name, platform, hub_version,
// last_heartbeat_at, then the environment members, then the dimensioning members when `with_dim`.
nlohmann::json hub_row_insert_body(const CloudContext& ctx, const std::optional<nlohmann::json>& env,
                                   const std::optional<nlohmann::json>& dim, bool with_dim, const Clock& clock);

}  // namespace corvane::cloud
