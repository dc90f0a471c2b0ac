/*
 * Holds the handles of the recorder tasks in one mutex-guarded list so that the program's exit can
 * end them together. Starters reach it through spawn, and close sets closed_, takes the list out
 * under the lock and does its aborting and waiting on that private copy. Nothing here reopens a
 * closed fleet, so a supervisor that still runs during the exit gets empty handles instead of new
 * recorders.
 */
#include "core/lumetra/recorder/recorder_fleet.hpp"

#include <algorithm>
#include <utility>

#include "core/logging/logging.hpp"
#include "core/lumetra/recorder/recorder_task.hpp"
#include "core/runtime/task_runtime.hpp"

namespace corvane::lumetra {

namespace asio = boost::asio;

namespace {

const logging::Logger kLog{"corvane_core::lumetra"};

}  // namespace

runtime::TaskHandle RecorderFleet::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  std::lock_guard lock(mutex_);
  if (closed_) return {};
  // Finished handles are dropped at each start; otherwise the list would grow with every restart
  // of a recorder until close.
  std::erase_if(tasks_, [](const runtime::TaskHandle& handle) { return handle.finished(); });
  // Spawned under the lock, so a close that runs beside it either sees the task or stops its start.
  runtime::TaskHandle handle = runtime::TaskHandle::spawn(executor, std::move(task));
  tasks_.push_back(handle);
  return handle;
}

bool RecorderFleet::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

asio::awaitable<RecorderFleet::Closed> RecorderFleet::close(std::chrono::steady_clock::duration limit) {
  std::vector<runtime::TaskHandle> running;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    running = std::move(tasks_);
    // A moved-from vector is valid but not guaranteed empty, so it is emptied explicitly.
    tasks_.clear();
  }
  std::erase_if(running, [](const runtime::TaskHandle& handle) { return handle.finished(); });
  // Every abort goes out before the first wait: the children close their segments side by side.
  for (const runtime::TaskHandle& handle : running) handle.abort();
  Closed out;
  out.aborted = running.size();
  // One deadline serves the whole list: with a limit of 8 s, if the first task takes 5 s to end,
  // the second is waited for 3 s at most. Past the deadline the rest is clamped to zero, not
  // negative.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const runtime::TaskHandle& handle : running) {
    const auto rest =
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    if (!co_await handle.wait_ended(rest)) ++out.left;
  }
  co_return out;
}

RecorderStarter fleet_recorder_starter(std::shared_ptr<RecorderFleet> fleet) {
  if (!fleet) return spawn_lumetra_recorder;
  // The closure's copy of the shared_ptr keeps the fleet alive for as long as the starter exists.
  return [fleet](const asio::any_io_executor& executor, config::LumetraSection settings,
                 std::optional<capture::RtspCredentials> credentials, std::shared_ptr<LumetraRuntime> runtime) {
    RecorderTaskInputs inputs;
    inputs.settings = std::move(settings);
    inputs.credentials = std::move(credentials);
    inputs.runtime = std::move(runtime);
    return fleet->spawn(executor, run_lumetra_recorder(std::move(inputs)));
  };
}

RecorderFleet::Closed stop_recorders_for_exit(RecorderFleet& fleet, std::chrono::steady_clock::duration limit) {
  // If the runtime or the close throws, this is returned unassigned, with both counts zero.
  RecorderFleet::Closed closed;
  try {
    runtime::TaskRuntime waiter(1, "recorder-exit");
    closed = waiter.block_on(fleet.close(limit));
  } catch (const std::exception& error) {
    // The kill sweep that follows still ends every child.
    kLog.error("lumetra: 退出前停止录像失败（交由退出清扫直杀）：{}", error.what());
    return closed;
  }
  if (closed.aborted == 0) return closed;
  if (closed.left == 0) {
    kLog.info("lumetra: 退出前已停止 {} 路录像（片段已收尾）", closed.aborted);
  } else {
    kLog.warn("lumetra: 退出前停止 {} 路录像，{} 路在时限内未结束（交由退出清扫直杀）", closed.aborted, closed.left);
  }
  return closed;
}

}  // namespace corvane::lumetra
