#include "app/updater/health.hpp"

#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/updater/hub_log_scan.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/exception_text.hpp"
#include "core/base/instant.hpp"
#include "core/cloud/device_ledger.hpp"
#include "core/cloud/realtime_channel.hpp"
#include "core/config/config_store.hpp"
#include "core/hub/hub_state.hpp"
#include "core/hub/upgrade_commands.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/timers.hpp"
#include "core/station/upgrade.hpp"
#include "core/station/upgrade_policy.hpp"
#include "core/ws/server_status.hpp"

namespace corvane::app {

namespace {

const logging::Logger kLog{"quillory_corvane::updater::health"};

std::string_view verdict(bool good) { return good ? "OK" : "未通过"; }

bool config_files_readable() {
  const auto path = config::config_path();
  if (!path || !read_file_bytes(*path)) return false;
  const auto dir = config::config_dir();
  if (!dir) return false;
  const auto state_path = *dir / station::kUpdateStateFile;
  std::error_code missing;
  (void)std::filesystem::status(state_path, missing);
  if (missing) return true;
  const auto text = read_file_bytes(state_path);
  return text && parse_update_state(*text).has_value();
}

// Whether the hub uses the cloud link; none when the configuration lock is not free.
std::optional<bool> uses_cloud_link(hub::HubState& hub) {
  const auto config = hub.config.try_read();
  if (!config) return std::nullopt;
  const auto& cloud = (*config)->cloud;
  return cloud.enabled && !cloud.supabase_url.empty() && !cloud.supabase_anon_key.empty() &&
         (*config)->hub.token_hash.has_value() && !cloud.organization_id.empty();
}

bool cloud_line_seen(WallTime now) {
  const auto lines = scan_hub_log_tail();
  if (!lines) return false;
  const UpdateState state = load_update_state();
  std::optional<WallTime> reference;
  if (state.pending_since) {
    if (auto parsed = parse_rfc3339(*state.pending_since)) reference = *parsed;
  }
  for (const auto& line : *lines) {
    if (line.text.find(cloud::kRealtimeSubscribedText) == std::string::npos &&
        line.text.find(cloud::kLedgerSyncDoneText) == std::string::npos) {
      continue;
    }
    if (!line.at || *line.at > now) continue;
    if (reference ? *line.at >= *reference : whole_seconds_between(*line.at, now) <= kCloudLineMaxAgeSeconds) {
      return true;
    }
  }
  return false;
}

}  // namespace

HealthResult probe_health(const UpdaterShared& shared) {
  const auto& hub = shared.hub();
  HealthResult result;
  if (!hub) return result;
  // The lock is only tried and let go at once: a writer in the middle of a change means the
  // configuration is not settled.
  const bool config_free = hub->config.try_read().has_value();
  result.config_ok = config_free && config_files_readable();
  result.ws_ok = hub->server().current_ws_state() == ws::WsServerState::kRunning;
  const auto cloud = uses_cloud_link(*hub);
  result.cloud_ok = !cloud || !*cloud || cloud_line_seen(shared.clock().wall_now());
  return result;
}

void health_tick(UpdaterShared& shared, const HealthOptions& options) {
  if (!shared.app_ready.load() || shared.clock().mono_now() - shared.started_at() < options.settle) return;
  const UpdateState state = load_update_state();
  if (!state.pending_version || *state.pending_version != options.running_version) {
    shared.health_confirmed.store(true);
    return;
  }
  const HealthResult probe = probe_health(shared);
  shared.set_last_probe(HealthProbe{probe.config_ok, probe.ws_ok, probe.cloud_ok});
  kLog.info("升级后自检（v{}）：配置 {} / 本地服务 {} / 云端 {}", options.running_version, verdict(probe.config_ok),
            verdict(probe.ws_ok), verdict(probe.cloud_ok));
  if (!probe.config_ok || !probe.ws_ok || !probe.cloud_ok) return;

  const PendingConfirmation confirmation = confirm_pending_version(options.running_version);
  if (!confirmation.confirmed) return;
  kLog.info("升级后自检通过：配置 OK / 本地服务 OK / 云端 OK（v{} → v{}）", confirmation.from_version.value_or("未知"),
            options.running_version);
  kLog.info("新版本 v{} 健康确认通过，已记为稳定版本", options.running_version);
  if (const auto& command_id = confirmation.command_id) {
    if (const auto dir = config::config_dir()) {
      (void)station::enqueue_upgrade_receipt_in(*dir, *command_id, "succeeded",
                                                nlohmann::json{{"version", options.running_version}});
    }
    if (const auto& hub = shared.hub()) {
      if (const auto commands = hub->upgrade_commands.get()) commands->clear_remote_upgrade_if(*command_id);
    }
  }
  shared.health_confirmed.store(true);
}

boost::asio::awaitable<void> health_watch(std::shared_ptr<UpdaterShared> shared, HealthOptions options) {
  for (;;) {
    if (options.wait)
      co_await options.wait(options.interval);
    else
      co_await runtime::pause_for(options.interval);
    if (shared->health_confirmed.load()) co_return;
    std::exception_ptr error;
    try {
      co_await runtime::run_blocking([&shared, &options] { health_tick(*shared, options); });
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      if (runtime::task_outcome(error).end == runtime::TaskEnd::kCancelled) std::rethrow_exception(error);
      kLog.error("panic: {}（位置 health_watch）", exception_text(error));
    }
  }
}

}  // namespace corvane::app
