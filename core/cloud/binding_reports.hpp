#pragma once
// Work that other parts of the hub leave queued on the roster or in memory, drained by the bindings
// sync pass: revoked rows still to be reported ("unbind"), browser-grant audits still to be sent
// ("audit-events"), and the browser slots' last use still to be written to bindings.toml.
//
// None of these fails to the pass: every problem is logged and the work stays queued for the next
// pass. They work on copies; the roster's write lock is taken again for each change (one hold for
// the dequeues of one audit chunk) and never held across a request.
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/hub/hub_state.hpp"
#include "core/ws/bindings.hpp"
#include "core/ws/hub_api.hpp"

namespace corvane::cloud {

inline constexpr std::size_t kAuditsPerRequest = 50;
// A slot's stored last use is rewritten only when the seen one is at least this much later.
inline constexpr std::chrono::seconds kSlotWriteBackThreshold{300};

// For every row id queued on a "revoking" entry: "unbind" to the entry that carries the row (its
// api_base and device proof); acknowledged rows leave the queue, and an entry whose queue empties
// is removed.
boost::asio::awaitable<void> report_pending_revokes(std::shared_ptr<hub::HubState> hub,
                                                    std::shared_ptr<ws::HubApi> api);

// Each entry's queued audits in queue order, 50 per "audit-events" request; a refused chunk keeps
// it and the entry's later chunks for the next pass.
boost::asio::awaitable<void> report_pending_grant_audits(std::shared_ptr<hub::HubState> hub,
                                                         std::shared_ptr<ws::HubApi> api);

// One audit as the cloud takes it: `operator` null when absent; `slot_id`, `slot_label` and
// `reason` only when present; `issued_at` in UTC with "+00:00".
nlohmann::json audit_event_json(const ws::PendingGrantAudit& audit);

// Writes the slots' seen times (the pairing part's slot_last_used) into bindings.toml where none
// is stored or the seen one is at least 300 s later, then forgets the times of slots that no
// longer exist.
boost::asio::awaitable<void> write_back_slot_last_used(std::shared_ptr<hub::HubState> hub);

}  // namespace corvane::cloud
