#include "app/updater/remote_upgrade.hpp"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/updater/download_install.hpp"
#include "app/updater/install_flow.hpp"
#include "app/updater/update_check.hpp"
#include "app/updater/update_state.hpp"
#include "core/hub/hub_state.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/timers.hpp"
#include "core/station/upgrade.hpp"

namespace corvane::app {
namespace {

using nlohmann::json;

const logging::Logger kLog{"quillory_corvane::updater::remote"};

// One command's receipts and its end.
class Execution {
 public:
  Execution(std::shared_ptr<UpdaterShared> shared, cloud::RemoteUpgradeHandoff command)
      : shared_(std::move(shared)), command_(std::move(command)) {}

  boost::asio::awaitable<void> receipt(const char* stage, json detail) {
    if (!shared_->hub()) co_return;
    std::optional<std::string> row;
    if (!command_.hub_row_id.empty()) row = command_.hub_row_id;
    co_await station::upgrade_receipt_task(shared_->hub(), std::move(row), command_.id, stage, std::move(detail));
  }
  boost::asio::awaitable<void> fail(json detail) {
    co_await receipt("failed", std::move(detail));
    release();
  }
  // Every end lets the cloud's next command in.
  void release() {
    const auto commands = shared_->hub() ? shared_->hub()->upgrade_commands.get() : nullptr;
    if (commands) commands->clear_remote_upgrade_if(command_.id);
  }

  const std::shared_ptr<UpdaterShared>& shared() const { return shared_; }
  const cloud::RemoteUpgradeHandoff& command() const { return command_; }

 private:
  std::shared_ptr<UpdaterShared> shared_;
  cloud::RemoteUpgradeHandoff command_;
};

boost::asio::awaitable<void> rollback_path(Execution& run, const RemoteUpgradeOptions& options) {
  const auto& command = run.command();
  const std::string& target = command.target_version;
  co_await run.receipt("installing", json{{"kind", command.kind}, {"target_version", target}});
  const RollbackInfo offer = co_await runtime::run_blocking([] { return cmd_get_rollback_info(); });
  if (!offer.available || offer.version != target) {
    co_await run.fail(json{{"reason_code", "rollback_target_mismatch"}});
    co_return;
  }
  co_await runtime::run_blocking([&] { set_pending_remote_command(command.id, command.origin); });
  const bool ready = co_await runtime::run_blocking([] { return rollback_msi_ready(load_update_state()); });
  if (!ready) {
    co_await fetch_update_manifest(*run.shared());
    (void)co_await download_rollback_msi();
  }
  const Status launched = co_await runtime::run_blocking([&]() -> Status {
    auto package = rollback_msi_path();
    if (!package) return std::unexpected(package.error());
    UpdateState state = load_update_state();
    return launch_rollback(state, *package, options.rollback);
  });
  if (!launched) {
    co_await run.fail(json{{"reason_code", "rollback_failed"}, {"error", launched.error().text}});
    co_return;
  }
  kLog.info("远程回滚已启动，退出当前进程完成回滚");
  if (run.shared()->app()) run.shared()->app()->exit(0);
}

boost::asio::awaitable<void> upgrade_path(Execution& run, const RemoteUpgradeOptions& options) {
  UpdaterShared& shared = *run.shared();
  const auto& command = run.command();
  const std::string& target = command.target_version;
  co_await run.receipt("downloading", json{{"target_version", target}});
  auto offered = co_await check_for_update(shared);
  if (!offered) {
    co_await run.fail(json{{"reason_code", "check_failed"}, {"error", offered.error().text}});
    co_return;
  }
  if (!*offered || (*offered)->version != target) {
    co_await run.fail(json{{"reason_code", "manifest_moved"}, {"target_version", target}});
    co_return;
  }
  const UpdateRecord update = std::move(**offered);
  const std::uint64_t generation = shared.next_install_generation();
  auto facility = make_update_facility(shared);
  Result<std::string> package = facility ? co_await download_update_package(shared, *facility, update)
                                         : Result<std::string>(std::unexpected(facility.error()));
  if (!package) {
    kLog.error("远程升级下载失败: {}", package.error().text);
    co_await run.receipt("failed", json{{"reason_code", "download_failed"}, {"fail_detail", package.error().text}});
    shared.clear_pending_install();
    run.release();
    co_return;
  }
  UpdateProgress progress;
  progress.version = target;
  progress.phase = std::string(kPhaseDownloading);
  shared.store_pending_install(PendingInstall{progress, update, std::move(*package)});
  co_await run.receipt("installing", json{{"target_version", target}, {"force", command.force}});

  auto wait = [&options](std::chrono::nanoseconds tick) -> boost::asio::awaitable<void> {
    if (options.wait) return options.wait(tick);
    return runtime::pause_for(tick);
  };
  const int last = options.attempts - 1;
  for (int attempt = 0; attempt <= last; ++attempt) {
    const InstallOutcome outcome = co_await install_update(
        CloudCommand{command.id, command.origin}, run.shared(), generation,
        InstallFlags{.unattended = attempt < last, .automatic = true, .override_print_activity = command.force});
    if (outcome != InstallOutcome::kDeferred) {
      // The install flow receipted a failure itself.
      run.release();
      co_return;
    }
    if (attempt == last) break;
    kLog.info("远程升级 v{}：打印忙，第 {} 次推迟 5 分钟后重试", target, attempt + 1);
    for (int tick = 0; tick < options.ticks_per_wait; ++tick) {
      co_await wait(options.tick);
      if (shared.install_generation() != generation) {
        run.release();
        co_return;
      }
    }
    // The update withdrawn meanwhile.
    if (!shared.current_update_progress()) break;
  }
  co_await run.fail(json{{"reason_code", "print_busy_timeout"}});
}

}  // namespace

boost::asio::awaitable<void> execute_remote_upgrade(std::shared_ptr<UpdaterShared> shared,
                                                    cloud::RemoteUpgradeHandoff command, RemoteUpgradeOptions options) {
  Execution run(std::move(shared), std::move(command));
  if (run.command().kind == "rollback") {
    co_await rollback_path(run, options);
  } else {
    co_await upgrade_path(run, options);
  }
}

RemoteUpgradeExecutor remote_upgrade_executor(RemoteUpgradeOptions options) {
  return [options = std::move(options)](std::shared_ptr<UpdaterShared> shared,
                                        cloud::RemoteUpgradeHandoff command) -> boost::asio::awaitable<void> {
    return execute_remote_upgrade(std::move(shared), std::move(command), options);
  };
}

}  // namespace corvane::app
