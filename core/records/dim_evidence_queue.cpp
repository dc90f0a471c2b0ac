#include "core/records/dim_evidence_queue.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"
#include "core/base/base64.hpp"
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
  auto kinds = nlohmann::ordered_json::array();
  auto images = nlohmann::ordered_json::array();
  for (const auto& item : entry.items) {
    kinds.push_back(item.kind);
    images.push_back(item.jpeg_b64);
  }
  nlohmann::ordered_json line;
  line["client_ref"] = entry.client_ref;
  line["kinds"] = std::move(kinds);
  line["queued_at"] = entry.queued_at;
  line["reason"] = std::string(reason);
  line["jpeg_b64"] = std::move(images);
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::filesystem::path evidence_queue_path(const std::filesystem::path& measurement_queue_path) {
  return path_beside(measurement_queue_path, kEvidenceQueueFileName);
}

Result<std::filesystem::path> evidence_queue_path() {
  auto queue = dimensioning_queue_path();
  if (!queue) return std::unexpected(queue.error());
  return evidence_queue_path(*queue);
}

bool evidence_entry_expired_for_tests(const EvidenceQueueEntry& entry, const Clock& clock) {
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
    if (auto entry = read_evidence_queue_line(line))
      out.entries.push_back(std::move(*entry));
    else
      out.bad_lines.emplace_back(line);
  }
  return out;
}

Status rewrite_evidence_queue(const std::filesystem::path& evidence_path,
                              const std::vector<EvidenceQueueEntry>& entries) {
  return rewrite_keeping(evidence_path, entries, {});
}

Status quarantine_evidence_lines(const std::filesystem::path& evidence_path,
                                 const std::vector<std::string>& bad_lines) {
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

std::size_t evidence_pending_count(const std::filesystem::path& evidence_path) {
  std::lock_guard guard(file_path_mutex(evidence_path));
  auto file = read_evidence_queue(evidence_path);
  return file ? file->entries.size() : 0;
}

// ---- building entries from a measurement ----

std::vector<std::string> evidence_kinds_present(const EvidenceImageSet& images) {
  std::vector<std::string> kinds;
  if (images.rgb) kinds.emplace_back("rgb");
  if (images.depth) kinds.emplace_back("depth");
  if (images.station) kinds.emplace_back("station");
  return kinds;
}

std::optional<EvidenceUploadSlot> read_evidence_upload_slot(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto kind = element.find("kind");
  if (kind == element.end() || !kind->is_string()) return std::nullopt;
  const auto& kind_text = kind->get_ref<const std::string&>();
  if (kind_text != "rgb" && kind_text != "depth" && kind_text != "station") return std::nullopt;
  const auto url = element.find("upload_url");
  if (url == element.end() || !url->is_string() || url->get_ref<const std::string&>().empty()) return std::nullopt;
  EvidenceUploadSlot slot{.kind = kind_text, .key = {}, .upload_url = url->get<std::string>()};
  if (const auto key = element.find("key"); key != element.end() && key->is_string())
    slot.key = key->get<std::string>();
  return slot;
}

std::vector<EvidenceUploadSlot> evidence_upload_slots(const nlohmann::json& uploads) {
  std::vector<EvidenceUploadSlot> slots;
  if (!uploads.is_array()) return slots;
  for (const auto& element : uploads) {
    if (auto slot = read_evidence_upload_slot(element)) slots.push_back(std::move(*slot));
  }
  return slots;
}

std::vector<EvidenceUploadSlot> evidence_uploads_of(const nlohmann::json& data) {
  if (!data.is_object()) return {};
  const auto uploads = data.find("evidence_uploads");
  if (uploads == data.end()) return {};
  return evidence_upload_slots(*uploads);
}

std::optional<EvidenceQueueEntry> build_evidence_entry(std::string_view client_ref, const EvidenceImageSet& images,
                                                       const std::vector<EvidenceUploadSlot>& slots,
                                                       std::string_view queued_at, std::int64_t unix_seconds) {
  const auto kinds = evidence_kinds_present(images);
  if (kinds.empty()) return std::nullopt;
  EvidenceQueueEntry entry{.client_ref = std::string(client_ref), .queued_at = std::string(queued_at)};
  bool any_slot = false;
  for (const auto& kind : kinds) {
    const auto& image = kind == "rgb" ? images.rgb : kind == "depth" ? images.depth : images.station;
    EvidenceQueueItem item{.kind = kind, .jpeg_b64 = base64_encode(*image)};
    const auto slot =
        std::find_if(slots.begin(), slots.end(), [&](const EvidenceUploadSlot& s) { return s.kind == kind; });
    if (slot != slots.end()) {
      item.upload_url = slot->upload_url;
      item.key = slot->key;
      any_slot = true;
    }
    entry.items.push_back(std::move(item));
  }
  if (any_slot) {
    // A time near the end of the range must not wrap into the past (and expire at once).
    if (__builtin_add_overflow(unix_seconds, kEvidenceSlotLifetimeSeconds, &entry.expires_at_unix)) {
      entry.expires_at_unix = INT64_MAX;
    }
  }
  return entry;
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
