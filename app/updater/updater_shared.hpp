#pragma once
// The in-app updater's one object per process: the application it reports to, the hub, the
// installer, the download and install in progress, the last check, the settings, the health flags
// and the tray whose tooltip tells of an available update. Built with the window's managed state
// (yielded starts too); the page commands, the updater's tasks and its flows share it.
//
// Threading: any thread. Every part that changes after construction has its own lock, held only to
// copy, store or change one value; no operation holds two at once. The install generation and the
// two flags are atomics.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/updater/update_records.hpp"
#include "app/updater/update_state.hpp"
#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/runtime/locked.hpp"
#include "core/runtime/rw_lock.hpp"

namespace corvane::hub {
class HubState;
}

namespace corvane::app {

// The update service's program, beside the hub's own in its install folder.
inline constexpr std::string_view kUpdateAgentName = "corvane-update-agent";

class AppHandle;              // app/app_handle.hpp
class TrayTooltip;            // app/startup.hpp
struct UpdateFacilityConfig;  // app/updater/facility.hpp

// The administrator's install of one package: pkexec running the update agent beside this program
// with "--install-package" (the package path is appended). The agent copies the package into its
// own root-only folder and checks and installs that copy, so nothing the user can change between
// the prompt and the install is installed.
std::vector<std::string> elevated_install_command();

// The offered release as the update check found it; the flows pass it on without looking into it.
struct UpdateRecord {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> published_at;  // publication time text
  std::string package_url;
  std::string signature;
  std::string current_version;  // the running build's version when it was found

  bool operator==(const UpdateRecord&) const = default;
};

// What the update service client needs for its next install.
struct ServiceInstallContext {
  std::string command_id;
  std::string brand;
  std::filesystem::path package_path;  // in "updater-inbox" of the configuration folder

  bool operator==(const ServiceInstallContext&) const = default;
};

// How the install flow installs a downloaded package.
class UpdateInstaller {
 public:
  virtual ~UpdateInstaller() = default;
  // Success, or the error text. The update service client does not return after an accepted request.
  virtual Status install(const UpdateRecord& update, const std::string& package) = 0;
  // "updater-service" or "plugin".
  virtual std::string name() const = 0;
  virtual bool needs_context() const = 0;
  virtual void set_context(ServiceInstallContext context) = 0;
};

// A downloaded update waiting for its install.
struct PendingInstall {
  UpdateProgress progress;
  UpdateRecord update;
  std::string package;  // the installer's bytes
};

// The health watcher's last probe; none for a check not made yet.
struct HealthProbe {
  std::optional<bool> config_ok;
  std::optional<bool> ws_ok;
  std::optional<bool> cloud_ok;

  bool operator==(const HealthProbe&) const = default;
};

// The event names the page listens to.
inline constexpr std::string_view kEventUpdateAvailable = "update-available";
inline constexpr std::string_view kEventUpdateProgress = "update-progress";
inline constexpr std::string_view kEventUpdateDeferred = "update-deferred";
inline constexpr std::string_view kEventUpdateInstallFailed = "update-install-failed";

// Seconds a print-busy postponement waits before the next try.
inline constexpr std::int64_t kPrintBusyPostponeSeconds = 300;

// The tray tooltip: the product name, with the available version when the state file names one.
std::string update_tray_tooltip_text(std::string_view product_name, const UpdateState& state);

// "update-available" {version, notes}.
void emit_update_available(AppHandle& app, std::string_view version, const std::optional<std::string>& notes);
// "update-deferred" {reason: "printing"}.
void emit_update_deferred(AppHandle& app);
// "update-install-failed" {version, error: "安装失败：" + error}.
void emit_update_install_failed(AppHandle& app, std::string_view version, std::string_view error);

class UpdaterShared {
 public:
  // `product_name`: the build brand's product name, the tooltip's text.
  UpdaterShared(std::shared_ptr<AppHandle> app, std::shared_ptr<hub::HubState> hub, std::string product_name,
                std::shared_ptr<const Clock> clock = system_clock_ptr());
  UpdaterShared(const UpdaterShared&) = delete;
  UpdaterShared& operator=(const UpdaterShared&) = delete;

  const std::shared_ptr<AppHandle>& app() const { return app_; }
  const std::shared_ptr<hub::HubState>& hub() const { return hub_; }
  const Clock& clock() const { return *clock_; }
  const std::shared_ptr<const Clock>& clock_ptr() const { return clock_; }

