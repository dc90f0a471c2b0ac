/*
 * Takes queued downloads one after another, hands each to the session runner and moves its id
 * through the registry from queued to running. The loop owns a worker flag in the shared registry
 * and stamps its progress there; the watchdog reads both to tell a busy loop from a stuck one. A
 * session that returns normally has done its own report and cleanup, so the loop steps in just for
 * one that throws. When the queue runs dry, the loop gives up the flag first and then looks once
 * more before it ends.
 */
#include "core/lumetra/sessions/download_worker.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "core/logging/logging.hpp"
#include "core/lumetra/cloud_api/session_status.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/lumetra/shared_state/session_registry.hpp"
#include "core/runtime/run_on.hpp"
#include "core/runtime/timers.hpp"

namespace corvane::lumetra {

namespace asio = boost::asio;

namespace {

const logging::Logger kLog{"corvane_core::lumetra::download_worker"};

constexpr const char* kInterruptedText = "组包过程异常中断，这次下载没能完成，请重新发起。";

// Borrows the inputs by reference, which holds because the worker awaits this call and keeps them
// in its own frame until the session is over.
asio::awaitable<void> run_session(const DownloadWorkerInputs& inputs, ClaimedSession session) {
  if (inputs.run_session) {
    co_await inputs.run_session(inputs.target, std::move(session), inputs.shared, inputs.data_dir,
                                inputs.segment_seconds);
  } else {
    co_await run_lumetra_download_session(inputs.target, std::move(session), inputs.shared, inputs.data_dir,
                                          inputs.segment_seconds, inputs.options);
  }
}

std::string debug_optional_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : "None";
}

std::string debug_optional_text(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

}  // namespace

void start_lumetra_download_worker(const asio::any_io_executor& executor, DownloadWorkerInputs inputs) {
  // A strand of its own beside the caller's: its sessions race relay messages against timers.
  asio::co_spawn(asio::make_strand(runtime::inner_executor(executor)), run_lumetra_download_worker(std::move(inputs)),
                 asio::detached);
}

asio::awaitable<void> run_lumetra_download_worker(DownloadWorkerInputs inputs) {
  LumetraRuntime& shared = *inputs.shared;
  for (;;) {
    co_await lumetra_session_touch_progress(shared);
    // A queued download waits for a free slot; the polls keep the stamp fresh.
    if (co_await lumetra_session_running_count(shared) >= kSessionRunningLimit &&
        co_await lumetra_session_download_pending(shared)) {
      co_await runtime::pause_for(inputs.options.timing.slot_poll);
      continue;
    }
    while (co_await lumetra_session_running_count(shared) < kSessionRunningLimit) {
      auto session = co_await lumetra_session_pop_download(shared);
      if (!session) break;
      const std::string id = session->session_id;
      co_await lumetra_session_unmark_queued(shared, id);
      // A false result skips this session without running it, and the loop goes on to the next one
      // in the queue.
      if (!co_await lumetra_session_mark_running(shared, id)) continue;
      co_await lumetra_session_set_current_download(shared, id);
      co_await lumetra_session_touch_progress(shared);
      // C++ does not allow co_await inside a catch handler, so the handler just sets this flag and
      // the report is sent after it.
      bool thrown = false;
      try {
        co_await run_session(inputs, std::move(*session));
      } catch (...) {
        thrown = true;
      }
      if (thrown) {
        kLog.error("lumetra: download 组包任务 panic 已隔离（session {}），按失败收口、worker 继续", id);
        co_await post_session_status(inputs.target, id, "failed", std::string(kInterruptedText), std::nullopt,
                                     std::nullopt);
        // The thrown session may not have taken its id out; left in the running set, it would keep
        // counting towards the limit of 6.
        co_await lumetra_session_unmark_running(shared, id);
      }
      co_await lumetra_session_clear_current_download(shared);
      co_await lumetra_session_touch_progress(shared);
    }
    lumetra_session_release_worker(shared);
    // A download appended after the last look finds the flag clear or is found here.
    if (!co_await lumetra_session_rearm_worker(shared)) co_return;
  }
}

asio::awaitable<void> lumetra_download_watchdog(const DownloadWorkerInputs& inputs) {
  LumetraRuntime& shared = *inputs.shared;
  const DownloadWatchdogSnapshot snap = co_await lumetra_session_watchdog_snapshot(shared);
  // A missing stamp counts as stalled. With a stamp, an age of 900 s is still fine and 901 s is
  // not.
  const bool stalled = !snap.progress_age_secs || *snap.progress_age_secs >= kWorkerStallSecs;
  if (!snap.worker_running || !(snap.queue_nonempty || snap.current) || !stalled) co_return;
  kLog.error("lumetra: download 组包通道假死看门狗命中（在飞 {}、队列非空 {}、进展戳龄 {}s），强制恢复",
             debug_optional_text(snap.current), snap.queue_nonempty, debug_optional_text(snap.progress_age_secs));
  if (snap.current) {
    co_await post_session_status(inputs.target, *snap.current, "failed", std::string(kInterruptedText), std::nullopt,
                                 std::nullopt);
    co_await lumetra_session_unmark_running(shared, *snap.current);
    co_await lumetra_session_clear_current_download(shared);
  }
  // The stuck worker still holds the flag, so it is released before the rearm; a true result from
  // the rearm obliges this call to start the new worker.
  lumetra_session_release_worker(shared);
  if (snap.queue_nonempty && co_await lumetra_session_rearm_worker(shared)) {
    start_lumetra_download_worker(co_await asio::this_coro::executor, inputs);
  }
  // The fresh stamp gives the new worker a full stall period before a later look can fire again.
  co_await lumetra_session_touch_progress(shared);
}

}  // namespace corvane::lumetra
