#pragma once
// The standalone mode's three job files in the standalone folder, each one pretty-printed JSON
// array (two-space indentation, "[]" when empty, every member written, null for none):
//   "standalone-fetch-jobs.json"   FetchJobState per cloud fetch request that failed at least once
//   "standalone-pending-ops.json"  PendingOpState per window merge or split still to do or to report
//   "standalone-retrievals.json"   RetrievalCopy per copy cut for a fetch request (files in "retrieval")
// A file that is missing, unreadable or not exactly one valid array reads as an empty list, silently;
// the next save replaces it. Every change saves the whole file through write_verified_json_file
// before it returns. Entries are found by scanning for the first match of their key.
//
// The runner owns one FetchJobStore and one PendingOpStore per cycle, inside the supervisor's task.
// The copy list has several users (failure mirroring, the sweep, copy registration, the LAN
// endpoint): whoever loads, changes and saves it holds VerifiedFileLock on its path for the whole
// step, as the operations here do. Everything here is blocking.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"

namespace corvane::standalone {

inline constexpr std::string_view kFetchJobsFileName = "standalone-fetch-jobs.json";
inline constexpr std::string_view kPendingOpsFileName = "standalone-pending-ops.json";
inline constexpr std::string_view kRetrievalsFileName = "standalone-retrievals.json";
inline constexpr std::string_view kRetrievalFolderName = "retrieval";

// Error texts kept in the files are cut to this many characters (Unicode scalar values).
inline constexpr std::size_t kLastErrorChars = 300;

// The first kLastErrorChars characters of an error text, invalid UTF-8 replaced.
std::string cut_error_text(std::string_view error);

// Retry bookkeeping of one cloud fetch request. Holds the LAN access token inside
// `pending_writeback`, so the file is 0600 and never logged.
struct FetchJobState {
  std::string job_id;       // the key
  std::string fingerprint;  // fetch_request_fingerprint of the request
  std::uint32_t attempts = 0;
  std::optional<WallTime> next_retry_at;  // none: at once
  bool stopped = false;                   // after the fifth failure, until the fingerprint changes
  std::optional<std::string> last_error;
  nlohmann::json pending_writeback;  // the cloud row update still to send; null when none

  bool operator==(const FetchJobState&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<FetchJobState>);

// Retry bookkeeping of one merge or split of a cloud window.
struct PendingOpState {
  std::string key;  // pending_op_key(window_id, op)
  std::string window_id;
  std::string op;           // "merge" or "split"
  std::string fingerprint;  // json_fingerprint of the window's flags
  std::uint32_t attempts = 0;
  bool stopped = false;  // after the third failure, until the flags change
  std::optional<std::string> last_error;
  nlohmann::json pending_flags;  // the window's new flags still to write; null when none

  bool operator==(const PendingOpState&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<PendingOpState>);

// One copy served by the LAN endpoint.
struct RetrievalCopy {
  std::string job_id;  // the key
  std::string segment_local_id;
  std::string file_name;           // a plain name in the "retrieval" folder
  std::string sha256;              // of the copy's bytes
  std::string request_token_hash;  // unsalted SHA-256 of the access token
  WallTime expires_at{};           // refused and swept from this instant on
  WallTime created_at{};
  std::uint32_t attempts = 0;             // mirrors the job's
  std::optional<WallTime> next_retry_at;  // mirrors the job's

