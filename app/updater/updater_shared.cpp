#include "app/updater/updater_shared.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/app_handle.hpp"
#include "app/startup.hpp"

namespace corvane::app {

std::vector<std::string> elevated_install_command() {
  std::error_code error;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  // After an outside upgrade the running file is gone, but the folder is the install's.
  if (constexpr std::string_view kDeleted = " (deleted)"; self.ends_with(kDeleted))
    self.resize(self.size() - kDeleted.size());
  const std::filesystem::path folder = error ? std::filesystem::path() : std::filesystem::path(self).parent_path();
  return {"pkexec", (folder / kUpdateAgentName).string(), "--install-package"};
}

namespace {

// A window that cannot take the event changes nothing for the updater.
void emit_quietly(AppHandle& app, std::string_view event, const Json& payload) {
  try {
    app.emit(event, payload);
  } catch (const std::exception&) {
    // Nothing to do: see above.
  }
}

}  // namespace

std::string update_tray_tooltip_text(std::string_view product_name, const UpdateState& state) {
  if (!state.available_version) return std::string(product_name);
  return fmt::format("{}（有新版本 {} 可用）", product_name, *state.available_version);
}

void emit_update_available(AppHandle& app, std::string_view version, const std::optional<std::string>& notes) {
  Json payload = Json::object();
  payload["version"] = std::string(version);
  payload["notes"] = notes ? Json(*notes) : Json(nullptr);
  emit_quietly(app, kEventUpdateAvailable, payload);
}

void emit_update_deferred(AppHandle& app) { emit_quietly(app, kEventUpdateDeferred, Json{{"reason", "printing"}}); }

void emit_update_install_failed(AppHandle& app, std::string_view version, std::string_view error) {
  Json payload = Json::object();
  payload["error"] = fmt::format("安装失败：{}", error);
  payload["version"] = std::string(version);
  emit_quietly(app, kEventUpdateInstallFailed, payload);
}

UpdaterShared::UpdaterShared(std::shared_ptr<AppHandle> app, std::shared_ptr<hub::HubState> hub,
                             std::string product_name, std::shared_ptr<const Clock> clock)
    : app_(std::move(app)),
      hub_(std::move(hub)),
      product_name_(std::move(product_name)),
      clock_(std::move(clock)),
      started_at_(clock_->mono_now()) {}

void UpdaterShared::clear_pending_install() {
  // Dropped outside the lock: the package may be large.
  [[maybe_unused]] std::optional<PendingInstall> dropped =
      pending_.with([](auto& slot) { return std::exchange(slot, std::nullopt); });
  progress_.set(std::nullopt);
}

std::optional<UpdateProgress> UpdaterShared::current_update_progress() const {
  auto pending = pending_.with([](const auto& slot) -> std::optional<UpdateProgress> {
    if (slot) return slot->progress;
    return std::nullopt;
  });
  if (pending) return pending;
  return progress_.get();
}

// Applies `change` to the pending install's progress when one is pending, else to the progress
// slot's record; false when neither holds one. One lock at a time.
template <class F>
bool UpdaterShared::change_current(F&& change) {
  const bool pending = pending_.with([&](auto& slot) {
    if (!slot) return false;
    change(slot->progress);
    return true;
  });
  if (pending) return true;
  return progress_.with([&](auto& slot) {
    if (!slot) return false;
    change(*slot);
    return true;
  });
}

void UpdaterShared::set_update_progress(UpdateProgress progress) {
  const bool pending = pending_.with([&](auto& slot) {
    if (!slot) return false;
    slot->progress = progress;
    return true;
  });
  if (!pending) progress_.set(std::move(progress));
}

void UpdaterShared::store_pending_install(PendingInstall pending) {
  std::optional<PendingInstall> dropped =
      pending_.with([&](auto& slot) { return std::exchange(slot, std::optional<PendingInstall>(std::move(pending))); });
}

std::optional<PendingInstall> UpdaterShared::take_pending_install() {
  return pending_.with([](auto& slot) { return std::exchange(slot, std::nullopt); });
}

void UpdaterShared::report_download_progress(std::string_view version, std::uint64_t chunk,
                                             std::optional<std::uint64_t> total) {
  change_current([&](UpdateProgress& progress) {
    progress.downloaded_bytes += chunk;
    if (total) progress.total_bytes = total;
  });
  const std::uint64_t downloaded =
      current_update_progress().transform([](const UpdateProgress& p) { return p.downloaded_bytes; }).value_or(0);
  Json payload = Json::object();
  payload["version"] = std::string(version);
  payload["downloadedBytes"] = downloaded;
  payload["totalBytes"] = total ? Json(*total) : Json(nullptr);
  const auto percent = download_percent(downloaded, total);
  payload["percent"] = percent ? Json(*percent) : Json(nullptr);
  if (app_) emit_quietly(*app_, kEventUpdateProgress, payload);
}

void UpdaterShared::mark_progress_installing() {
  change_current([](UpdateProgress& progress) {
    progress.phase = std::string(kPhaseInstalling);
    progress.seconds_left = 0;
    progress.postpones_left = 0;
  });
}

void UpdaterShared::postpone_awaiting_confirm() {
  change_current([](UpdateProgress& progress) {
    progress.phase = std::string(kPhasePostponed);
    progress.seconds_left = 0;
    progress.postpones_left = 0;
    progress.postpone_reason = std::string(kPostponeAwaitingConfirm);
    progress.resume_at.reset();
  });
}

void UpdaterShared::postpone_print_busy() {
  const std::int64_t now = std::chrono::floor<std::chrono::seconds>(clock_->wall_now()).time_since_epoch().count();
  change_current([now](UpdateProgress& progress) {
    progress.phase = std::string(kPhasePostponed);
    progress.seconds_left = kPrintBusyPostponeSeconds;
    progress.postpone_reason = std::string(kPostponePrintBusy);
    progress.resume_at = now + kPrintBusyPostponeSeconds;
  });
}

void UpdaterShared::set_update_tray_tooltip(std::shared_ptr<TrayTooltip> tray) {
  if (!tray) return;
  tray->set_tooltip(update_tray_tooltip_text(product_name_, load_update_state()));
  tray_.set(std::move(tray));
}

void UpdaterShared::refresh_update_tray_tooltip() {
  const std::shared_ptr<TrayTooltip> tray = tray_.get();
  if (!tray) return;
  tray->set_tooltip(update_tray_tooltip_text(product_name_, load_update_state()));
}

}  // namespace corvane::app
