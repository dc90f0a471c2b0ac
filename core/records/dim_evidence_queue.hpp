#pragma once
// The evidence queue, "dimensioning-evidence-queue.jsonl" beside the measurement queue: pictures of
// measurements the cloud accepted, waiting for their signed upload slots. Unreadable lines go to
// "dimensioning-evidence-queue.bad.jsonl", entries given up to
// "dimensioning-evidence-deadletter.jsonl". The evidence queue has its own process-wide lock
// (file_path_mutex of its path), distinct from the measurement queue's. Reading follows the
// measurement queue: invalid UTF-8 spoils only its line, an unreadable file is an error.
// Upload URLs are signed secrets: nothing here logs them.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"

namespace corvane::records::dim {

inline constexpr std::string_view kEvidenceQueueFileName = "dimensioning-evidence-queue.jsonl";
inline constexpr std::string_view kEvidenceQueueBadFileName = "dimensioning-evidence-queue.bad.jsonl";
inline constexpr std::string_view kEvidenceDeadLetterFileName = "dimensioning-evidence-deadletter.jsonl";
inline constexpr std::string_view kEvidenceExpiredReason = "evidence_upload_url_expired";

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

// The dead-letter line: `client_ref`, `kinds` (item kinds in item order), `queued_at`, `reason`.
std::string evidence_dead_letter_line(const EvidenceQueueEntry& entry, std::string_view reason);

// Beside the measurement queue file.
std::filesystem::path evidence_queue_path(const std::filesystem::path& measurement_queue_path);

// True when the slots have run out: 0 < expires_at_unix <= now.
bool evidence_entry_expired(const EvidenceQueueEntry& entry, const Clock& clock);

struct EvidenceQueueFile {
  std::vector<EvidenceQueueEntry> entries;
  std::vector<std::string> bad_lines;
};

// Missing file: empty queue; any other read failure: the error. Takes no lock.
Result<EvidenceQueueFile> read_evidence_queue(const std::filesystem::path& evidence_path);

// Replaces the file; failures "写入证据队列失败：<reason>" / "替换证据队列失败：<reason>", old file
// kept. Takes no lock (the evidence pass holds it around its write-back).
Status rewrite_evidence_queue(const std::filesystem::path& evidence_path, const std::vector<EvidenceQueueEntry>& entries);

// Appends the lines to the quarantine file and logs the warning; a failure is returned (callers
// below keep the lines in the queue then).
Status quarantine_evidence_lines(const std::filesystem::path& evidence_path, const std::vector<std::string>& bad_lines);

// Under the evidence queue lock: read, quarantine, append the entry, rewrite.
Status enqueue_evidence(const std::filesystem::path& evidence_path, const EvidenceQueueEntry& entry);

// Appends the dead-letter line and logs the warning; the entry stays in the queue. A failed append
// is logged and returned, so the caller can keep the entry.
Status dead_letter_evidence(const std::filesystem::path& evidence_path, const EvidenceQueueEntry& entry,
                            std::string_view reason);

}  // namespace corvane::records::dim
