#pragma once
// The periodic pack-video cloud tick. One tick runs its steps one after another: the segment pass,
// the recorder status row, the camera status rows, the fetch-request reaper, keyframe jobs and
// check plans (through hooks), the session claim, the delete reconcile (only with a machine
// channel) and a summary line "lm-chain step=tick ..." written when its values change or 300 s
// after the last one. A failed step logs and the later steps still run; the next tick retries.
// When a tick starts and how its end is collected is the supervisor's (tick_schedule.hpp).
//
// Threading: one task on the cloud sync runtime; each runtime access takes one part lock for one
// copy or update; nothing is held across a network request, a file operation or a child. The
// summary memo sits behind a plain mutex held only to compare and replace.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/config/lumetra_section.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"
#include "core/lumetra/cloud_sync/segment_sync.hpp"
#include "core/lumetra/sessions/session_claim.hpp"
#include "core/lumetra/status_rows/camera_status_rows.hpp"
#include "core/runtime/task_handle.hpp"

namespace corvane::lumetra {

class LumetraRuntime;

// The tick's keyframe-job and check-plan steps; empty: the step does nothing.
using KeyframeJobsStep = std::function<boost::asio::awaitable<void>(
    const std::filesystem::path& data_dir, const LumetraCloudContext& context, const config::LumetraSection& section,
    std::shared_ptr<LumetraRuntime> shared)>;
using CheckPlansStep = std::function<boost::asio::awaitable<void>(
    const LumetraCloudContext& context, const config::LumetraSection& section, std::shared_ptr<LumetraRuntime> shared,
    const std::filesystem::path& data_dir)>;

// What the last summary line said, and when (whole Unix seconds).
struct ChainTickMemo {
  struct Line {
    std::uint64_t registered = 0;
    std::uint64_t pending = 0;
    bool status_write = false;
    std::int64_t at_secs = 0;
  };
  std::mutex mutex;
  std::optional<Line> last;
};
ChainTickMemo& chain_tick_memo();

struct CloudTickHooks {
  KeyframeJobsStep keyframe_jobs;
  CheckPlansStep check_plans;
  SessionStarters starters;
  SegmentSyncOptions segments;
  ChainTickMemo* memo = nullptr;               // null: the process's
  CameraStatusLogMemo* camera_memo = nullptr;  // null: the process's
};

// One tick. Never fails (a cancellation ends it at its next wait).
boost::asio::awaitable<void> lumetra_cloud_tick(const LumetraCloudContext& context,
                                                const config::LumetraSection& section,
                                                std::shared_ptr<LumetraRuntime> shared,
                                                const CloudTickHooks& hooks = {});

// The task body: owns its inputs for the tick's lifetime.
boost::asio::awaitable<void> lumetra_cloud_tick_task(LumetraCloudContext context, config::LumetraSection section,
                                                     std::shared_ptr<LumetraRuntime> shared, CloudTickHooks hooks = {});

// Starts lumetra_cloud_tick_task as a task of its own; its sessions start on `executor` itself.
runtime::TaskHandle spawn_lumetra_cloud_tick(const boost::asio::any_io_executor& executor, LumetraCloudContext context,
                                             config::LumetraSection section, std::shared_ptr<LumetraRuntime> shared,
                                             CloudTickHooks hooks);

// Starts lumetra_retrieval_tick the same way.
runtime::TaskHandle spawn_lumetra_retrieval_tick(const boost::asio::any_io_executor& executor,
                                                 LumetraCloudContext context, config::LumetraSection section,
                                                 std::shared_ptr<LumetraRuntime> shared, RetrievalTickOptions options);

}  // namespace corvane::lumetra
