#include "core/vision/cloud_sync/vision_loops.hpp"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/cloud/identity.hpp"
#include "core/hub/lumetra_state.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cameras/roster_diagnostics.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/timers.hpp"
#include "core/vision/discovery/fenced_writes.hpp"

namespace corvane::vision {
namespace {

namespace asio = boost::asio;

const logging::Logger kRosterLog{"corvane_core::lumetra"};
const logging::Logger kDiscoveryLog{discovery::kDiscoveryLogTarget};

}  // namespace

asio::awaitable<void> camera_roster_round(std::shared_ptr<hub::HubState> state, lumetra::RosterCycleOptions cycle) {
  const std::shared_ptr<lumetra::LumetraRuntime> recorder = state->lumetra_runtime.get();
  if (!recorder) co_return;  // set at start-up before any task runs
  std::string cycle_id = recorder->roster_diagnostics().next_cycle_id(state->clock());
  cloud::IdentitySnapshot snapshot = co_await cloud::resolve_identity_snapshot(state);
  if (!snapshot.identity) {
    logging::log_diag_info(fmt::format("lm-cycle {}: 身份解析无结果，本轮跳过（子因见 lm-snap 行）", cycle_id));
    if (logging::debug_logging()) {
      const nlohmann::json record{{"at", format_rfc3339(state->clock().wall_now(), TimeForm::kOffset)},
                                  {"cycle_id", cycle_id},
                                  {"skipped", "identity_unresolved"}};
      co_await runtime::run_blocking([&record] { lumetra::write_cycle_record(record); });
    }
    co_await recorder->set_roster_identity(std::nullopt);
    co_return;
  }
  // Only a roster identity stays published; the cycle sets it again itself.
  if (!snapshot.from_roster) co_await recorder->set_roster_identity(std::nullopt);
  co_await lumetra::run_camera_roster_cycle(std::move(cycle_id), state, std::move(*snapshot.identity),
                                            snapshot.from_roster, std::move(cycle));
}

asio::awaitable<void> camera_roster_task(std::shared_ptr<hub::HubState> state, CameraRosterTaskOptions options) {
  for (;;) {
    bool woken = false;
    if (const std::shared_ptr<lumetra::LumetraState> wakes = state->lumetra.get()) {
      woken = co_await wakes->lumetra_registry_wake.wait_for(options.period);
    } else {
      co_await runtime::pause_for(options.period);
    }
    if (woken) kRosterLog.info("Lumetra: 收到发现刷新信号，立即补跑名册/发现上报轮次");
    co_await camera_roster_round(state, options.cycle);
  }
}

asio::awaitable<void> vision_discovery_loop(std::shared_ptr<hub::HubState> state, VisionDiscoveryOptions options) {
  for (;;) {
    co_await runtime::pause_for(options.period);
    const std::string outcome = co_await discovery::nvr_job_claim_tick(state, options.tools);
    kDiscoveryLog.info("vision nvr discovery tick: {}", outcome);
  }
}

}  // namespace corvane::vision
