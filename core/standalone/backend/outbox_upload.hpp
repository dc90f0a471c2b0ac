#pragma once
// Sends the queued hub events of the event outbox to the standalone backend's inbox table
// `pack_event_inbox`, one POST per entry in queue order. The inbox ignores a second row with the
// same (source_type, idempotency_key), so a repeated upload is harmless and counts as accepted.
// Accepted entries leave the outbox; failed ones stay with one more attempt counted.
//
// Runs in the standalone supervisor's task, which owns the outbox; requests are sequential.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/standalone/backend/standalone_rest.hpp"
#include "core/standalone/files/standalone_outbox.hpp"

namespace corvane::standalone {

// {"idempotency_key", "payload", "payload_hash", "source_type": "hub_event"}; the hash is the
// SHA-256 of the payload's compact sorted JSON text.
nlohmann::json inbox_row(const OutboxEntry& entry);

// One upload of every entry queued when it starts. A failed entry is logged as a warning
// ("standalone 事件上报失败（留队重试）：{}") and the loop goes on. Never fails.
boost::asio::awaitable<void> upload_standalone_outbox(const StandaloneRestContext& context, StandaloneOutbox& outbox);

}  // namespace corvane::standalone
