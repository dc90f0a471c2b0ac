#pragma once
// The evidence queue, "dimensioning-evidence-queue.jsonl" beside the measurement queue: pictures of
// measurements the cloud accepted, waiting for their signed upload slots. Unreadable lines go to
// "dimensioning-evidence-queue.bad.jsonl", entries given up to
// "dimensioning-evidence-deadletter.jsonl". The evidence queue has its own process-wide lock
// (file_path_mutex of its path), distinct from the measurement queue's. Reading follows the
// measurement queue: invalid UTF-8 spoils only its line, an unreadable file is an error (the pending
// count sees it as empty).
// Upload URLs are signed secrets: nothing here logs them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"
#include "core/records/dim_queue.hpp"  // EvidenceImageSet, nlohmann::json

namespace corvane::records::dim {

inline constexpr std::string_view kEvidenceQueueFileName = "dimensioning-evidence-queue.jsonl";
inline constexpr std::string_view kEvidenceQueueBadFileName = "dimensioning-evidence-queue.bad.jsonl";
inline constexpr std::string_view kEvidenceDeadLetterFileName = "dimensioning-evidence-deadletter.jsonl";
inline constexpr std::string_view kEvidenceExpiredReason = "evidence_upload_url_expired";
// How long the cloud's signed upload slots stay usable after the time an entry is built with.
inline constexpr std::int64_t kEvidenceSlotLifetimeSeconds = 600;

// One signed upload slot of the cloud's reply to a measurement.
struct EvidenceUploadSlot {
  std::string kind;  // "rgb", "depth" or "station"
  std::string key;   // "" when the reply gave none
  std::string upload_url;

  bool operator==(const EvidenceUploadSlot&) const = default;
};

struct EvidenceQueueItem {
  std::string kind;        // "rgb", "depth" or "station"
  std::string upload_url;  // "" when the cloud gave no slot for this kind
  std::string key;
  std::string jpeg_b64;
  bool uploaded = false;

  bool operator==(const EvidenceQueueItem&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<EvidenceQueueItem>);

struct EvidenceQueueEntry {
  std::string client_ref;
  std::string queued_at;
  std::int64_t expires_at_unix = 0;  // 0 or less: never expires
  std::vector<EvidenceQueueItem> items;

  bool operator==(const EvidenceQueueEntry&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<EvidenceQueueEntry>);

Result<EvidenceQueueEntry> read_evidence_queue_line(std::string_view line);
// Compact, all four keys and every item's five keys in declaration order.
std::string write_evidence_queue_line(const EvidenceQueueEntry& entry);

// The dead-letter line: `client_ref`, `kinds` (item kinds in item order), `queued_at`, `reason`,
// `jpeg_b64` (the items' images in the order of `kinds`). The images are kept because no queue
// holds them once the entry is given up; only people read this file.
std::string evidence_dead_letter_line(const EvidenceQueueEntry& entry, std::string_view reason);

// Beside the measurement queue file.
std::filesystem::path evidence_queue_path(const std::filesystem::path& measurement_queue_path);
// Beside the measurement queue in the hub's configuration folder (config::config_dir()'s error is
// returned).
Result<std::filesystem::path> evidence_queue_path();

// True when the slots have run out: 0 < expires_at_unix <= now.
bool evidence_entry_expired_for_tests(const EvidenceQueueEntry& entry, const Clock& clock);

struct EvidenceQueueFile {
  std::vector<EvidenceQueueEntry> entries;
  std::vector<std::string> bad_lines;
};

// Missing file: empty queue; any other read failure: the error. Takes no lock.
Result<EvidenceQueueFile> read_evidence_queue(const std::filesystem::path& evidence_path);

// Replaces the file; failures "写入证据队列失败：<reason>" / "替换证据队列失败：<reason>", old file
// kept. Takes no lock (the evidence pass holds it around its write-back).
Status rewrite_evidence_queue(const std::filesystem::path& evidence_path,
                              const std::vector<EvidenceQueueEntry>& entries);

// Appends the lines to the quarantine file and logs the warning; a failure is returned (callers
// below keep the lines in the queue then).
Status quarantine_evidence_lines(const std::filesystem::path& evidence_path, const std::vector<std::string>& bad_lines);

// Under the evidence queue lock: read, quarantine, append the entry, rewrite.
Status enqueue_evidence(const std::filesystem::path& evidence_path, const EvidenceQueueEntry& entry);

// Under the evidence queue lock: how many entries read. A queue that is missing or cannot be read
// counts 0; unreadable lines are neither counted nor moved.
std::size_t evidence_pending_count(const std::filesystem::path& evidence_path);

// ---- building entries from a measurement ----

// The kinds whose image is present, in the order "rgb", "depth", "station".
std::vector<std::string> evidence_kinds_present(const EvidenceImageSet& images);

// One element of the reply's `evidence_uploads` array as a slot, or none: `kind` must be exactly
// "rgb", "depth" or "station" and `upload_url` a non-empty string; a `key` that is not a string
// reads as "".
std::optional<EvidenceUploadSlot> read_evidence_upload_slot(const nlohmann::json& element);
// The usable slots of an `evidence_uploads` array, in array order (not an array: none).
std::vector<EvidenceUploadSlot> evidence_upload_slots(const nlohmann::json& uploads);
// The slots of a measurement reply's `data`: its member `evidence_uploads` when that is an array.
std::vector<EvidenceUploadSlot> evidence_uploads_of(const nlohmann::json& data);

// The queue entry for a measurement's images, or none when it has no image. One item per present
// kind, its URL and key from the first slot of that kind ("" without one), not yet uploaded.
// `expires_at_unix` is `unix_seconds` + 600 when some item has a slot, else 0. The caller gives the
// time: the measuring jobs the measurement's, the flush's hand-off the current one.
std::optional<EvidenceQueueEntry> build_evidence_entry(std::string_view client_ref, const EvidenceImageSet& images,
                                                       const std::vector<EvidenceUploadSlot>& slots,
                                                       std::string_view queued_at, std::int64_t unix_seconds);

// Appends the dead-letter line and logs the warning; the entry stays in the queue. A failed append
// is logged and returned, so the caller can keep the entry.
Status dead_letter_evidence(const std::filesystem::path& evidence_path, const EvidenceQueueEntry& entry,
                            std::string_view reason);

}  // namespace corvane::records::dim
