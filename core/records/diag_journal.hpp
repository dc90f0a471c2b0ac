#pragma once
// The diagnostic journal: events waiting for upload in diag-queue.jsonl (one StoredDiagEvent per
// line, oldest first, at most 2000) and the numbering and per-day outcome tallies in
// diag-state.json, both in the log folder the caller passes.
//
// Locking: one process-wide journal lock per folder covers every read-modify-write of both files.
// enqueue_diag_event and add_daily_diag_count take it themselves; a caller that reads, changes and
// writes the files with the functions below (the uploader) holds lock_diag_journal for the whole
// cycle. The lock is a plain blocking mutex: call these on the blocking pool.
//
// Files that exist but cannot be read (anything but "not found") fail the cycle with the read
// error and are not replaced, so an event or a tally is lost, never the queue. Content that does
// not parse reads as empty: a queue line that does not read (bad JSON, invalid UTF-8, a missing
// member) is dropped alone; a state file that does not read is the empty state.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"
#include "core/records/diag_report.hpp"

namespace corvane::records {

inline constexpr std::string_view kDiagQueueFile = "diag-queue.jsonl";
inline constexpr std::string_view kDiagStateFile = "diag-state.json";
inline constexpr std::size_t kDiagQueueCap = 2000;

// An event as a reporter fills it; only `message` is redacted on the way into the queue.
struct DiagEvent {
  std::string level;  // "warning" is kept; every other word is stored as "error"
  std::string step;
  std::string message;
  std::optional<std::string> error_code;
  std::optional<std::string> device_id;
  std::optional<std::string> job_id;
  std::optional<std::string> session_id;
  std::optional<std::string> camera_id;
  std::optional<PrinterSnapshot> printer;
};

DiagEvent diag_event_error(std::string step, std::string error_code, std::string message);
DiagEvent diag_event_warning(std::string step, std::string error_code, std::string message);

// Content of diag-state.json: the lowest number the next event may get, and the tallies.
struct DiagStateFile {
  std::uint64_t next_seq = 0;
  std::vector<DiagDailyCounts> daily;

  bool operator==(const DiagStateFile&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<DiagStateFile>);

// Turns a message into its stored form (hides tokens and the like). The caller always gives one.
using DiagRedactor = std::function<std::string(std::string_view)>;

// The journal lock of a folder (see above).
std::unique_lock<std::mutex> lock_diag_journal(const std::filesystem::path& folder);

// The queue in file order. Missing file: empty. Errors only for a file that cannot be read.
Result<std::vector<StoredDiagEvent>> read_diag_queue(const std::filesystem::path& folder);

// Replaces the queue file by the events, one compact line each. Creates the folder when missing.
// Errors: "创建诊断目录失败: {}", "写诊断队列失败: {}", "落盘诊断队列失败: {}".
Status write_diag_queue(const std::filesystem::path& folder, const std::vector<StoredDiagEvent>& events);

// The state. Missing or unparsable file: next_seq 0, no tallies. Errors only for a file that
// cannot be read.
Result<DiagStateFile> read_diag_state(const std::filesystem::path& folder);

// Replaces the state file (indented, two spaces). Creates the folder when missing.
// Errors: "创建诊断目录失败: {}", "写诊断状态失败: {}", "落盘诊断状态失败: {}".
Status write_diag_state(const std::filesystem::path& folder, const DiagStateFile& state);

// Queues one event under the journal lock and returns its sequence number: the larger of the
// state's next_seq and one past the highest queued number, at least 1. The state (next_seq one
// past it) is written first; when that fails nothing is queued, and when the queue write fails
// the number stays spent. Past 2000 events the oldest are dropped with a warning.
Result<std::uint64_t> enqueue_diag_event(const std::filesystem::path& folder, const DiagEvent& event,
                                         std::string_view brand, const DiagRedactor& redact,
                                         const Clock& clock = system_clock());

// Today's local date ("%Y-%m-%d", local time zone from TZ).
std::string diag_date_key(const Clock& clock = system_clock());

// Adds outcomes to today's tally of the device (byte-exact key), or appends a new tally; under the
// journal lock.
Status add_daily_diag_count(const std::filesystem::path& folder, std::string_view device_key, std::uint64_t ok,
                            std::uint64_t failed, const Clock& clock = system_clock());

}  // namespace corvane::records
