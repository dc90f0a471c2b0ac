#pragma once
// Taking a camera's recorder off the air for sure. A capture child that outlives its recorder task
// keeps the camera busy (and its light on), so a stop is only "released" once the child is seen
// gone; otherwise the camera carries a release debt (ReleaseFailure in its runtime, reported as
// "camera_release_failed") that settle_release_debt keeps killing on later supervisor cycles.
//
// The supervisor calls:
//   stop_recorder        when it takes a camera off the air; true: released (then it may sweep the
//                        stubs, leftover_sweep.hpp), false: a debt was recorded;
//   settle_release_debt  on later cycles while the camera has a debt; true: no debt any more.
//
// Threading: both run inside the supervisor task, one camera at a time, on any task runtime. They
// take the runtime's part locks one at a time and hold none across a wait or a process call. The
// capture record's file work runs on the blocking pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/logging/logging.hpp"
#include "core/runtime/task_handle.hpp"

namespace corvane::lumetra {

class LumetraRuntime;

// The three process operations of the stop, by pid, as the capture registry answers them (only for
// registered children). A seam, so a test can make a kill fail or a child outlive every check.
class ProcessOps {
 public:
  virtual ~ProcessOps() = default;
  virtual bool process_alive(std::uint32_t pid) const = 0;
  virtual bool kill_process(std::uint32_t pid) const = 0;
  virtual void unregister_child_pid(std::uint32_t pid) const = 0;
};
// The capture registry's operations (core/platform/capture_registry.hpp).
const ProcessOps& capture_registry_ops();

// How long a stop waits for the recorder task to end after the abort: longer than the task's own
// grace for ffmpeg (RecorderTiming::stop_grace), so the segment is closed rather than cut off.
inline constexpr std::chrono::milliseconds kTaskStopWait{6000};
// After a kill: this many alive checks, this far apart, before the death counts as unconfirmed.
inline constexpr std::uint32_t kDeathChecks = 20;
inline constexpr std::chrono::milliseconds kDeathCheckInterval{100};

struct ReleaseOptions {
  const ProcessOps* process = nullptr;  // null: capture_registry_ops()
  std::chrono::milliseconds task_wait = kTaskStopWait;
  std::uint32_t death_checks = kDeathChecks;
  std::chrono::milliseconds death_check_interval = kDeathCheckInterval;
};

// Aborts the camera's recorder task and makes sure its capture child (the runtime's `recorder_pid`)
// is gone: waits up to `task_wait` for the task (its own clean-up ends the child gracefully), then
// SIGKILLs a child that still runs and checks for its death. Released: the child is unregistered,
// `recorder_pid` cleared (when it still names that child), the folder's capture record removed
// (when it names that child), an older debt cleared unless its own process still lives, a
// "camera_release" ok chain line written; true. Not confirmed: a ReleaseFailure is recorded
// ("task_stop_timeout" when the task did not end in time, else "kill_unconfirmed"), a fail chain
// line and an ERROR line written; false. `ctx` names why the stop was asked ("gate_off", ...).
boost::asio::awaitable<bool> stop_recorder(std::filesystem::path segments_dir, std::string ctx,
                                           runtime::TaskHandle task, std::shared_ptr<LumetraRuntime> runtime,
                                           logging::ChainContext chain, ReleaseOptions options = {});

// One round of paying off the camera's release debt. No debt: true. A debt without a pid: false,
// nothing changed (a later confirmed stop clears it). The debt's process still alive: SIGKILL, count
// raised, WARN, false (not waited for; the next round checks again). Gone: unregistered, its capture
// record removed (when it names it), debt cleared, ok chain line and INFO line; true.
boost::asio::awaitable<bool> settle_release_debt(std::shared_ptr<LumetraRuntime> runtime,
                                                 std::filesystem::path segments_dir, logging::ChainContext chain,
                                                 ReleaseOptions options = {});

}  // namespace corvane::lumetra
