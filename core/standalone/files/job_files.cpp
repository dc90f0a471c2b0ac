/*
 * Keeps the retry state of fetch jobs and window operations, and the list of retrieval copies, as
 * JSON lists on disk. A caller loads a store, asks whether an entry may run, and records the
 * failure or removes the entry; each such change edits the list in memory and then rewrites its
 * file. Updates that could not be delivered wait inside the entries until the writeback functions
 * hand them out. A fetch failure is also mirrored into the copy list, which is shared and
 * therefore changed here under a file lock.
 */
#include "core/standalone/files/job_files.hpp"

#include <algorithm>
#include <limits>

#include <unistd.h>

#include <fmt/core.h>

#include "core/base/atomic_file.hpp"
#include "core/base/text.hpp"
#include "core/standalone/files/verified_json_file.hpp"

namespace corvane::standalone {
namespace {

using std::chrono::seconds;

// The failure count at which an entry stops: fetch failures 1 to 4 schedule another try, the fifth
// does not.
constexpr std::uint32_t kFetchStopAt = 5;
constexpr std::uint32_t kOpStopAt = 3;
constexpr seconds kFirstFetchRetry{30};

// The caller cannot tell a failed load from an empty list.
template <class T>
std::vector<T> load_list(const std::filesystem::path& file) {
  auto bytes = read_whole_file(file);
  if (!bytes) return {};
  auto list = codec::read_json<std::vector<T>>(*bytes);
  if (!list) return {};
  return std::move(*list);
}

// The result matters only to save_retrieval_copies, which passes it on; the other callers in this
// file drop it and carry on with the list in memory.
template <class T>
Status save_list(const std::filesystem::path& file, const std::vector<T>& list) {
  // The record writer cannot fail, so the serialisation errors of the file format never arise.
  return write_verified_json_file(file, codec::write_json_indented(list));
}

// Saturates because a wrap to 0 would make a long-failing entry look new, and the retry delay
// shifts by `attempts - 1`, which needs a count of at least 1.
std::uint32_t plus_one(std::uint32_t count) {
  return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

// The pointer leads into the vector, so it is valid only until the list grows or has entries
// erased.
template <class T, class Key>
T* first_with(std::vector<T>& list, Key T::* key, std::string_view value) {
  for (T& entry : list) {
    if (entry.*key == value) return &entry;
  }
  return nullptr;
}

// The lock is taken before the load and held past the save; otherwise a change made by another
// user of the list in between would be overwritten.
void mirror_onto_copy(const std::filesystem::path& folder, const FetchJobState& job) {
  const std::filesystem::path file = folder / kRetrievalsFileName;
  const VerifiedFileLock lock(file);  // a read-modify-write of the copy list
  std::vector<RetrievalCopy> copies = load_list<RetrievalCopy>(file);
  RetrievalCopy* copy = first_with(copies, &RetrievalCopy::job_id, job.job_id);
  // A job may have no copy; the file then stays untouched.
  if (!copy) return;
  copy->attempts = job.attempts;
  copy->next_retry_at = job.next_retry_at;
  (void)save_list(file, copies);
}

}  // namespace

std::string cut_error_text(std::string_view error) {
  // Invalid bytes would make a whole file unreadable at its next load, so they are replaced first.
  return std::string(text::first_chars(text::to_valid_utf8(error), kLastErrorChars));
}

// Joining a path with "/x" would discard the folder and "../x" would climb out of it. A NUL would
// end the C string early, so that unlink would act on a shorter name.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Built once, on first use, and kept for the life of the program, so the returned reference stays
// valid. The quoted names are the JSON keys on disk: renaming one changes the file format.
const codec::RecordInfo& describe(codec::Tag<FetchJobState>) {
  static const codec::RecordInfo info =
      codec::record<FetchJobState>("FetchJobState")
          .field("job_id", &FetchJobState::job_id)
          .field("fingerprint", &FetchJobState::fingerprint)
          .field("attempts", &FetchJobState::attempts)
          .field("next_retry_at", &FetchJobState::next_retry_at)
          .field("stopped", &FetchJobState::stopped, codec::kDefault)
          .field("last_error", &FetchJobState::last_error)
          .field("pending_writeback", &FetchJobState::pending_writeback, codec::kDefault);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<PendingOpState>) {
  static const codec::RecordInfo info = codec::record<PendingOpState>("PendingOpState")
                                            .field("key", &PendingOpState::key)
                                            .field("window_id", &PendingOpState::window_id)
                                            .field("op", &PendingOpState::op)
                                            .field("fingerprint", &PendingOpState::fingerprint)
                                            .field("attempts", &PendingOpState::attempts)
                                            .field("stopped", &PendingOpState::stopped, codec::kDefault)
                                            .field("last_error", &PendingOpState::last_error)
                                            .field("pending_flags", &PendingOpState::pending_flags, codec::kDefault);
  return info;
}

// `attempts` and `next_retry_at` are kept up to date by mirror_onto_copy, not by the code that
// handles the copies themselves.
const codec::RecordInfo& describe(codec::Tag<RetrievalCopy>) {
  static const codec::RecordInfo info = codec::record<RetrievalCopy>("RetrievalCopy")
                                            .field("job_id", &RetrievalCopy::job_id)
                                            .field("segment_local_id", &RetrievalCopy::segment_local_id)
                                            .field("file_name", &RetrievalCopy::file_name)
                                            .field("sha256", &RetrievalCopy::sha256)
                                            .field("request_token_hash", &RetrievalCopy::request_token_hash)
                                            .field("expires_at", &RetrievalCopy::expires_at)
                                            .field("created_at", &RetrievalCopy::created_at)
                                            .field("attempts", &RetrievalCopy::attempts, codec::kDefault)
                                            .field("next_retry_at", &RetrievalCopy::next_retry_at);
  return info;
}

// ---- fetch jobs ----

FetchJobStore load_fetch_jobs(const std::filesystem::path& folder) {
  return {folder, load_list<FetchJobState>(folder / kFetchJobsFileName)};
}

void save_fetch_jobs(const FetchJobStore& store) { (void)save_list(store.folder / kFetchJobsFileName, store.jobs); }

// This query can change the store. A job stopped after 5 failures whose request now has another
// fingerprint goes back to 0 attempts and is due; its next failure counts as the first and waits
// 30 s again.
bool fetch_job_due(FetchJobStore& store, std::string_view job_id, std::string_view fingerprint, WallTime now) {
  FetchJobState* job = first_with(store.jobs, &FetchJobState::job_id, job_id);
  if (!job) return true;
  if (job->fingerprint != fingerprint) {
    // The request changed: its failures so far no longer count.
    job->fingerprint = std::string(fingerprint);
    job->attempts = 0;
    job->next_retry_at.reset();
    job->stopped = false;
    job->last_error.reset();
    // The old request's update goes too; with the stop and the retry time cleared,
    // due_fetch_writebacks would otherwise send it at once.
    job->pending_writeback = nullptr;
    save_fetch_jobs(store);
    return true;
  }
  if (job->stopped) return false;
  // The retry instant itself already counts as due.
  return !job->next_retry_at || now >= *job->next_retry_at;
}

// Takes over the given fingerprint without resetting the count. The reset for a changed request
// happens in fetch_job_due, so that has to run first.
std::uint32_t record_fetch_job_failure(FetchJobStore& store, std::string_view job_id, std::string_view fingerprint,
                                       std::string_view error, std::optional<nlohmann::json> body, WallTime now) {
  FetchJobState* job = first_with(store.jobs, &FetchJobState::job_id, job_id);
  if (!job) {
    FetchJobState fresh;
    fresh.job_id = std::string(job_id);
    // emplace_back may move all entries, so `job` is taken from its result.
    job = &store.jobs.emplace_back(std::move(fresh));
  }
  job->fingerprint = std::string(fingerprint);
  job->attempts = plus_one(job->attempts);
  job->last_error = cut_error_text(error);
  // Without a new body, an update left from an earlier failure stays pending.
  if (body) job->pending_writeback = std::move(*body);
  if (job->attempts < kFetchStopAt) {
    // The count is 1 to 4 here, so the shift is 0 to 3: the third failure gives 30 s × 4 = 120 s.
    job->next_retry_at = now + kFirstFetchRetry * (1u << (job->attempts - 1));
  } else {
    // The pending update stays in the entry, but due_fetch_writebacks skips stopped jobs.
    job->stopped = true;
    job->next_retry_at.reset();
  }
  save_fetch_jobs(store);
  // Saving does not alter the list, so `job` still points at its entry.
  mirror_onto_copy(store.folder, *job);
  return job->attempts;
}

void remove_fetch_job(FetchJobStore& store, std::string_view job_id) {
  std::erase_if(store.jobs, [&](const FetchJobState& job) { return job.job_id == job_id; });
  save_fetch_jobs(store);
}

// The results are copies, so the caller may call finish_fetch_writeback or record a new failure
// while going through them.
std::vector<FetchWriteback> due_fetch_writebacks(const FetchJobStore& store, WallTime now) {
  std::vector<FetchWriteback> due;
  for (const FetchJobState& job : store.jobs) {
    if (job.stopped || job.pending_writeback.is_null()) continue;
    if (job.next_retry_at && *job.next_retry_at > now) continue;
    due.push_back({job.job_id, job.fingerprint, job.pending_writeback});
  }
  return due;
}

// A job that still had tries left is finished once its update is delivered, so its entry goes.
void finish_fetch_writeback(FetchJobStore& store, std::string_view job_id) {
  const std::size_t removed = std::erase_if(store.jobs, [&](const FetchJobState& job) {
    return job.job_id == job_id && !job.pending_writeback.is_null() && job.attempts <= kFetchStopAt - 1 && !job.stopped;
  });
  if (removed == 0) {
    // Reached, for example, by a stopped job: the entry stays with its count and its stop, so the
    // same request remains blocked, and only the delivered update is cleared.
    if (FetchJobState* job = first_with(store.jobs, &FetchJobState::job_id, job_id)) job->pending_writeback = nullptr;
  }
  save_fetch_jobs(store);
}

// ---- pending window operations ----

PendingOpStore load_pending_ops(const std::filesystem::path& folder) {
  return {folder, load_list<PendingOpState>(folder / kPendingOpsFileName)};
}

void save_pending_ops(const PendingOpStore& store) { (void)save_list(store.folder / kPendingOpsFileName, store.ops); }

std::string pending_op_key(std::string_view window_id, std::string_view op) {
  return fmt::format("{}:{}", window_id, op);
}

namespace {

// Finds the entry or appends one with 0 attempts, not stopped. An existing entry ignores the other
// arguments. The reference is valid until `ops` next grows or shrinks.
PendingOpState& op_entry(PendingOpStore& store, std::string_view key, std::string_view window_id, std::string_view op,
                         std::string_view fingerprint) {
  if (PendingOpState* entry = first_with(store.ops, &PendingOpState::key, key)) return *entry;
  PendingOpState fresh;
  fresh.key = std::string(key);
  fresh.window_id = std::string(window_id);
  fresh.op = std::string(op);
  fresh.fingerprint = std::string(fingerprint);
  return store.ops.emplace_back(std::move(fresh));
}

}  // namespace

// Unlike fetch jobs, operations have no retry time: after one or two failures the next call allows
// another run at once, and after the third only a new fingerprint or removal of the entry does.
bool pending_op_allowed(PendingOpStore& store, std::string_view key, std::string_view fingerprint) {
  PendingOpState* entry = first_with(store.ops, &PendingOpState::key, key);
  if (!entry) return true;
  if (entry->fingerprint != fingerprint) {
    // The window's flags changed: a new request.
    entry->fingerprint = std::string(fingerprint);
    entry->attempts = 0;
    entry->stopped = false;
    entry->last_error.reset();
    // Flags waiting from the earlier state would otherwise still be handed out by
    // pending_flag_writebacks.
    entry->pending_flags = nullptr;
    save_pending_ops(store);
    return true;
  }
  return !entry->stopped;
}

std::uint32_t record_pending_op_failure(PendingOpStore& store, std::string_view key, std::string_view window_id,
                                        std::string_view op, std::string_view fingerprint, std::string_view error) {
  PendingOpState& entry = op_entry(store, key, window_id, op, fingerprint);
  entry.attempts = plus_one(entry.attempts);
  entry.last_error = cut_error_text(error);
  // Only ever sets the stop; clearing it is left to pending_op_allowed.
  if (entry.attempts >= kOpStopAt) entry.stopped = true;
  const std::uint32_t attempts = entry.attempts;
  save_pending_ops(store);
  return attempts;
}

// Leaves `attempts` and `stopped` alone, so waiting flags do not by themselves block the
// operation.
void set_pending_op_flags(PendingOpStore& store, std::string_view key, std::string_view window_id, std::string_view op,
                          std::string_view fingerprint, nlohmann::json flags) {
  op_entry(store, key, window_id, op, fingerprint).pending_flags = std::move(flags);
  save_pending_ops(store);
}

std::vector<FlagWriteback> pending_flag_writebacks(const PendingOpStore& store) {
  std::vector<FlagWriteback> out;
  for (const PendingOpState& entry : store.ops) {
    // The stop limits runs of the operation, not the delivery of its flags, so it is not tested
    // here.
    if (!entry.pending_flags.is_null()) out.push_back({entry.key, entry.window_id, entry.pending_flags});
  }
  return out;
}

void remove_pending_op(PendingOpStore& store, std::string_view key) {
  std::erase_if(store.ops, [&](const PendingOpState& entry) { return entry.key == key; });
  save_pending_ops(store);
}

// With {"a":1,"b":2}, removing "a" and setting "c" to 3 gives {"b":2,"c":3}. The input is copied,
// not changed.
nlohmann::json replace_flag_with_value(const nlohmann::json& flags, std::string_view remove_key,
                                       std::string_view set_key, nlohmann::json value) {
  // Setting a text key on an array or a number would throw, so anything but an object is replaced
  // by an empty one.
  nlohmann::json out = flags.is_object() ? flags : nlohmann::json::object();
  // Erasing an absent key does nothing. Erasing comes before setting, so the new value survives
  // when both keys are the same.
  out.erase(std::string(remove_key));
  out[std::string(set_key)] = std::move(value);
  return out;
}

nlohmann::json replace_flag_with_text(const nlohmann::json& flags, std::string_view remove_key,
                                      std::string_view set_key, std::string_view text) {
  return replace_flag_with_value(flags, remove_key, set_key, nlohmann::json(std::string(text)));
}

// ---- retrieval copies ----

std::vector<RetrievalCopy> load_retrieval_copies(const std::filesystem::path& folder) {
  return load_list<RetrievalCopy>(folder / kRetrievalsFileName);
}

// Takes no lock itself; the caller's lock must already cover the load this list came from.
Status save_retrieval_copies(const std::filesystem::path& folder, const std::vector<RetrievalCopy>& copies) {
  return save_list(folder / kRetrievalsFileName, copies);
}

std::size_t sweep_expired_retrieval_copies(const std::filesystem::path& folder, WallTime now) {
  const std::filesystem::path file = folder / kRetrievalsFileName;
  const VerifiedFileLock lock(file);  // a read-modify-write of the copy list
  std::vector<RetrievalCopy> copies = load_list<RetrievalCopy>(file);
  // The predicate also deletes files, which works because erase_if applies it exactly once to each
  // entry.
  const std::size_t dropped = std::erase_if(copies, [&](const RetrievalCopy& copy) {
    if (now < copy.expires_at) return false;
    // The name comes from a file anyone with the folder could edit: nothing outside "retrieval".
    if (plain_file_name(copy.file_name)) {
      (void)::unlink((folder / kRetrievalFolderName / copy.file_name).c_str());
    }
    // The record goes whatever unlink returned, so a file that is already gone does not keep it in
    // the list.
    return true;
  });
  // Files are deleted before the list is saved. If the save fails, the records are still on disk
  // and the next sweep drops them again, its unlink merely finding nothing.
  if (dropped > 0) (void)save_list(file, copies);
  return dropped;
}

}  // namespace corvane::standalone
