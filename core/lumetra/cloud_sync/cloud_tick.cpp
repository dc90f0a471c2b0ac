#include "core/lumetra/cloud_sync/cloud_tick.hpp"

#include <chrono>
#include <utility>

#include "core/config/env_inputs.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cloud_sync/reconcile_outbox.hpp"
#include "core/lumetra/recorder/recording_gate.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/lumetra/status_rows/recorder_status_row.hpp"

namespace corvane::lumetra {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

const logging::Logger kLog{"corvane_core::lumetra"};

constexpr std::int64_t kSummaryRepeatSecs = 300;

void log_summary(const LumetraCloudContext& context, ChainTickMemo& memo, ChainTickMemo::Line line) {
  std::lock_guard lock(memo.mutex);
  const bool due = !memo.last || memo.last->registered != line.registered || memo.last->pending != line.pending ||
                   memo.last->status_write != line.status_write ||
                   line.at_secs - memo.last->at_secs >= kSummaryRepeatSecs;
  if (!due) return;
  kLog.info(
      "lm-chain step=tick org_id={} hub_row_id={} registered={} pending={} status_write={} result={} reason_code={}",
      context.rest.org_id, context.hub_row_id, line.registered, line.pending, line.status_write,
      line.status_write ? "ok" : "fail", line.status_write ? "ok" : "status_write_failed");
  memo.last = line;
}

}  // namespace

ChainTickMemo& chain_tick_memo() {
  // process-wide: keeps repeats out of the process's log
  static ChainTickMemo memo;
  return memo;
}

asio::awaitable<void> lumetra_cloud_tick(const LumetraCloudContext& context, const config::LumetraSection& section,
                                         std::shared_ptr<LumetraRuntime> shared, const CloudTickHooks& hooks) {
  const fs::path data_dir = config::lumetra_data_dir(section);
  SegmentSyncOutcome segments = co_await sync_segments(context, section, *shared, hooks.segments);

  const CloudGate gate = cloud_gate_of(co_await shared->cloud_recording_switch());
  const Status status_write = co_await upsert_recorder_status(context, section, *shared, gate, true);
  if (!status_write) kLog.warn("lumetra: 录像机状态同步失败（下轮重试）：{}", status_write.error().text);

  co_await upsert_camera_status(context, *shared, hooks.camera_memo ? *hooks.camera_memo : camera_status_log_memo());
  co_await fetch_lumetra_requests(context, *shared);
  if (hooks.keyframe_jobs) co_await hooks.keyframe_jobs(data_dir, context, section, shared);
  if (hooks.check_plans) co_await hooks.check_plans(context, section, shared, data_dir);
  co_await claim_lumetra_session(data_dir, context, section, shared, hooks.starters);
  if (context.hub_api) co_await reconcile_deleted_segments(context, section, segments.outbox, shared->clock());

  const std::optional<WallTime> last_sync = co_await shared->last_sync_at();
  const auto now_secs =
      std::chrono::duration_cast<std::chrono::seconds>(shared->clock().wall_now().time_since_epoch()).count();
  log_summary(context, hooks.memo ? *hooks.memo : chain_tick_memo(),
              ChainTickMemo::Line{.registered = segments.registered,
                                  .pending = count_pending_segments(segments.kept, last_sync),
                                  .status_write = status_write.has_value(),
                                  .at_secs = now_secs});
}

asio::awaitable<void> lumetra_cloud_tick_task(LumetraCloudContext context, config::LumetraSection section,
                                              std::shared_ptr<LumetraRuntime> shared, CloudTickHooks hooks) {
  co_await lumetra_cloud_tick(context, section, std::move(shared), hooks);
}

runtime::TaskHandle spawn_lumetra_cloud_tick(const asio::any_io_executor& executor, LumetraCloudContext context,
                                             config::LumetraSection section, std::shared_ptr<LumetraRuntime> shared,
                                             CloudTickHooks hooks) {
  if (!hooks.starters.executor) hooks.starters.executor = executor;
  return runtime::TaskHandle::spawn(
      executor, lumetra_cloud_tick_task(std::move(context), std::move(section), std::move(shared), std::move(hooks)));
}

runtime::TaskHandle spawn_lumetra_retrieval_tick(const asio::any_io_executor& executor, LumetraCloudContext context,
                                                 config::LumetraSection section, std::shared_ptr<LumetraRuntime> shared,
                                                 RetrievalTickOptions options) {
  if (!options.starters.executor) options.starters.executor = executor;
  return runtime::TaskHandle::spawn(
      executor, lumetra_retrieval_tick(std::move(context), std::move(section), std::move(shared), std::move(options)));
}

}  // namespace corvane::lumetra