  bool operator==(const RetrievalCopy&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<RetrievalCopy>);

struct FetchJobStore {
  std::filesystem::path folder;  // the standalone folder
  std::vector<FetchJobState> jobs;
};

struct PendingOpStore {
  std::filesystem::path folder;  // the standalone folder
  std::vector<PendingOpState> ops;
};

// A fetch job's cloud update still to send.
struct FetchWriteback {
  std::string job_id;
  std::string fingerprint;
  nlohmann::json body;
};

// Window flags still to write.
struct FlagWriteback {
  std::string key;
  std::string window_id;
  nlohmann::json flags;
};

// ---- fetch jobs ----

FetchJobStore load_fetch_jobs(const std::filesystem::path& folder);
// A failure is dropped; the list in memory stays as it is.
void save_fetch_jobs(const FetchJobStore& store);

// Whether to attempt the job now: no entry, or not stopped and due. An entry with another
// fingerprint is reset (saved first) and attempted, also when stopped.
bool fetch_job_due(FetchJobStore& store, std::string_view job_id, std::string_view fingerprint, WallTime now);

// Counts a failure and gives the new `attempts` (saturating). Below 5 the next try waits 30 s,
// 60 s, 120 s, 240 s; from 5 on the job is stopped with no retry time. A given body replaces the
// pending cloud update. Saves, then mirrors `attempts` and `next_retry_at` onto the job's copy
// (the copy file is written only when there is one).
std::uint32_t record_fetch_job_failure(FetchJobStore& store, std::string_view job_id, std::string_view fingerprint,
                                       std::string_view error, std::optional<nlohmann::json> body, WallTime now);

// Removes every entry of the job and saves.
void remove_fetch_job(FetchJobStore& store, std::string_view job_id);

// In store order: every active entry with a pending update whose retry time has come.
std::vector<FetchWriteback> due_fetch_writebacks(const FetchJobStore& store, WallTime now);

// A retried cloud update went through: removes the job's active entries (pending update, at most 4
// attempts, not stopped); when none was removed, clears the first entry's pending update. Saves.
void finish_fetch_writeback(FetchJobStore& store, std::string_view job_id);

// ---- pending window operations ----

PendingOpStore load_pending_ops(const std::filesystem::path& folder);
// A failure is dropped; the list in memory stays as it is.
void save_pending_ops(const PendingOpStore& store);

// "<window id>:<op>".
std::string pending_op_key(std::string_view window_id, std::string_view op);

// Whether to run the operation: no entry, or not stopped. An entry with another fingerprint is
// reset (saved first) and run.
bool pending_op_allowed(PendingOpStore& store, std::string_view key, std::string_view fingerprint);

// Counts a failure and gives the new `attempts` (saturating); stopped from the third on. A new
// entry takes the given window id, op and fingerprint; an existing one keeps its own. Saves.
std::uint32_t record_pending_op_failure(PendingOpStore& store, std::string_view key, std::string_view window_id,
                                        std::string_view op, std::string_view fingerprint, std::string_view error);

// Remembers the window's new flags for writing later (a new entry as above when none). Saves.
void set_pending_op_flags(PendingOpStore& store, std::string_view key, std::string_view window_id, std::string_view op,
                          std::string_view fingerprint, nlohmann::json flags);

// In list order: every entry with flags still to write, stopped or not.
std::vector<FlagWriteback> pending_flag_writebacks(const PendingOpStore& store);

// Removes every entry of the key and saves (also when there was none).
void remove_pending_op(PendingOpStore& store, std::string_view key);

// The members of `flags` when it is an object (else none), without `remove_key`, with `set_key`
// holding `value`.
nlohmann::json replace_flag_with_value(const nlohmann::json& flags, std::string_view remove_key,
                                       std::string_view set_key, nlohmann::json value);
nlohmann::json replace_flag_with_text(const nlohmann::json& flags, std::string_view remove_key,
                                      std::string_view set_key, std::string_view text);

// ---- retrieval copies ----

// Whether a copy's `file_name` names an entry of the "retrieval" folder itself: non-empty, not "."
// or "..", no "/" and no NUL.
bool plain_file_name(std::string_view name);

std::vector<RetrievalCopy> load_retrieval_copies(const std::filesystem::path& folder);
// The write's error text on failure.
Status save_retrieval_copies(const std::filesystem::path& folder, const std::vector<RetrievalCopy>& copies);

// Drops every copy whose `expires_at` has come, deleting its file from the "retrieval" folder when
// `file_name` is a plain name (a record naming anything else is dropped without deleting). Saves
// only when something was dropped (a failure is dropped); gives how many were dropped.
std::size_t sweep_expired_retrieval_copies(const std::filesystem::path& folder, WallTime now);

}  // namespace corvane::standalone
