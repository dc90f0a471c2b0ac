#include "app/updater/install_flow.hpp"

#include <chrono>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/updater/print_busy.hpp"
#include "app/updater/rollback.hpp"
#include "app/updater/update_check.hpp"
#include "app/updater/update_state.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/instant.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/text.hpp"
#include "core/config/config_store.hpp"
#include "core/diag/diag_report.hpp"
#include "core/env/brand.hpp"
#include "core/env/identity.hpp"
#include "core/logging/logging.hpp"
#include "core/net/http_client.hpp"
#include "core/platform/private_temp_dir.hpp"
#include "core/platform/process.hpp"
#include "core/records/diag_journal.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/station/hub_api_client.hpp"
#include "core/station/upgrade.hpp"
#include "core/update/minisign.hpp"

namespace corvane::app {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const logging::Logger kLog{"quillory_corvane::updater::install"};

std::int64_t unix_seconds(const Clock& clock) {
  return std::chrono::floor<std::chrono::seconds>(clock.wall_now()).time_since_epoch().count();
}

std::int64_t unix_millis(const Clock& clock) {
  return std::chrono::floor<std::chrono::milliseconds>(clock.wall_now()).time_since_epoch().count();
}

// Step 8: the command id, the staged package and its signature, handed to the installer.
boost::asio::awaitable<Status> prepare_service_context(const std::optional<CloudCommand>& command,
                                                       const UpdaterShared& shared, const PendingInstall& pending,
                                                       UpdateInstaller& installer) {
  std::string command_id;
  if (command) {
    command_id = command->first;
  } else {
    auto registered = co_await register_local_upgrade_intent(shared, pending.update.version);
    if (!registered) co_return std::unexpected(registered.error());
    command_id = std::move(*registered);
  }
  auto staged = co_await runtime::run_blocking([&]() -> Result<fs::path> {
    auto dir = config::config_dir();
    if (!dir) return failf("inbox 创建失败: {}", dir.error().text);
    return stage_inbox_package(*dir, pending.update, pending.package);
  });
  if (!staged) co_return std::unexpected(staged.error());
  installer.set_context(ServiceInstallContext{std::move(command_id), std::string(env::build_brand_id()), *staged});
  co_return Status{};
}

// Step 9: the service when it is there, else the plug-in installer.
boost::asio::awaitable<Status> hand_over(const UpdaterShared& shared, std::shared_ptr<UpdateInstaller> installer,
                                         const PendingInstall& pending) {
  auto plugin = [&shared]() { return std::make_shared<PluginInstaller>(shared.plugin_installer_command()); };
  if (!installer) installer = plugin();
  if (!installer->needs_context()) {
    co_return co_await runtime::run_blocking([&] { return installer->install(pending.update, pending.package); });
  }
  const Status serviced = co_await runtime::run_blocking([&] { return installer->install(pending.update, {}); });
  if (serviced || serviced.error().kind != ErrorKind::kServiceMissing) co_return serviced;
  kLog.warn("updater 服务缺失，回落插件安装路径（RG-6716）");
  const auto fallback = plugin();
  co_return co_await runtime::run_blocking([&] { return fallback->install(pending.update, pending.package); });
}

// Step 11, the state file part; holds update_state_lock from the load to the save.
void record_install_failure(const std::string& version, const std::string& error, const Clock& clock) {
  std::lock_guard guard(update_state_lock());
  UpdateState state = load_update_state();
  state.last_install_failure = LastInstallFailure{version, "install_failed", error, update_time_text(clock.wall_now())};
  if (state.pending_version == version) {
    state.pending_version.reset();
    state.pending_from.reset();
    state.pending_since.reset();
    state.pending_auto = false;
    state.boot_attempts = 0;
    if (auto command_id = std::exchange(state.pending_command_id, std::nullopt)) {
      state.pending_origin.reset();
      if (const auto dir = config::config_dir()) {
        const json detail{{"fail_detail", error}, {"reason_code", "install_failed"}, {"version", version}};
        (void)station::enqueue_upgrade_receipt_in(*dir, *command_id, "failed", detail);
      }
    }
  }
  save_update_state(state);
}

boost::asio::awaitable<InstallOutcome> report_failure(UpdaterShared& shared, const std::string& version,
                                                      const std::string& error) {
  kLog.error("安装更新 v{} 失败: {}", version, error);
  const records::DiagEvent event =
      records::diag_event_error("update_install", "install_failed", fmt::format("v{} 安装失败: {}", version, error));
  const auto queued = co_await runtime::run_blocking(
      [&] { return diag::queue_diag_event(event, env::build_brand_id(), shared.clock()); });
  if (!queued) kLog.warn("安装失败 diag 事件入队失败（不影响业务）: {}", queued.error().text);
  co_await runtime::run_blocking([&] { record_install_failure(version, error, shared.clock()); });
  if (shared.app()) emit_update_install_failed(*shared.app(), version, error);
  shared.clear_pending_install();
  co_return InstallOutcome::kFailed;
}

// A name that stays inside the folder it is joined to.
bool plain_file_name(std::string_view name, std::string_view extension) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\:") != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  return name.size() > extension.size();
}

}  // namespace

