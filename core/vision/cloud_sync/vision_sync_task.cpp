/*
 * Loops without end: wait, build a cloud context, hand it to the roster sync. As the wait comes
 * first, the first pass runs one period after the start, or sooner if a wake arrives.
 */
#include "core/vision/cloud_sync/vision_sync_task.hpp"

#include <utility>

#include "core/cloud/cloud_context.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/timers.hpp"
#include "core/station/reconcile.hpp"

namespace corvane::vision {
namespace {

const logging::Logger kLog{"corvane_core::vision::vision_ingest"};

}  // namespace

boost::asio::awaitable<void> vision_sync_task(std::shared_ptr<hub::HubState> state, VisionSyncTaskOptions options) {
  for (;;) {
    bool woken = false;
    if (const auto reconcile = state->reconcile_state.get()) {
      woken = co_await reconcile->vision_sync_wake.wait_for(options.period);
    } else {
      co_await runtime::pause_for(options.period);
    }
    if (woken) kLog.info("Vision 同步轮被云端信号唤醒（提前一轮）");
    auto context = co_await cloud::cloud_context_from_config(state);
    // Going back to the top waits again, so a missing context does not spin.
    if (!context) continue;
    co_await sync_vision_roster(state, std::move(*context), options.roster);
  }
}

}  // namespace corvane::vision