  // The update facility's settings; null: the build's own (build_update_facility_config).
  std::shared_ptr<const UpdateFacilityConfig> update_facility_config() const { return facility_config_.get(); }
  void set_update_facility_config_for_tests(std::shared_ptr<const UpdateFacilityConfig> config) {
    facility_config_.set(std::move(config));
  }
  MonoTime started_at() const { return started_at_; }

  // Placed by the updater's start-up job; null until then.
  std::shared_ptr<UpdateInstaller> installer() const { return installer_.get(); }
  void set_installer(std::shared_ptr<UpdateInstaller> installer) { installer_.set(std::move(installer)); }

  // The command of the plug-in installer the install flow falls back to; the package's path is
  // appended. Tests put a stand-in here.
  std::vector<std::string> plugin_installer_command() const { return plugin_command_.get(); }
  void set_plugin_installer_command_for_tests(std::vector<std::string> command) {
    plugin_command_.set(std::move(command));
  }

  // The monotonic time of the last completed print job; none before the first.
  std::optional<MonoTime> last_print_activity() const { return last_print_activity_.get(); }
  void note_print_activity() { last_print_activity_.set(clock_->mono_now()); }

  // Each download-and-install attempt takes the next number; an attempt whose number is no longer
  // the current one has been superseded.
  std::uint64_t next_install_generation() { return install_generation_.fetch_add(1) + 1; }
  std::uint64_t install_generation() const { return install_generation_.load(); }

  // ---- the pending install and progress slots ----
  void clear_pending_install();
  // The pending install's progress, else the progress slot's record, else none.
  std::optional<UpdateProgress> current_update_progress() const;
  // Replaces the pending install's progress when one is pending, else the progress slot's record.
  void set_update_progress(UpdateProgress progress);
  // Replaces any earlier pending install.
  void store_pending_install(PendingInstall pending);
  std::optional<PendingInstall> take_pending_install();
  // Counts a received chunk into the current record (none: nothing counted) and emits
  // "update-progress" to the page.
  void report_download_progress(std::string_view version, std::uint64_t chunk, std::optional<std::uint64_t> total);
  // Changes of the current record; each does nothing when there is none.
  void mark_progress_installing();
  void postpone_awaiting_confirm();
  void postpone_print_busy();

  // ---- the last check and the settings ----
  std::optional<UpdateCheckResult> last_check_result() const { return last_check_.get(); }
  void set_last_check_result(std::optional<UpdateCheckResult> result) { last_check_.set(std::move(result)); }
  // The last check's failure code ("check_blocked", "check_failed"); none after a success.
  std::optional<std::string> last_check_error() const { return last_check_error_.get(); }
  void set_last_check_error(std::optional<std::string> code) { last_check_error_.set(std::move(code)); }
  // Guarded by its reader-writer lock; held only to copy or replace the settings.
  runtime::RwValue<UpdateSettings> settings;

  // ---- health ----
  // Set by the page's ready command; only ever set to true.
  std::atomic<bool> app_ready{false};
  // Set by the health watch once the installed version is confirmed; only ever set to true.
  std::atomic<bool> health_confirmed{false};
  HealthProbe last_probe() const { return last_probe_.get(); }
  void set_last_probe(HealthProbe probe) { last_probe_.set(probe); }

  // ---- the tray ----
  // Sets the tooltip from the state file and keeps the tray for later refreshes.
  void set_update_tray_tooltip(std::shared_ptr<TrayTooltip> tray);
  // Sets the tooltip again on the kept tray; nothing before set_update_tray_tooltip.
  void refresh_update_tray_tooltip();

 private:
  template <class F>
  bool change_current(F&& change);

  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<hub::HubState> hub_;
  std::string product_name_;
  std::shared_ptr<const Clock> clock_;
  MonoTime started_at_;
  runtime::Locked<std::shared_ptr<UpdateInstaller>> installer_;
  runtime::Locked<std::shared_ptr<const UpdateFacilityConfig>> facility_config_;
  runtime::Locked<std::vector<std::string>> plugin_command_{elevated_install_command()};
  runtime::Locked<std::optional<MonoTime>> last_print_activity_;
  std::atomic<std::uint64_t> install_generation_{0};
  runtime::Locked<std::optional<PendingInstall>> pending_;
  runtime::Locked<std::optional<UpdateProgress>> progress_;
  runtime::Locked<std::optional<UpdateCheckResult>> last_check_;
  runtime::Locked<std::optional<std::string>> last_check_error_;
  runtime::Locked<HealthProbe> last_probe_;
  runtime::Locked<std::shared_ptr<TrayTooltip>> tray_;
};

}  // namespace corvane::app
