#include "app/updater/page_commands.hpp"

#include <mutex>
#include <utility>

#include "app/updater/facility.hpp"
#include "app/updater/print_busy.hpp"
#include "app/updater/rollback.hpp"
#include "app/updater/update_state.hpp"
#include "core/hub/hub_state.hpp"
#include "core/hub/upgrade_commands.hpp"
#include "core/logging/logging.hpp"

namespace corvane::app {
namespace {

const logging::Logger kLog{"quillory_corvane::updater::commands"};

UpdateSettings current_settings(UpdaterShared& shared) { return *shared.settings.read_blocking(); }

void replace_settings(UpdaterShared& shared, const UpdateSettings& settings) {
  save_update_settings(settings);
  *shared.settings.write_blocking() = settings;
}

}  // namespace

std::optional<std::string> update_check_blocked(const UpdaterShared& shared) {
  const auto config = shared.update_facility_config();
  return update_check_blocked(config ? *config : build_update_facility_config());
}

UpdateStatus cmd_get_update_status(UpdaterShared& shared, const std::string& running_version) {
  const UpdateState state = load_update_state();
  UpdateStatus status;
  status.current_version = running_version;
  status.check_blocked = update_check_blocked(shared);
  status.last_check_error = shared.last_check_error();
  status.auto_update = current_settings(shared).auto_update && !status.check_blocked;
  status.pending_install = shared.current_update_progress();
  status.available_update = shared.last_check_result();
  status.rollback = cmd_get_rollback_info();
  status.dismissed_version = state.dismissed_version;
  status.print_busy = print_busy_check(shared);
  const UpdateState health_state = load_update_state();
  if (health_state.pending_version) {
    PendingHealth health{.version = *health_state.pending_version,
                         .from_version = health_state.pending_from,
                         .boot_attempts = health_state.boot_attempts};
    const HealthProbe probe = shared.last_probe();
    if (probe.config_ok && probe.ws_ok && probe.cloud_ok) {
      health.config_ok = *probe.config_ok;
      health.ws_ok = *probe.ws_ok;
      health.cloud_ok = *probe.cloud_ok;
    } else {
      const HealthResult fresh = probe_health(shared);
      health.config_ok = fresh.config_ok;
      health.ws_ok = fresh.ws_ok;
      health.cloud_ok = fresh.cloud_ok;
    }
    status.pending_health = health;
  }
  status.auto_updated_to = state.auto_updated_to;
  status.auto_updated_notes = state.auto_updated_notes;
  status.auto_updated_origin = state.auto_updated_origin;
  if (shared.hub()) {
    if (const auto commands = shared.hub()->upgrade_commands.get())
      status.remote_upgrade = commands->snapshot_remote_upgrade();
  }
  status.last_install_failure = state.last_install_failure;
  return status;
}

void cmd_mark_app_ready(UpdaterShared& shared, const HealthOptions& options) {
  shared.app_ready.store(true);
  health_tick(shared, options);
}

std::optional<std::string> cmd_get_boot_notice() {
  std::lock_guard guard(update_state_lock());
  UpdateState state = load_update_state();
  std::optional<std::string> notice = std::exchange(state.rolled_back_from, std::nullopt);
  if (notice) save_update_state(state);
  return notice;
}

void cmd_set_update_settings(UpdaterShared& shared, bool auto_update) {
  UpdateSettings settings = current_settings(shared);
  settings.auto_update = auto_update;
  replace_settings(shared, settings);
  kLog.info("全自动升级开关已设置为: {}", auto_update);
}

void cmd_set_confirm_before_install(UpdaterShared& shared, bool enabled) {
  UpdateSettings settings = current_settings(shared);
  settings.confirm_before_install = enabled;
  replace_settings(shared, settings);
  kLog.info("安装前确认已设置为: {}", enabled);
}

void cmd_dismiss_update_banner(const std::string& version) {
  {
    std::lock_guard guard(update_state_lock());
    UpdateState state = load_update_state();
    state.dismissed_version = version;
    save_update_state(state);
  }
  kLog.info("用户关掉了 v{} 的更新提示横幅", version);
}

}  // namespace corvane::app
