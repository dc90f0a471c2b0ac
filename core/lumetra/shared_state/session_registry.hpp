#pragma once
// The in-memory bookkeeping of the cloud's viewing and download sessions: which ids run, which
// wait, the two waiting queues, and the three values through which the single download worker is
// supervised (its ownership flag, its last sign of progress, the session it works on). Part of the
// Lumetra runtime (LumetraRuntime::session_registry()); never saved.
//
// Threading: each field sits behind its own async lock (waiters served in arrival order) except
// the worker flag, a sequentially consistent atomic. Every operation takes one lock for one short
// step and releases it before it returns, so no two are ever held together; checks that span two
// fields are not atomic as a whole. Operations may be awaited from any task on any runtime thread.
#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/lumetra/cloud_api/session_claims.hpp"
#include "core/runtime/rw_lock.hpp"

namespace corvane::lumetra {

class LumetraRuntime;

struct LumetraSessionRegistry {
  runtime::RwValue<std::unordered_set<std::string>> running_ids;
  runtime::RwValue<std::unordered_set<std::string>> queued_ids;
  runtime::RwValue<std::deque<ClaimedSession>> stream_queue;
  runtime::RwValue<std::deque<ClaimedSession>> download_queue;
  runtime::RwValue<std::optional<MonoTime>> progress_stamp;
  runtime::RwValue<std::optional<std::string>> current_download;
  std::atomic<bool> worker_running{false};
};

struct DownloadWatchdogSnapshot {
  bool worker_running = false;
  bool queue_nonempty = false;
  std::optional<std::uint64_t> progress_age_secs;  // whole seconds; none before the first touch
  std::optional<std::string> current;

  bool operator==(const DownloadWatchdogSnapshot&) const = default;
};

// Inserts the id into the running set; whether it was not there before.
boost::asio::awaitable<bool> lumetra_session_mark_running(LumetraRuntime& shared, std::string session_id);
// Whether the id runs or, looked at afterwards under the other lock, waits.
boost::asio::awaitable<bool> lumetra_session_is_known(LumetraRuntime& shared, std::string session_id);
boost::asio::awaitable<void> lumetra_session_mark_queued(LumetraRuntime& shared, std::string session_id);
boost::asio::awaitable<void> lumetra_session_unmark_queued(LumetraRuntime& shared, std::string session_id);
boost::asio::awaitable<void> lumetra_session_push_stream(LumetraRuntime& shared, ClaimedSession session);
boost::asio::awaitable<std::optional<ClaimedSession>> lumetra_session_pop_stream(LumetraRuntime& shared);
boost::asio::awaitable<std::uint64_t> lumetra_session_running_count(LumetraRuntime& shared);
boost::asio::awaitable<void> lumetra_session_unmark_running(LumetraRuntime& shared, std::string session_id);
// Appends the download, then claims the worker flag: true when the caller must start a worker.
boost::asio::awaitable<bool> lumetra_session_enqueue_download(LumetraRuntime& shared, ClaimedSession session);
boost::asio::awaitable<std::optional<ClaimedSession>> lumetra_session_pop_download(LumetraRuntime& shared);
boost::asio::awaitable<bool> lumetra_session_download_pending(LumetraRuntime& shared);
// The worker flag when set; else whether downloads wait.
boost::asio::awaitable<bool> lumetra_session_download_busy(LumetraRuntime& shared);
void lumetra_session_release_worker(LumetraRuntime& shared);
// With downloads waiting, claims the worker flag (true when it was clear); else false, flag untouched.
boost::asio::awaitable<bool> lumetra_session_rearm_worker(LumetraRuntime& shared);
// Stores the runtime clock's monotonic now as the progress stamp.
boost::asio::awaitable<void> lumetra_session_touch_progress(LumetraRuntime& shared);
boost::asio::awaitable<void> lumetra_session_set_current_download(LumetraRuntime& shared, std::string session_id);
boost::asio::awaitable<void> lumetra_session_clear_current_download(LumetraRuntime& shared);
boost::asio::awaitable<DownloadWatchdogSnapshot> lumetra_session_watchdog_snapshot(LumetraRuntime& shared);

}  // namespace corvane::lumetra
