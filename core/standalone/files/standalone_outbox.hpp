#pragma once
// The standalone mode's event outbox, "standalone-outbox.jsonl" in the standalone folder: hub events
// waiting for the standalone cloud's inbox, one compact OutboxEntry per line, at most one entry per
// idempotency key. Queuing appends one line and syncs it; counting and removing change the list
// first and then rewrite the whole file through write_verified_json_file, which drops lines that
// could not be read. No dead-letter file. At most kOutboxCap entries: past it the oldest heartbeat
// goes first (a later one says the same), else the oldest entry, with one warning per trim.
//
// Only the standalone supervisor's task uses the outbox; the file operations are blocking and take
// the file's process-wide lock (verified_json_file.hpp).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"

namespace corvane::standalone {

struct LocalSegment;

inline constexpr std::string_view kOutboxFileName = "standalone-outbox.jsonl";
inline constexpr std::size_t kOutboxCap = 2000;

// One line: compact JSON with the members in declaration order, `payload` members by name,
// `created_at` in UTC with "Z" and 0, 3, 6 or 9 fraction digits. All six members are required.
// Not the detection outbox's line, which shares the record name.
struct OutboxEntry {
  std::string entry_id;         // random UUID v4, hyphenated lower case
  std::string idempotency_key;  // one queued event per key
  std::string event_type;
  nlohmann::json payload;      // the event's data, unchanged (any JSON value)
  std::uint32_t attempts = 0;  // failed uploads so far
  WallTime created_at{};

  bool operator==(const OutboxEntry&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<OutboxEntry>);

// The entry's line, without a line end; line feeds inside texts are escaped, so it is one line.
std::string outbox_entry_to_json(const OutboxEntry& entry);

struct StandaloneOutbox {
  std::filesystem::path folder;      // the standalone folder
  std::vector<OutboxEntry> entries;  // in file order
};

// The seven event types the outbox accepts.
bool is_hub_event_type(std::string_view event_type);

// The outbox of `folder`. A file that cannot be read gives an empty list silently. Lines are split
// at line feeds (a carriage return before one belongs to the line end) and trimmed; blank lines are
// skipped; a line that is not exactly one entry (a bad byte included) is skipped with the warning
// "standalone outbox 行解析失败（跳过）：{}". More than kOutboxCap entries are trimmed in memory
// (the file follows at the next rewrite). Never fails.
StandaloneOutbox load_event_outbox(const std::filesystem::path& folder);

// Queues an event and gives its key. An entry with the same key already queued: the key at once,
// nothing written. Errors: "事件名不在 Hub 事件词表内，拒绝入队：{}", "建 outbox 目录失败：{}",
// "打开 outbox 失败：{}", "写 outbox 失败：{}", "outbox 落盘失败：{}"; the list changes only after
// the line is on the storage device. A full outbox is trimmed and rewritten whole with the new entry
// instead (the write's error text on failure, list and file unchanged).
Result<std::string> enqueue_hub_event(StandaloneOutbox& outbox, std::string_view idempotency_key,
                                      std::string_view event_type, nlohmann::json body,
                                      const Clock& clock = system_clock());

// Rewrites the file from the list, one line per entry; the write's error text on failure.
Status save_event_outbox(const StandaloneOutbox& outbox);

// Adds one failed attempt (saturating) to each entry named in `entry_ids`, once per entry however
// often it is named, then saves; a failed save is logged as a warning and the counts stay in memory.
void count_outbox_failures(StandaloneOutbox& outbox, const std::vector<std::string>& entry_ids);

// Drops the entries named in `entry_ids`, then saves; the save's error text on failure.
Status remove_outbox_entries(StandaloneOutbox& outbox, const std::vector<std::string>& entry_ids);

// An event body: `type`, `hub_local_id` and `emitted_at` (now); with a segment also
// `segment_hub_local_id`, `hub_seq`, `started_at`, `started_at_local`, `clock_offset_ms`,
// `recovered`, and `ended_at`, `tracking_id`, `sha256` when it has them; then the members of `extra`
// when it is an object, replacing same-named ones. Times in UTC with "+00:00". Members sorted.
nlohmann::json build_hub_event(std::string_view event_type, std::string_view hub_id, const LocalSegment* segment,
                               const nlohmann::json& extra, const Clock& clock = system_clock());

}  // namespace corvane::standalone
