#include "core/records/edge_action_queue.hpp"

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/base/instant.hpp"
#include "core/base/random.hpp"
#include "core/logging/logging.hpp"
#include "core/records/edge_files.hpp"

namespace corvane::edge {

const codec::RecordInfo& describe(codec::Tag<EdgeActionRecord>) {
  // Optional members are written as null, never left out; only `delayed` may end the array early.
  static const codec::RecordInfo info = codec::record<EdgeActionRecord>("EdgeActionRecord")
                                            .field("execution_id", &EdgeActionRecord::execution_id)
                                            .field("idempotency_key", &EdgeActionRecord::idempotency_key)
                                            .field("organization_id", &EdgeActionRecord::organization_id)
                                            .field("hub_id", &EdgeActionRecord::hub_id)
                                            .field("source_hub_id", &EdgeActionRecord::source_hub_id)
                                            .field("rule_id", &EdgeActionRecord::rule_id)
                                            .field("rule_version", &EdgeActionRecord::rule_version)
                                            .field("event_id", &EdgeActionRecord::event_id)
                                            .field("event_type", &EdgeActionRecord::event_type)
                                            .field("camera_id", &EdgeActionRecord::camera_id)
                                            .field("trigger_area_id", &EdgeActionRecord::trigger_area_id)
                                            .field("action_code", &EdgeActionRecord::action_code)
                                            .field("target_area_id", &EdgeActionRecord::target_area_id)
                                            .field("device_id", &EdgeActionRecord::device_id)
                                            .field("device_ref", &EdgeActionRecord::device_ref)
                                            .field("route", &EdgeActionRecord::route)
                                            .field("status", &EdgeActionRecord::status)
                                            .field("error_code", &EdgeActionRecord::error_code)
                                            .field("error_params", &EdgeActionRecord::error_params)
                                            .field("result", &EdgeActionRecord::result)
                                            .field("executed_at", &EdgeActionRecord::executed_at)
                                            .field("delayed", &EdgeActionRecord::delayed, codec::kDefault);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<QueueEntry>) {
  static const codec::RecordInfo info = codec::record<QueueEntry>("QueueEntry")
                                            .field("entry_id", &QueueEntry::entry_id)
                                            .field("record", &QueueEntry::record)
                                            .field("enqueued_at", &QueueEntry::enqueued_at)
                                            .field("attempts", &QueueEntry::attempts, codec::kDefault)
                                            .field("delayed", &QueueEntry::delayed, codec::kDefault);
  return info;
}

std::filesystem::path edge_action_queue_path(const std::filesystem::path& config_folder) {
  return config_folder / kVisionDetectFolder / kActionOutboxFileName;
}

EdgeActionRecord new_edge_action_record() {
  EdgeActionRecord record;
  record.execution_id = uuid_v4();
  record.route = "local";
  record.status = "pending";
  return record;
}

QueueEntry new_queue_entry(EdgeActionRecord record, const Clock& clock) {
  QueueEntry entry;
  entry.entry_id = uuid_v4();
  entry.record = std::move(record);
  entry.enqueued_at = format_rfc3339(clock.wall_now(), TimeForm::kZMillis);
  return entry;
}

std::vector<QueueEntry> parse_edge_action_queue(std::string_view text) {
  return codec::read_json_lines<QueueEntry>(text);
}

std::string edge_action_queue_text(const std::vector<QueueEntry>& entries) {
  std::string text;
  for (const auto& entry : entries) {
    text += codec::write_json(entry);
    text += '\n';
  }
  return text;
}

EdgeActionQueue load_edge_action_queue(const std::filesystem::path& path) {
  EdgeActionQueue queue;
  queue.path = path;
  auto bytes = read_file_if_exists(path);
  if (!bytes) {
    queue.set_aside_unreadable = true;
  } else if (*bytes) {
    queue.entries = parse_edge_action_queue(**bytes);
  }
  return queue;
}

namespace {

const logging::Logger kLog{"corvane_core::records::edge_action_queue"};

// Moves an unreadable queue file aside so that no rewrite replaces it.
Status set_aside(EdgeActionQueue& queue) {
  struct stat st{};
  if (::lstat(queue.path.c_str(), &st) != 0) {
    if (errno != ENOENT) return failf("写留痕队列失败：{}", errno_text(errno));
    queue.set_aside_unreadable = false;  // gone meanwhile
    return ok();
  }
  const std::string stem =
      queue.path.filename().string() + ".unreadable-" + format_compact_utc(system_clock().wall_now());
  const std::filesystem::path aside = first_free_path(queue.path.parent_path(), stem);
  if (::rename(queue.path.c_str(), aside.c_str()) != 0) return failf("写留痕队列失败：{}", errno_text(errno));
  queue.set_aside_unreadable = false;
  kLog.warn("无法读取的留痕队列已另存为 {}，随后写入新队列", aside.string());
  return ok();
}

}  // namespace

Status rewrite_edge_action_queue(EdgeActionQueue& queue) {
  if (auto made = ensure_private_folder(queue.path.parent_path()); !made) {
    return failf("建留痕目录失败：{}", made.error().text);
  }
  if (queue.set_aside_unreadable) {
    if (auto moved = set_aside(queue); !moved) return moved;
  }
  AtomicWriteStep step = AtomicWriteStep::kNone;
  if (auto written = write_file_atomic(queue.path, edge_action_queue_text(queue.entries),
                                       AtomicWriteOptions{.failed_step = &step});
      !written) {
    if (step == AtomicWriteStep::kRename) return failf("留痕队列落盘改名失败：{}", written.error().text);
    return failf("写留痕队列失败：{}", written.error().text);
  }
  return ok();
}

Status append_edge_action_for_tests(EdgeActionQueue& queue, QueueEntry entry) {
  queue.entries.push_back(std::move(entry));
  return rewrite_edge_action_queue(queue);
}

std::vector<EdgeActionRecord> snapshot_edge_action_records(const EdgeActionQueue& queue) {
  std::vector<EdgeActionRecord> records;
  records.reserve(queue.entries.size());
  for (const auto& entry : queue.entries) {
    records.push_back(entry.record);
    records.back().delayed = entry.record.delayed || entry.delayed;
  }
  return records;
}

Status remove_acknowledged_actions(EdgeActionQueue& queue, const std::set<std::string>& keys) {
  std::erase_if(queue.entries, [&](const QueueEntry& entry) { return keys.contains(entry.record.idempotency_key); });
  return rewrite_edge_action_queue(queue);
}

Status mark_deferred_actions(EdgeActionQueue& queue, const std::set<std::string>& keys) {
  for (auto& entry : queue.entries) {
    if (!keys.contains(entry.record.idempotency_key)) continue;
    if (entry.attempts < UINT32_MAX) ++entry.attempts;
    entry.delayed = true;
  }
  return rewrite_edge_action_queue(queue);
}

nlohmann::json execution_row_json(const EdgeActionRecord& record) {
  nlohmann::json row = codec::to_json_value(record);
  row.erase("execution_id");
  return row;
}

}  // namespace corvane::edge