void defer_install_for_printing(UpdaterShared& shared, std::string_view version) {
  shared.clear_pending_install();
  UpdateProgress progress;
  progress.version = std::string(version);
  progress.phase = std::string(kPhasePostponed);
  progress.postpone_reason = std::string(kPostponePrintBusy);
  progress.seconds_left = kAttendedPrintDeferSeconds;
  progress.resume_at = unix_seconds(shared.clock()) + kAttendedPrintDeferSeconds;
  shared.set_update_progress(std::move(progress));
}

Result<std::string> inbox_package_name(std::string_view package_url) {
  if (package_url.empty()) return fail("清单缺下载地址");
  const auto slash = package_url.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? package_url : package_url.substr(slash + 1);
  if (!text::ascii_iends_with(name, ".deb") || !plain_file_name(name, ".deb")) return fail("清单文件名非 DEB");
  return std::string(name);
}

Result<fs::path> stage_inbox_package(const fs::path& config_dir, const UpdateRecord& update, std::string_view package) {
  if (update.signature.empty()) return fail("清单缺签名");
  auto name = inbox_package_name(update.package_url);
  if (!name) return std::unexpected(name.error());
  const fs::path inbox = config_dir / kUpdateInboxFolder;
  std::error_code error;
  fs::create_directories(inbox, error);
  // A link in place of the folder would send the files elsewhere.
  const fs::file_status status = error ? fs::file_status{} : fs::symlink_status(inbox, error);
  if (!error && !fs::is_directory(status)) return fail("inbox 创建失败: not a folder");
  if (!error) fs::permissions(inbox, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) return failf("inbox 创建失败: {}", error.message());
  fs::path path = inbox / *name;
  if (auto written = write_file_atomic(path, package); !written) return failf("包落盘失败: {}", written.error().text);
  if (auto written = write_file_atomic(update::signature_path_for(path), update.signature); !written) {
    return failf("签名落盘失败: {}", written.error().text);
  }
  return path;
}

boost::asio::awaitable<Result<std::string>> register_local_upgrade_intent(const UpdaterShared& shared,
                                                                          std::string_view version) {
  const std::string key = fmt::format("local-{}-{}", version, unix_millis(shared.clock()));
  std::vector<station::UpgradeTarget> targets;
  if (shared.hub()) {
    std::set<std::string> bases;
    for (auto& target : co_await station::collect_upgrade_targets(shared.hub())) {
      const auto base = env::normalize_api_base(target.api_base);
      if (base && bases.insert(*base).second) targets.push_back(std::move(target));
    }
  }
  if (targets.empty()) co_return fail(std::string(kNoIntentTarget));

  const std::string body =
      json{{"brand", env::build_brand_id()}, {"idempotency_key", key}, {"target_version", version}}.dump();
  std::string last_error;
  for (const station::UpgradeTarget& target : targets) {
    auto client = station::build_upgrade_http_client();
    if (!client) co_return std::unexpected(client.error());
    auto headers = station::build_hub_auth_headers(target.anon_key, target.hub_row_id, target.device_token_hash);
    if (!headers) co_return std::unexpected(headers.error());
    auto reply = co_await net::http_send(
        client->request("POST", station::upgrade_call_url(target, "upgrade-commands"), std::move(*headers), body));
    if (!reply) {
      if (reply.error().head_arrived) co_return failf("local-intent 响应读取失败: {}", reply.error().text);
      co_return failf("local-intent 请求失败: {}", reply.error().text);
    }
    // The shown body never carries the call's credentials.
    const std::string shown = station::reply_body_shown(reply->body, target.anon_key, target.device_token_hash);
    if (reply->status < 200 || reply->status > 299) {
      last_error = fmt::format("local-intent 被拒 {}: {}", net::status_display(reply->status), shown);
      continue;
    }
    auto answer = codec::parse_json(reply->body);
    if (!answer) co_return failf("local-intent JSON 解析失败: {}", answer.error().text);
    if (auto id = station::read_command_id(*answer)) co_return std::move(*id);
    last_error = fmt::format("local-intent 响应缺 command_id: {}", shown);
  }
  co_return fail(std::move(last_error));
}

