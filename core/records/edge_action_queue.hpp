#pragma once
// The edge automation action queue: every action edge automation decides on leaves an execution
// record, queued in `<config folder>/vision-detect/action-outbox.jsonl` until the cloud stored it.
// The in-memory queue is the authority while the hub runs; the file is rewritten whole after each
// change. The functions below that change the queue expect the caller to hold the store's write lock
// (EdgeActionQueueStore) and do file work, so run them on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"
#include "core/runtime/rw_lock.hpp"

namespace corvane::edge {

inline constexpr std::string_view kVisionDetectFolder = "vision-detect";
inline constexpr std::string_view kActionOutboxFileName = "action-outbox.jsonl";

struct EdgeActionRecord {
  std::string execution_id;
  std::string idempotency_key;
  std::string organization_id;
  std::optional<std::string> hub_id;
  std::optional<std::string> source_hub_id;
  std::optional<std::string> rule_id;
  std::optional<std::int64_t> rule_version;
  std::optional<std::string> event_id;
  std::optional<std::string> event_type;
  std::optional<std::string> camera_id;
  std::optional<std::string> trigger_area_id;
  std::string action_code;
  std::optional<std::string> target_area_id;
  std::optional<std::string> device_id;
  std::optional<std::string> device_ref;
  std::string route;
  std::string status;
  std::optional<std::string> error_code;
  std::optional<nlohmann::json> error_params;
  std::optional<nlohmann::json> result;
  std::optional<std::string> executed_at;  // RFC 3339, "Z" with milliseconds
  bool delayed = false;
};

// One line of the queue (not the dimensioning queue's record of the same name).
struct QueueEntry {
  std::string entry_id;
  EdgeActionRecord record;
  std::string enqueued_at;  // RFC 3339, "Z" with milliseconds
  std::uint32_t attempts = 0;
  bool delayed = false;
};

const codec::RecordInfo& describe(codec::Tag<EdgeActionRecord>);
const codec::RecordInfo& describe(codec::Tag<QueueEntry>);

// `<config folder>/vision-detect/action-outbox.jsonl`.
std::filesystem::path edge_action_queue_path(const std::filesystem::path& config_folder);

// A fresh record: new `execution_id`, route "local", status "pending"; the engine fills the rest.
EdgeActionRecord new_edge_action_record();
// A fresh entry for the record: new `entry_id`, `enqueued_at` now, no attempts.
QueueEntry new_queue_entry(EdgeActionRecord record, const Clock& clock = system_clock());

// The queue lines of a file's text, in file order; lines that cannot be read are dropped.
std::vector<QueueEntry> parse_edge_action_queue(std::string_view text);
// The file's text: one compact line per entry, each ended by a line feed.
std::string edge_action_queue_text(const std::vector<QueueEntry>& entries);

struct EdgeActionQueue {
  std::filesystem::path path;
  std::vector<QueueEntry> entries;
  // The file existed but could not be read at load: it is moved aside before the first rewrite.
  bool set_aside_unreadable = false;
};

// Loads the queue at start. A missing file gives an empty queue; an unreadable one too, but it is
// kept (see set_aside_unreadable) so that the first rewrite cannot erase it.
EdgeActionQueue load_edge_action_queue(const std::filesystem::path& path);

// Rewrites the file from the queue (0600, through a temporary sibling and one rename). Errors:
// "建留痕目录失败：{}", "写留痕队列失败：{}", "留痕队列落盘改名失败：{}". An unreadable file left
// from start is first renamed to "action-outbox.jsonl.unreadable-<UTC time>" (a warning names it).
Status rewrite_edge_action_queue(EdgeActionQueue& queue);

// Appends the entry and rewrites the file; on failure the entry stays in memory.
Status append_edge_action_for_tests(EdgeActionQueue& queue, QueueEntry entry);

// Copies of the queued records for an upload; a record counts as delayed when it or its entry is.
std::vector<EdgeActionRecord> snapshot_edge_action_records(const EdgeActionQueue& queue);

// Removes every entry whose record's `idempotency_key` is acknowledged, then rewrites the file
// (the in-memory queue changes even when the rewrite fails).
Status remove_acknowledged_actions(EdgeActionQueue& queue, const std::set<std::string>& keys);

// Raises `attempts` and sets `delayed` of every entry whose key is deferred, then rewrites the file.
Status mark_deferred_actions(EdgeActionQueue& queue, const std::set<std::string>& keys);

// The row sent to the cloud table: every member of the record but `execution_id` (21, by name).
nlohmann::json execution_row_json(const EdgeActionRecord& record);

// The process's queue behind its asynchronous lock: append/remove/mark with their rewrite under the
// write lock; an upload pass holds it only to take its snapshot.
class EdgeActionQueueStore {
 public:
  explicit EdgeActionQueueStore(const std::filesystem::path& path) : queue_(load_edge_action_queue(path)) {}
  EdgeActionQueueStore(const EdgeActionQueueStore&) = delete;
  EdgeActionQueueStore& operator=(const EdgeActionQueueStore&) = delete;

  runtime::RwValue<EdgeActionQueue>& queue() { return queue_; }

 private:
  runtime::RwValue<EdgeActionQueue> queue_;
};

}  // namespace corvane::edge
