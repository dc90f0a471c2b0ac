#pragma once
// The hub's report of deleted segment files to the hub API. Every name that the local clean-up
// deleted waits in the outbox file "lm-reconcile-outbox.json" (configuration folder) until a
// "deleted" report that carried it was accepted; once every 7 days a "full" report lists every
// segment file the hub still has, covering whatever the incremental reports missed.
//
// Only the cloud tick reads and writes the file, one tick at a time; each load and each save also
// holds the file's process-wide mutex (file_path_mutex). File work runs on the blocking pool.
#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/config/lumetra_section.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"
#include "core/lumetra/segments/recorder_helpers.hpp"

namespace corvane::lumetra {

inline constexpr std::string_view kReconcileOutboxFileName = "lm-reconcile-outbox.json";
inline constexpr std::string_view kReconcilePath = "/api/wms/lumetra/segments/reconcile";

// The configuration folder joined with kReconcileOutboxFileName, or the folder's error.
Result<std::filesystem::path> reconcile_outbox_path();

// The outbox of the file; a missing, unreadable or malformed file (or no configuration folder)
// gives the empty outbox, silently: the full report that is then due covers the loss.
ReconcileOutbox load_reconcile_outbox();

// Replaces the file with the outbox, compact, `deleted` then `last_full_at` ("Z" form or null),
// through write_file_atomic. Errors: "写对账待办失败：{}", "对账待办落盘改名失败：{}".
Status save_reconcile_outbox(const std::filesystem::path& path, const ReconcileOutbox& outbox);

// save_reconcile_outbox to reconcile_outbox_path, on the blocking pool; the path's error when there
// is no configuration folder.
boost::asio::awaitable<Status> store_reconcile_outbox(ReconcileOutbox outbox);

// Appends the name to `deleted` unless it is already there.
void note_deleted_segment(ReconcileOutbox& outbox, std::string_view name);

// No full report accepted yet, or the last one at least 7 days before now.
bool full_reconcile_due(const ReconcileOutbox& outbox, WallTime now);

// Sends the outbox's names in "deleted" reports of 500 (stopping at the first failure) and drops
// the accepted ones from the outbox and the file; then, when due, a "full" report of the usable
// segment files in the data folder, and on its acceptance stamps `last_full_at` and saves. Does
// nothing without a machine channel. Never fails; failures are warnings.
boost::asio::awaitable<void> reconcile_deleted_segments(const LumetraCloudContext& context,
                                                        const config::LumetraSection& section, ReconcileOutbox& outbox,
                                                        const Clock& clock);

}  // namespace corvane::lumetra
