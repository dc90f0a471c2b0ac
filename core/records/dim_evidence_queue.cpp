#include "core/records/dim_evidence_queue.hpp"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"
#include "core/base/jsonl_queue.hpp"
#include "core/logging/logging.hpp"
#include "core/records/dim_queue.hpp"

namespace corvane::records::dim {

using codec::kDefault;

namespace {
const logging::Logger kLog{"corvane_core::records::dim_evidence_queue"};
}  // namespace

const codec::RecordInfo& describe(codec::Tag<EvidenceQueueItem>) {
  static const codec::RecordInfo info = codec::record<EvidenceQueueItem>("EvidenceQueueItem")
      .field("kind", &EvidenceQueueItem::kind)
      .field("upload_url", &EvidenceQueueItem::upload_url, kDefault)
      .field("key", &EvidenceQueueItem::key, kDefault)
      .field("jpeg_b64", &EvidenceQueueItem::jpeg_b64)
      .field("uploaded", &EvidenceQueueItem::uploaded, kDefault);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<EvidenceQueueEntry>) {
  static const codec::RecordInfo info = codec::record<EvidenceQueueEntry>("EvidenceQueueEntry")
      .field("client_ref", &EvidenceQueueEntry::client_ref)
      .field("queued_at", &EvidenceQueueEntry::queued_at)
      .field("expires_at_unix", &EvidenceQueueEntry::expires_at_unix, kDefault)
      .field("items", &EvidenceQueueEntry::items);
  return info;
}

Result<EvidenceQueueEntry> read_evidence_queue_line(std::string_view line) {
  return codec::read_json<EvidenceQueueEntry>(line);
}

std::string write_evidence_queue_line(const EvidenceQueueEntry& entry) { return codec::write_json(entry); }

std::string evidence_dead_letter_line(const EvidenceQueueEntry& entry, std::string_view reason) {
  auto kinds = nlohmann::json::array();
  for (const auto& item : entry.items) kinds.push_back(item.kind);
  const nlohmann::json line{{"client_ref", entry.client_ref},
                            {"kinds", std::move(kinds)},
                            {"queued_at", entry.queued_at},
                            {"reason", std::string(reason)}};
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::filesystem::path evidence_queue_path(const std::filesystem::path& measurement_queue_path) {
  return path_beside(measurement_queue_path, kEvidenceQueueFileName);
}

bool evidence_entry_expired(const EvidenceQueueEntry& entry, const Clock& clock) {
  const auto now = std::chrono::floor<std::chrono::seconds>(clock.wall_now()).time_since_epoch().count();
  return entry.expires_at_unix > 0 && entry.expires_at_unix <= now;
}

namespace {

Status rewrite_keeping(const std::filesystem::path& evidence_path, const std::vector<EvidenceQueueEntry>& entries,
                       const std::vector<std::string>& kept_lines) {
  std::string text;
  for (const auto& line : kept_lines) text.append(line).push_back('\n');
  for (const auto& entry : entries) text.append(write_evidence_queue_line(entry)).push_back('\n');
  return replace_file(evidence_path, text, "写入证据队列失败：", "替换证据队列失败：");
}

}  // namespace

Result<EvidenceQueueFile> read_evidence_queue(const std::filesystem::path& evidence_path) {
  auto text = read_file_if_exists(evidence_path);
  if (!text) return std::unexpected(text.error());
  EvidenceQueueFile out;
  if (!*text) return out;
  for (const auto line : split_jsonl(**text)) {
    if (auto entry = read_evidence_queue_line(line)) out.entries.push_back(std::move(*entry));
    else out.bad_lines.emplace_back(line);
  }
  return out;
}

Status rewrite_evidence_queue(const std::filesystem::path& evidence_path,
                              const std::vector<EvidenceQueueEntry>& entries) {
  return rewrite_keeping(evidence_path, entries, {});
}

Status quarantine_evidence_lines(const std::filesystem::path& evidence_path, const std::vector<std::string>& bad_lines) {
  if (bad_lines.empty()) return ok();
  std::string text;
  for (const auto& line : bad_lines) text.append(line).push_back('\n');
  const auto failure = append_to_file(path_beside(evidence_path, kEvidenceQueueBadFileName), text);
  kLog.warn("证据队列发现 {} 行损坏记录，已转存隔离文件", bad_lines.size());
  if (failure) return fail(failure->reason);
  return ok();
}

Status enqueue_evidence(const std::filesystem::path& evidence_path, const EvidenceQueueEntry& entry) {
  std::lock_guard guard(file_path_mutex(evidence_path));
  auto file = read_evidence_queue(evidence_path);
  if (!file) return std::unexpected(file.error());
  std::vector<std::string> kept;
  if (!quarantine_evidence_lines(evidence_path, file->bad_lines)) kept = std::move(file->bad_lines);
  file->entries.push_back(entry);
  return rewrite_keeping(evidence_path, file->entries, kept);
}

Status dead_letter_evidence(const std::filesystem::path& evidence_path, const EvidenceQueueEntry& entry,
                            std::string_view reason) {
  Status result = ok();
  if (auto failure = append_to_file(path_beside(evidence_path, kEvidenceDeadLetterFileName),
                                    evidence_dead_letter_line(entry, reason) + "\n")) {
    const std::string message = (failure->at_open ? "证据死信文件打开失败：" : "证据死信写入失败：") + failure->reason;
    kLog.error("{}", message);
    result = fail(message);
  }
  kLog.warn("证据补传死信隔离：client_ref={} 原因={}（图字节随测量队列/死信留痕，不静默丢）", entry.client_ref, reason);
  return result;
}

}  // namespace corvane::records::dim
