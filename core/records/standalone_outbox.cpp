/*
 * Maps the queue entry to its JSON members in both directions of the record codec and writes one
 * entry as compact text; the static table is built once, on the first call.
 */
#include "core/records/standalone_outbox.hpp"

namespace corvane::standalone {

const codec::RecordInfo& describe(codec::Tag<OutboxEntry>) {
  static const codec::RecordInfo info = codec::record<OutboxEntry>("OutboxEntry")
      .field("entry_id", &OutboxEntry::entry_id)
      .field("idempotency_key", &OutboxEntry::idempotency_key)
      .field("event_type", &OutboxEntry::event_type)
      .field("payload", &OutboxEntry::payload)
      .field("attempts", &OutboxEntry::attempts)
      .field("created_at", &OutboxEntry::created_at);
  return info;
}

std::string outbox_entry_to_json(const OutboxEntry& entry) { return codec::write_json(entry); }

}  // namespace corvane::standalone
