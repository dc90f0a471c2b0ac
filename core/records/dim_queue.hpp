#pragma once
// The dimensioning station's measurement upload queue, "dimensioning-queue.jsonl" in the
// configuration folder: one QueueEntry per line, oldest first. Lines that do not read go to
// "dimensioning-queue.bad.jsonl" at the next change of the queue; entries given up go to
// "dimensioning-deadletter.jsonl". Every read-modify-write holds the queue file's process-wide lock
// (file_path_mutex); the calls block, so asynchronous callers run them on the blocking pool and
// never hold them across a network call.
//
// Reading keeps every byte that might still be a measurement: invalid UTF-8 spoils only its own
// line (which is quarantined unchanged), and a queue file that exists but cannot be read fails
// every call that would rewrite it with that error, so no rewrite can drop it; the read-only
// snapshot and counts see it as empty.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"
#include "core/records/sidecar_reply.hpp"

namespace corvane::records::dim {

inline constexpr std::string_view kQueueFileName = "dimensioning-queue.jsonl";
inline constexpr std::string_view kQueueBadFileName = "dimensioning-queue.bad.jsonl";
inline constexpr std::string_view kDeadLetterFileName = "dimensioning-deadletter.jsonl";
inline constexpr std::string_view kStatsFileName = "dimensioning-stats.json";
// The most entries the queue holds; past it the oldest leave as dead letters with this reason.
inline constexpr std::size_t kQueueCap = 2000;
inline constexpr std::string_view kQueueOverflowReason = "量方队列超上限 2000 条，最旧记录未上传即转入死信";

// JPEG files of a measurement in standard base64; null members are absent.
struct EvidenceJpegsB64 {
  std::optional<std::string> rgb;
  std::optional<std::string> depth;
  std::optional<std::string> station;

  bool operator==(const EvidenceJpegsB64&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<EvidenceJpegsB64>);

struct QueueEntry {
  std::string client_ref;
  nlohmann::json payload;  // the upload body, posted unchanged
  std::string queued_at;
  std::uint32_t attempts = 0;
  std::optional<EvidenceJpegsB64> evidence;

