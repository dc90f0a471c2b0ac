#include "core/cloud/cloud_root.hpp"

#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/cloud/channel_session.hpp"
#include "core/cloud/cloud_context.hpp"
#include "core/cloud/cloud_part.hpp"
#include "core/cloud/device_sync.hpp"
#include "core/cloud/fallback_mapping.hpp"
#include "core/config/config_store.hpp"
#include "core/hub/background_starts.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/timers.hpp"

namespace corvane::cloud {

namespace asio = boost::asio;
using runtime::pause_for;

namespace {

const logging::Logger kLog{"corvane_core::cloud"};

static_assert(kBackgroundTaskCount <= BackgroundStarts::kCapacity);

const char* supervised_name(BackgroundTask task) {
  switch (task) {
    case BackgroundTask::diag: return "diag";
    case BackgroundTask::live: return "live";
    case BackgroundTask::log_pull: return "log_pull";
    case BackgroundTask::framepipe: return "framepipe";
    case BackgroundTask::vision_discovery: return "vision_discovery";
    default: return nullptr;
  }
}

asio::awaitable<void> submit_warning(hub::HubState& state, std::string code, std::string message) {
  auto part = state.cloud.get();
  if (!part || !part->submit_diagnostic()) co_return;
  co_await part->submit_diagnostic()(records::diag_event_warning("cloud_sync", std::move(code), std::move(message)));
}

// A degraded session: the session or the deadline, whichever ends first.
asio::awaitable<void> degraded_session(std::shared_ptr<hub::HubState> state, CloudContext context,
                                       std::optional<std::string> binding_key, double backoff, ChannelTiming timing) {
  auto fallback = co_await resolve_fallback_print_mapping(context);
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(timing.real(backoff));
  co_await runtime::race(
      run_channel_session(state, std::move(fallback.client), std::move(context), std::move(fallback.hub_row_id),
                          std::move(binding_key), std::move(fallback.mappings), timing),
      deadline.async_wait(asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> run_live_debug_load_cycle(std::shared_ptr<hub::HubState> state, LiveDebugHooks hooks) {
  const std::optional<config::LiveDebugParams> stored = (co_await state->config.read())->live_debug_last_effective;
  LiveDebugLoad load;
  if (hooks.ensure_live_debug_file) load = hooks.ensure_live_debug_file(stored);
  for (const auto& line : load.warnings) kLog.warn("{}", line);
  if (hooks.log_live_debug_state) {
    for (const auto& line : hooks.log_live_debug_state(load)) kLog.info("{}", line);
  }
  if (load.snapshot && stored != load.snapshot) {
    auto live = co_await state->config.write();
    // The new copy stays in memory whatever the save does: this start runs on it, and the next
    // start's save tries again.
    live->live_debug_last_effective = load.snapshot;
    const auto sealer = state->sealer();
    const config::HubConfig& record = *live;
    const Status saved =
        co_await runtime::run_blocking([&record, sealer] { return config::save_config(record, sealer); });
    if (!saved) kLog.warn("live-debug: 最后生效快照落盘失败（不影响本轮生效）: {}", saved.error().text);
  }
  if (hooks.live_debug_state_changed) hooks.live_debug_state_changed(load.params);
}

asio::awaitable<void> main_cloud_loop(std::shared_ptr<hub::HubState> state, ChannelTiming timing) {
  double backoff = timing.degraded_start;
  bool ready = false;
  bool degraded = false;
  for (;;) {
    auto context = co_await cloud_context_from_config(state);
    if (!context) {
      if (ready) {
        kLog.info("云同步状态变化：就绪 → 未就绪（未配对或云凭证未绑定）");
        ready = false;
        co_await submit_warning(*state, "CLOUD_UNREACHABLE", "云同步转为未就绪（未配对或云凭证未绑定）");
      }
      co_await pause_for(timing.real(timing.pause));
      continue;
    }
    if (!ready) {
      kLog.info("云同步状态变化：未就绪 → 就绪（已配对且云凭证已绑定）");
      ready = true;
    }
    auto outcome = co_await device_sync(state, *context, false);
    if (outcome) {
      if (degraded) {
        kLog.info("云同步状态变化：台账同步降级 → 恢复正常");
        degraded = false;
      }
      backoff = timing.degraded_start;
      // The row the sync wrote or has just created: the context was read before a fresh binding had one.
      co_await run_channel_session(state, std::move(outcome->client), *context, std::move(outcome->hub_row_id),
                                   std::nullopt, std::move(outcome->printer_mappings), timing);
    } else {
      if (!degraded) {
        kLog.info("云同步状态变化：台账同步正常 → 降级运行（只读兜底映射）");
        degraded = true;
        co_await submit_warning(*state, "CLOUD_DEGRADED_READONLY", "云同步转为降级运行（台账同步失败，只读兜底）");
      }
      kLog.error("台账同步失败: {}；打印任务通道降级运行，{}s 后重试同步", outcome.error().text,
                 static_cast<long long>(backoff));
      co_await degraded_session(state, *context, std::nullopt, backoff, timing);
      backoff = std::min(backoff * 2, timing.degraded_max);
    }
    co_await pause_for(timing.real(timing.pause));
  }
}

asio::awaitable<void> roster_channel_loop(std::shared_ptr<hub::HubState> state, std::string binding_key,
                                          ChannelTiming timing) {
  double backoff = timing.degraded_start;
  for (;;) {
    auto context = co_await resolve_binding_context(state, binding_key);
    if (!context) {
      kLog.info("名册通道退出：条目 {} 已消失或未就绪", binding_key);
      co_return;
    }
    auto outcome = co_await device_sync(state, *context, true);
    if (outcome) {
      backoff = timing.degraded_start;
      co_await run_channel_session(state, std::move(outcome->client), *context, std::move(outcome->hub_row_id),
                                   binding_key, std::move(outcome->printer_mappings), timing);
    } else {
      kLog.error("名册通道台账同步失败（条目 {}）: {}；只读兜底降级运行，{}s 后重试", binding_key, outcome.error().text,
                 static_cast<long long>(backoff));
      co_await degraded_session(state, *context, binding_key, backoff, timing);
      backoff = std::min(backoff * 2, timing.degraded_max);
    }
    co_await pause_for(timing.real(timing.pause));
  }
}

runtime::TaskHandle start_roster_channel(const asio::any_io_executor& executor, std::shared_ptr<hub::HubState> state,
                                         std::string binding_key, ChannelTiming timing) {
  return runtime::TaskHandle::spawn(executor, roster_channel_loop(std::move(state), std::move(binding_key), timing));
}

asio::awaitable<void> cloud_root_task(std::shared_ptr<hub::HubState> state, CloudRootOptions options) {
  logging::set_debug_logging((co_await state->config.read())->hub.debug_logging);
  co_await run_live_debug_load_cycle(state, options.live_debug);

  const auto executor = co_await asio::this_coro::executor;
  // One flag per start point on this hub; the frame pipeline roster row uses the frame pipe's.
  const std::shared_ptr<BackgroundStarts> starts = state->background_starts.get();
  if (!starts) throw std::runtime_error("the hub state has no background start flags");
  bool frame_pair_started = false;  // the two frame pipe rows share one start point
  for (std::size_t row = 0; row < kBackgroundTaskCount; ++row) {
    if (row == static_cast<std::size_t>(BackgroundTask::frame_pipeline_roster)) {
      if (!frame_pair_started) continue;
    } else {
      if (!starts->claim(row)) continue;
      if (row == static_cast<std::size_t>(BackgroundTask::framepipe)) frame_pair_started = true;
    }
    auto& body = options.tasks[row];
    if (!body) continue;
    if (const char* name = supervised_name(static_cast<BackgroundTask>(row))) {
      spawn_supervised(executor, state, name, body);
    } else {
      asio::co_spawn(executor, body(state), asio::detached);
    }
  }
  co_await main_cloud_loop(state, options.timing);
}

}  // namespace corvane::cloud
