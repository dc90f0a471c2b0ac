#include "core/cloud/channel_session.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/hash.hpp"
#include "core/cloud/cloud_part.hpp"
#include "core/cloud/device_sync.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/timers.hpp"

namespace corvane::cloud {

namespace asio = boost::asio;
using runtime::pause_for;

namespace {

const logging::Logger kLog{"corvane_core::cloud"};

// At least `seconds` (the timing's unscaled seconds, whole for every limit used here) have passed.
bool at_least(std::chrono::nanoseconds elapsed, double seconds, const ChannelTiming& timing) {
  return elapsed >= timing.real(seconds);
}

}  // namespace

std::chrono::duration<double> next_probe_backoff(std::chrono::duration<double> current,
                                                 std::chrono::duration<double> max) {
  const auto doubled = current * 2;
  return doubled <= max ? doubled : max;
}

asio::awaitable<bool> channel_identity_unchanged(std::shared_ptr<hub::HubState> state, std::string hub_row_id,
                                                 std::optional<std::string> binding_key) {
  if (binding_key) {
    auto context = co_await resolve_binding_context(state, *binding_key);
    co_return context && context->hub_row_id && *context->hub_row_id == hub_row_id;
  }
  auto config = co_await state->config.read();
  co_return config->cloud.enabled && config->cloud.hub_row_id && *config->cloud.hub_row_id == hub_row_id;
}

asio::awaitable<void> run_channel_session(std::shared_ptr<hub::HubState> state, RestClient client, CloudContext context,
                                          std::string hub_row_id, std::optional<std::string> binding_key,
                                          std::vector<PrinterCloudMapping> mappings, ChannelTiming timing) {
  const Clock& clock = state->clock();
  const auto part = state->cloud.get();
  const ChannelHooks hooks = part ? part->channel() : ChannelHooks{};
  double probe_backoff = timing.probe_start;
  for (;;) {
    const MonoTime run_start = clock.mono_now();
    const std::string failure = co_await realtime_client(state, client, hub_row_id, binding_key, mappings, timing);
    if (at_least(clock.mono_now() - run_start, timing.healthy_run, timing)) probe_backoff = timing.probe_start;
    kLog.warn("{}，转轮询兜底（{}s 后探针重试 Realtime）", failure, static_cast<long long>(probe_backoff));

    // The polling leg.
    const double base_interval = hooks.sync_fallback_interval_secs ? hooks.sync_fallback_interval_secs() : 30.0;
    const MonoTime leg_start = clock.mono_now();
    MonoTime last_heartbeat = leg_start;
    MonoTime last_resync = leg_start;
    const double leg_backoff = probe_backoff;
    std::uint64_t attempt = 0;
    for (;;) {
      if (hooks.poll_print_jobs) co_await hooks.poll_print_jobs(state, client, mappings);
      if (!co_await channel_identity_unchanged(state, hub_row_id, binding_key)) {
        kLog.info("云配置变更，重新同步");
        co_return;
      }
      if (at_least(clock.mono_now() - last_heartbeat, timing.leg_heartbeat, timing)) {
        last_heartbeat = clock.mono_now();
        co_await hub_heartbeat_write(client, hub_row_id);
        co_await touch_devices_last_seen(client, hub_row_id);
        if (hooks.wake_vision_ring) hooks.wake_vision_ring();
      }
      if (at_least(clock.mono_now() - last_resync, timing.leg_resync, timing)) {
        last_resync = clock.mono_now();
        auto fresh = co_await resolve_sync_context(state, binding_key);
        auto outcome = co_await device_sync(state, fresh ? std::move(*fresh) : context, binding_key.has_value());
        if (!outcome) {
          kLog.error("台账重同步失败: {}", outcome.error().text);
        } else {
          mappings = std::move(outcome->printer_mappings);
        }
      }
      const auto elapsed = clock.mono_now() - leg_start;
      if (at_least(elapsed, leg_backoff, timing)) {
        probe_backoff = next_probe_backoff(std::chrono::duration<double>(probe_backoff),
                                           std::chrono::duration<double>(timing.probe_max))
                            .count();
        break;
      }
      const auto jitter = cadence_jitter(timing.real(base_interval), hub_row_id, attempt);
      const auto left = timing.real(leg_backoff) - elapsed;
      ++attempt;
      co_await pause_for(std::max(std::chrono::nanoseconds(0), std::min(jitter, left)));
    }
  }
}

}  // namespace corvane::cloud
