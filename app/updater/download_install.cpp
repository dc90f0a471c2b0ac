#include "app/updater/download_install.hpp"

#include <exception>
#include <utility>

#include "app/updater/install_flow.hpp"
#include "app/updater/print_busy.hpp"
#include "app/updater/update_check.hpp"
#include "core/base/exception_text.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/timers.hpp"

namespace corvane::app {

namespace {

const logging::Logger kLog{"quillory_corvane::updater::auto"};

UpdateProgress downloading(const std::string& version) {
  UpdateProgress progress;
  progress.version = version;
  progress.phase = std::string(kPhaseDownloading);
  return progress;
}

boost::asio::awaitable<bool> printing(const UpdaterShared& shared) {
  co_return co_await runtime::run_blocking([&shared] { return print_busy_check(shared); });
}

// The automatic update's steps; the caller catches what escapes.
boost::asio::awaitable<void> run_auto_update(const UpdateRecord& update, UpdaterShared& shared,
                                             std::shared_ptr<UpdaterShared> owner, std::uint64_t generation,
                                             bool confirm, const AutoUpdateOptions& options) {
  const std::string& version = update.version;
  auto current = [&] { return shared.install_generation() == generation; };
  if (confirm) {
    const auto progress = shared.current_update_progress();
    if (progress && progress->version == version && progress->postpone_reason == kPostponeAwaitingConfirm) co_return;
  }
  auto facility = make_update_facility(shared);
  Result<std::string> package = facility ? co_await download_update_package(shared, *facility, update)
                                         : Result<std::string>(std::unexpected(facility.error()));
  if (!package) {
    kLog.error("自动更新下载失败: {}", package.error().text);
    shared.clear_pending_install();
    co_return;
  }
  if (!current()) {
    shared.clear_pending_install();
    co_return;
  }
  shared.store_pending_install(PendingInstall{downloading(version), update, std::move(*package)});
  if (confirm) {
    shared.postpone_awaiting_confirm();
    kLog.info("新版本 v{} 已下载，停在等确认态（安装前确认已开）", version);
    co_return;
  }
  shared.mark_progress_installing();
  auto wait = [&options](std::chrono::nanoseconds tick) -> boost::asio::awaitable<void> {
    if (options.wait) return options.wait(tick);
    return runtime::pause_for(tick);
  };
  for (int attempt = 1; attempt <= options.attempts; ++attempt) {
    if (!current()) {
      shared.clear_pending_install();
      co_return;
    }
    const InstallOutcome outcome =
        co_await install_update(std::nullopt, owner, generation, InstallFlags{.unattended = true, .automatic = true});
    if (outcome != InstallOutcome::kDeferred) co_return;
    kLog.info("全自动更新 v{}：打印忙，第 {} 次推迟 5 分钟后重试", version, attempt);
    for (int tick = 0; tick < options.ticks_per_wait; ++tick) {
      co_await wait(options.tick);
      if (!current()) {
        shared.clear_pending_install();
        co_return;
      }
    }
  }
  kLog.warn("全自动更新 v{}：打印忙重试 {} 次仍未空闲，本轮放弃（下次定时检查再试）", version, options.attempts);
  shared.clear_pending_install();
}

}  // namespace

boost::asio::awaitable<Result<std::string>> download_update_package(UpdaterShared& shared,
                                                                    const UpdateFacility& facility,
                                                                    const UpdateRecord& update) {
  shared.set_update_progress(downloading(update.version));
  co_return co_await facility.download(update,
                                       [&shared, &update](std::uint64_t chunk, std::optional<std::uint64_t> total) {
                                         shared.report_download_progress(update.version, chunk, total);
                                       });
}

boost::asio::awaitable<Result<std::optional<std::string>>> cmd_download_and_install_update(
    std::shared_ptr<UpdaterShared> shared) {
  using Answer = Result<std::optional<std::string>>;
  const std::uint64_t generation = shared->next_install_generation();
  auto facility = make_update_facility(*shared);
  if (!facility) co_return fail("更新服务没准备好：" + facility.error().text);
  // The check records its result, the available update, the tooltip and the rollback information.
  auto found = co_await check_for_update(*shared);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return fail(std::string(kAlreadyLatest));
  const UpdateRecord update = std::move(**found);

  if (co_await printing(*shared)) {
    defer_install_for_printing(*shared, update.version);
    co_return Answer(std::string(kResultDeferred));
  }
  auto package = co_await download_update_package(*shared, *facility, update);
  if (!package) co_return fail("下载更新失败，请检查网络后重试。（" + package.error().text + "）");
  if (shared->install_generation() != generation) {
    shared->clear_pending_install();
    co_return Answer(std::string(kResultSuperseded));
  }
  if (co_await printing(*shared)) {
    defer_install_for_printing(*shared, update.version);
    co_return Answer(std::string(kResultDeferred));
  }
  UpdateProgress installing;
  installing.version = update.version;
  installing.phase = std::string(kPhaseInstalling);
  shared->store_pending_install(PendingInstall{std::move(installing), update, std::move(*package)});

  switch (co_await install_update(std::nullopt, shared, generation, InstallFlags{})) {
    case InstallOutcome::kDeferred: co_return Answer(std::string(kResultDeferred));
    case InstallOutcome::kSuperseded: co_return Answer(std::string(kResultSuperseded));
    case InstallOutcome::kFailed: co_return fail(std::string(kInstallNotCompleted));
    case InstallOutcome::kRestarting: break;
  }
  co_return Answer(std::nullopt);
}

boost::asio::awaitable<void> auto_update_task(UpdateRecord update, std::shared_ptr<UpdaterShared> shared,
                                              std::uint64_t generation, bool confirm, AutoUpdateOptions options) {
  std::exception_ptr error;
  try {
    co_await run_auto_update(update, *shared, shared, generation, confirm, options);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return;
  if (runtime::task_outcome(error).end == runtime::TaskEnd::kCancelled) std::rethrow_exception(error);
  kLog.error("panic: {}（位置 auto_update_task）", exception_text(error));
}

AutomaticUpdateStarter automatic_update_starter(boost::asio::any_io_executor executor, AutoUpdateOptions options) {
  return [executor = std::move(executor), options = std::move(options)](
             UpdateRecord update, std::shared_ptr<UpdaterShared> shared, std::uint64_t generation, bool confirm) {
    (void)runtime::TaskHandle::spawn(
        executor, auto_update_task(std::move(update), std::move(shared), generation, confirm, options));
  };
}

}  // namespace corvane::app
