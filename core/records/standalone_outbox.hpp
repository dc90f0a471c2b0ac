#pragma once
// One line of the standalone mode's event outbox ("standalone-outbox.jsonl"): compact JSON with
// the members in declaration order, `payload` members by name, `created_at` in UTC with "Z" and
// 0, 3, 6 or 9 fraction digits. Not the detection outbox's line, which shares the record name.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/record_codec.hpp"

namespace corvane::standalone {

struct OutboxEntry {
  std::string entry_id;         // random UUID v4, hyphenated lower case
  std::string idempotency_key;  // one queued event per key
  std::string event_type;
  nlohmann::json payload;       // the event's data, unchanged
  std::uint32_t attempts = 0;   // delivery attempts so far
  WallTime created_at{};

  bool operator==(const OutboxEntry&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<OutboxEntry>);

// The entry's line, without a line end; line feeds inside texts are escaped, so it is one line.
std::string outbox_entry_to_json(const OutboxEntry& entry);

}  // namespace corvane::standalone
