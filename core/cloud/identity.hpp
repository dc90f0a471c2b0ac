#pragma once
// The one hub identity that the hub-wide cloud loops (live claims, camera and frame-pipeline
// rosters, diagnostics upload) act for: the single active binding the configuration points at, or
// the only one there is, else the configuration's legacy cloud section. Each call reads the
// configuration and the roster afresh and logs its decision on the diagnostic channel; the first
// call of a failure episode also writes one warning.
//
// Threading: any task, any number at once. Each lock is taken for one copy only, one at a time;
// the warning latch is a process-wide atomic.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/cloud/cloud_context.hpp"
#include "core/hub/hub_state.hpp"
#include "core/ws/bindings.hpp"

namespace corvane::cloud {

struct IdentitySnapshot {
  std::optional<CloudContext> identity;
  bool from_roster = false;  // picked from the roster (not the legacy section)
};

// (organisation id, hub row id).
using RosterPick = std::pair<std::string, std::string>;

// Among active entries with a device proof, an organisation and a row id (none of them blank):
// the organisation that equals the trimmed configured one when it holds exactly one row id, else
// the only organisation when it holds exactly one. The organisation is trimmed, the row id as stored.
std::optional<RosterPick> pick_roster_identity(std::span<const ws::BindingEntry> entries,
                                               std::string_view configured_org_id);

// Writes the warning unless this failure episode has written it already.
void warn_identity_unresolved(std::string_view reason, std::string_view detail);

boost::asio::awaitable<IdentitySnapshot> resolve_identity_snapshot(std::shared_ptr<hub::HubState> hub);

}  // namespace corvane::cloud
