#include "core/live/live_claim_loop.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/hub/sync_signal_state.hpp"
#include "core/live/live_claim_support.hpp"
#include "core/live/live_debug.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/ws/pairing_state.hpp"

namespace corvane::live {

namespace asio = boost::asio;

namespace {

const logging::Logger kLog{"corvane_core::live_gateway"};

constexpr const char* kSnapCode = "LIVE_SNAP_UNRESOLVED";

asio::awaitable<bool> default_wait(std::chrono::nanoseconds delay, runtime::Notify* wake) {
  const auto duration = std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
  if (wake) co_return co_await wake->wait_for(duration);
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
  co_return false;
}

asio::awaitable<bool> wait_with(const ClaimLoopHooks& hooks, std::chrono::nanoseconds delay, runtime::Notify* wake) {
  if (hooks.wait) co_return co_await hooks.wait(delay, wake);
  co_return co_await default_wait(delay, wake);
}

asio::awaitable<cloud::IdentitySnapshot> resolve_with(const ClaimLoopHooks& hooks, std::shared_ptr<hub::HubState> hub) {
  if (hooks.resolve) co_return co_await hooks.resolve(std::move(hub));
  co_return co_await cloud::resolve_identity_snapshot(std::move(hub));
}

asio::awaitable<void> clear_roster_identity(hub::HubState& hub) {
  if (const auto lumetra = hub.lumetra_runtime.get()) co_await lumetra->set_roster_identity(std::nullopt);
}

}  // namespace

asio::awaitable<std::string> claim_jitter_key(hub::HubState& hub) {
  auto config = co_await hub.config.read();
  co_return "vision-live:" + config->cloud.organization_id + ":" + config->cloud.hub_row_id.value_or("");
}

asio::awaitable<void> live_claim_round(std::shared_ptr<hub::HubState> hub, const ClaimLoopHooks& hooks,
                                       std::uint64_t round) {
  const LiveDebugParams knobs = current_live_debug_params();
  station::SyncSignalState& signals = *hub->sync_signals.get();
  const bool healthy = signals.signals_live.load();
  const std::string key = co_await claim_jitter_key(*hub);
  if (co_await wait_with(hooks, claim_round_delay(knobs, healthy, key, round), &signals.vision_session_wake)) {
    kLog.info("Vision 直播领取轮被 vision.session 信号唤醒（提前一轮）");
  }

  cloud::IdentitySnapshot snapshot = co_await resolve_with(hooks, hub);
  ws::PairingState& pairing = hub->pairing();
  if (!snapshot.identity && !pairing.bindings_synced_flag.load()) {
    (void)co_await wait_with(hooks, kIdentitySettleWait, &pairing.bindings_synced_wake);
    snapshot = co_await resolve_with(hooks, hub);
  }
  if (!snapshot.identity) {
    co_await clear_roster_identity(*hub);
    const bool settled = pairing.bindings_synced_flag.load();
    std::string message =
        settled
            ? "Vision 直播轮跳过：云端身份解析无结果（名册无合格条目且 legacy 单槽未就绪），本轮无会话可领（子因见本机 lm-snap 诊断行）"
            : "Vision 直播轮跳过：云端身份解析无结果（子因 identity_warming：首轮名册对账未完成、落定中，不作身份失败定性），本轮无会话可领";
    if (const auto gateway = hub->live_gateway.get()) {
      co_await emit_vision_live_warning(*gateway, std::move(message), kSnapCode, kSnapCode);
    }
    co_return;
  }
  if (!snapshot.from_roster) co_await clear_roster_identity(*hub);
  if (hooks.pass) {
    co_await hooks.pass(hub, std::move(*snapshot.identity));
  } else {
    co_await run_vision_live_claim_pass(hub, std::move(*snapshot.identity), hooks.pass_options);
  }
}

asio::awaitable<void> run_live_claim_loop(std::shared_ptr<hub::HubState> hub, ClaimLoopHooks hooks) {
  for (std::uint64_t round = 0;; ++round) co_await live_claim_round(hub, hooks, round);
}

}  // namespace corvane::live