PluginInstaller::PluginInstaller(std::vector<std::string> command, std::chrono::milliseconds limit)
    : command_(std::move(command)), limit_(limit) {}

Status PluginInstaller::install(const UpdateRecord& update, const std::string& package) {
  if (command_.empty()) return fail("pkexec dpkg: no installer command");
  auto folder = platform::make_private_temp_subdir();
  if (!folder) return failf("写入安装包失败: {}", folder.error().text);
  auto name = inbox_package_name(update.package_url);
  const fs::path path = *folder / (name ? *name : std::string("update.deb"));
  Status outcome = write_file_atomic(path, package);
  if (!outcome) outcome = failf("写入安装包失败: {}", outcome.error().text);
  if (outcome) {
    platform::Command run;
    run.program = command_.front();
    run.args.assign(command_.begin() + 1, command_.end());
    run.args.push_back(path.string());
    auto ran = platform::run(run, limit_);
    if (!ran) {
      outcome = std::unexpected(ran.error());
    } else if (ran->timed_out) {
      outcome =
          failf("pkexec dpkg timed out after {} s", std::chrono::duration_cast<std::chrono::seconds>(limit_).count());
    } else if (!ran->status.success()) {
      outcome = failf("pkexec dpkg exit code {}", ran->status.code ? std::to_string(*ran->status.code) : "none");
    }
  }
  std::error_code ignored;
  fs::remove_all(*folder, ignored);
  return outcome;
}

boost::asio::awaitable<InstallOutcome> install_update(std::optional<CloudCommand> command,
                                                      std::shared_ptr<UpdaterShared> shared, std::uint64_t generation,
                                                      InstallFlags flags) {
  // 1. Generation.
  if (shared->install_generation() != generation) {
    shared->clear_pending_install();
    co_return InstallOutcome::kSuperseded;
  }
  // 2. Print activity.
  if (!flags.override_print_activity) {
    const bool busy = co_await runtime::run_blocking([&] { return print_busy_check(*shared); });
    if (busy) {
      kLog.info("安装前发现打印活动，本次自动安装取消");
      if (shared->app()) emit_update_deferred(*shared->app());
      if (flags.unattended) {
        shared->postpone_print_busy();
      } else {
        const auto progress = shared->current_update_progress();
        shared->clear_pending_install();
        if (progress) defer_install_for_printing(*shared, progress->version);
      }
      co_return InstallOutcome::kDeferred;
    }
  }
  // 3. Take the pending install.
  auto taken = shared->take_pending_install();
  if (!taken) co_return InstallOutcome::kSuperseded;
  const PendingInstall pending = std::move(*taken);
  const std::string& version = pending.update.version;
  // 4. Installing.
  UpdateProgress installing;
  installing.version = version;
  installing.phase = std::string(kPhaseInstalling);
  shared->set_update_progress(installing);
  // 5. Rollback package and the pending record.
  co_await fetch_update_manifest(*shared);
  co_await runtime::run_blocking(
      [&] { record_pending_install(version, flags.automatic, command, pending.update.notes); });
  if (const Status rollback = co_await download_rollback_msi(); !rollback) {
    kLog.warn("预下载回滚 DEB 失败（回滚时将再试）: {}", rollback.error().text);
  }
  // 6-8. The installer and its context.
  kLog.info("开始安装更新 v{}", version);
  std::shared_ptr<UpdateInstaller> installer = shared->installer();
  if (installer && installer->needs_context()) {
    const Status prepared = co_await prepare_service_context(command, *shared, pending, *installer);
    if (!prepared) {
      kLog.warn("updater 服务上下文准备失败，回落插件安装路径: {}", prepared.error().text);
      installer = std::make_shared<PluginInstaller>(shared->plugin_installer_command());
    }
  }
  // 9-11.
  const Status installed = co_await hand_over(*shared, std::move(installer), pending);
  if (!installed) co_return co_await report_failure(*shared, version, installed.error().text);
  kLog.info("更新 v{} 安装完成，重启应用", version);
  if (shared->app()) shared->app()->restart();
  co_return InstallOutcome::kRestarting;
}

}  // namespace corvane::app