  bool operator==(const QueueEntry&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<QueueEntry>);

// One line: an object, or an array of three to five elements.
Result<QueueEntry> read_queue_line(std::string_view line);
// Compact, all five keys in declaration order; absent evidence is null, present evidence has all
// three keys; payload object members in byte order.
std::string write_queue_line(const QueueEntry& entry);

// The dead-letter object: exactly `client_ref`, `payload`, `queued_at`, `reason`.
nlohmann::json dead_letter_value(const QueueEntry& entry, std::string_view reason);

// `path` with its last component replaced by `name` (just `name` for a path without a parent).
std::filesystem::path path_beside(const std::filesystem::path& path, std::string_view name);
// The queue file in a configuration folder.
std::filesystem::path dimensioning_queue_path(const std::filesystem::path& config_folder);
// The queue file in the hub's configuration folder (config::config_dir(), whose error is returned).
Result<std::filesystem::path> dimensioning_queue_path();
// The monthly statistics file beside the measurement queue file.
std::filesystem::path stats_file_path(const std::filesystem::path& measurement_queue_path);
Result<std::filesystem::path> stats_file_path();

// What a queue file holds: readable entries and unreadable lines (trimmed), each in file order.
struct QueueFile {
  std::vector<QueueEntry> entries;
  std::vector<std::string> bad_lines;
};

// Reads the queue file; a missing file is an empty queue, any other read failure an error.
// Takes no lock (callers hold it).
Result<QueueFile> parse_queue_file(const std::filesystem::path& queue_path);

// Replaces the queue file with the entries (empty list: empty file). Failures:
// "写入量方队列失败：<reason>" and "替换量方队列失败：<reason>"; the old file stays as it was.
// Takes no lock.
Status rewrite_queue_file_for_tests(const std::filesystem::path& queue_path, const std::vector<QueueEntry>& entries);

// Appends the lines to "dimensioning-queue.bad.jsonl" beside the queue and logs the warning.
// A failure is logged and returned; the callers below then keep the lines in the queue instead.
Status quarantine_bad_lines(const std::filesystem::path& queue_path, const std::vector<std::string>& bad_lines);

// Under the queue lock: read, quarantine bad lines, add the entry at the end, rewrite. Past
// kQueueCap entries the oldest are appended to the dead letters first (reason
// kQueueOverflowReason, their images not kept) and leave the queue, with one warning; when that
// append fails they stay.
Status enqueue_measurement(const std::filesystem::path& queue_path, const QueueEntry& entry);

// Under the queue lock: the readable entries. A queue that is missing or cannot be read gives none;
// unreadable lines are left where they are.
std::vector<QueueEntry> read_queue_snapshot(const std::filesystem::path& queue_path);
// Under the queue lock: how many entries read.
std::size_t queued_upload_count(const std::filesystem::path& queue_path);
// Unreadable lines still in the queue (under the queue lock) plus the non-blank lines of the
// quarantine file (read as bytes, no lock; unreadable: 0).
std::size_t queue_bad_line_count(const std::filesystem::path& queue_path);

// Under the queue lock: drops every entry whose `client_ref` is one of `client_refs`, quarantines
// bad lines and rewrites the queue (also when nothing matched). Returns how many entries are left.
// A queue that cannot be read is returned as the error and left alone.
Result<std::size_t> remove_sent_entries(const std::filesystem::path& queue_path,
                                        const std::vector<std::string>& client_refs);

// Under the queue lock: adds 1 to `attempts` of the first entry with this `client_ref` and rewrites
// (also without a match). Failures are logged ("量方队列 attempts 写回失败：…").
void bump_queue_attempts(const std::filesystem::path& queue_path, std::string_view client_ref);

// Under the queue lock: appends the dead-letter line to "dimensioning-deadletter.jsonl" and logs
// the warning. The entry stays in the queue. A failed append is logged and returned, so the caller
// can keep the entry rather than lose it.
Status write_dead_letter(const std::filesystem::path& queue_path, const QueueEntry& entry, std::string_view reason);

// Non-blank lines of the dead-letter file, counted on its bytes so a stray invalid byte spoils
// only its own line. No lock; a file that cannot be read counts 0.
std::size_t dead_letter_count(const std::filesystem::path& queue_path);
// The `reason` text of the dead-letter file's first line (a carriage return before its line feed
// dropped). None for a missing or unreadable file, or a first line that is blank, not a JSON
// object, or has no string `reason`; later lines are not looked at. No lock.
std::optional<std::string> first_dead_letter_reason(const std::filesystem::path& queue_path);

// ---- evidence pictures ----

// JPEG bytes of the measurement's pictures, one optional picture per kind.
struct EvidenceImageSet {
  std::optional<std::string> rgb;
  std::optional<std::string> depth;
  std::optional<std::string> station;
};

// One raw RGB frame as a JPEG (quality 75), or none: base64 that does not decode (after trimming),
// a zero or overflowing size, a byte count other than width × height × 3 (logged with
// "证据图形状不符（…"), or a size the encoder refuses.
std::optional<std::string> evidence_frame_to_jpeg(const SidecarEvidenceImage& frame);

// The measurement's rgb and depth frames as JPEGs; a frame that fails is left out, the other kept.
EvidenceImageSet encode_evidence_jpegs(const SidecarEvidence& evidence);

// ---- shared by the station file modules ----

// How appending to a file failed.
struct AppendFailure {
  bool at_open = false;    // false: the write failed
  bool at_folder = false;  // the parent folder could not be created (at_open is set too)
  std::string reason;      // the system's text
};
// Appends bytes to a file (created 0600, parent folders created); a line feed goes first when the
// file does not end in one, so a torn last line cannot swallow the new one.
std::optional<AppendFailure> append_to_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces a file through write_file_atomic; the error is `write_prefix` or `rename_prefix` (for a
// failed final rename) followed by the reason. Parent folders are created first.
Status replace_file(const std::filesystem::path& path, std::string_view bytes, std::string_view write_prefix,
                    std::string_view rename_prefix);

// Splits a JSON-lines text: line feeds end lines (a carriage return before one is dropped), lines
// are trimmed, empty ones skipped.
std::vector<std::string_view> split_jsonl(std::string_view text);

}  // namespace corvane::records::dim
