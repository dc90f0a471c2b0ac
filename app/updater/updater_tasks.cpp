#include "app/updater/updater_tasks.hpp"

#include <exception>
#include <variant>

#include "app/updater/update_check.hpp"
#include "core/base/exception_text.hpp"
#include "core/hub/hub_state.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/timers.hpp"

namespace corvane::app {

namespace {

const logging::Logger kLog{"quillory_corvane::updater::tasks"};

// What escaped one round: a cancellation ends the task, anything else is logged and survived.
void survive(const std::exception_ptr& error, std::string_view task) {
  if (runtime::task_outcome(error).end == runtime::TaskEnd::kCancelled) std::rethrow_exception(error);
  kLog.error("panic: {}（位置 {}）", exception_text(error), task);
}

}  // namespace

boost::asio::awaitable<void> periodic_update_check(std::shared_ptr<UpdaterShared> shared,
                                                   PeriodicCheckOptions options) {
  auto wait = [&options](std::chrono::nanoseconds duration) -> boost::asio::awaitable<void> {
    if (options.wait) return options.wait(duration);
    return runtime::pause_for(duration);
  };
  co_await wait(options.first_delay);
  for (;;) {
    std::exception_ptr error;
    try {
      const UpdateSettings settings = co_await shared->settings.copy();
      auto found = co_await check_for_update(*shared);
      if (!found) {
        kLog.warn("定时检查更新失败: {}", found.error().text);
      } else if (!*found) {
        kLog.debug("定时检查更新：已是最新版本");
      } else {
        UpdateRecord& update = **found;
        if (shared->app()) emit_update_available(*shared->app(), update.version, update.notes);
        if (!settings.auto_update) {
          kLog.info("发现新版本 v{}，全自动升级已关闭，等用户手动更新", update.version);
        } else if (options.start_automatic_update) {
          const std::uint64_t generation = shared->next_install_generation();
          options.start_automatic_update(std::move(update), shared, generation, settings.confirm_before_install);
        }
      }
    } catch (...) {
      error = std::current_exception();
    }
    if (error) survive(error, "periodic_update_check");
    co_await wait(options.interval);
  }
}

boost::asio::awaitable<void> remote_upgrade_runner(std::shared_ptr<UpdaterShared> shared,
                                                   RemoteUpgradeExecutor executor) {
  if (!executor) co_return;
  const auto commands = shared->hub() ? shared->hub()->upgrade_commands.get() : nullptr;
  if (!commands) {
    kLog.warn("remote upgrade runner not started: no upgrade command record");
    co_return;
  }
  const auto attachment = commands->attach_runner();
  for (;;) {
    auto command = commands->take_queued_remote_command();
    if (!command) {
      co_await commands->command_queued.notified();
      continue;
    }
    std::exception_ptr error;
    try {
      co_await executor(shared, std::move(*command));
    } catch (...) {
      error = std::current_exception();
    }
    if (error) survive(error, "remote_upgrade_runner");
  }
}

boost::asio::awaitable<void> print_activity_watch(std::shared_ptr<UpdaterShared> shared,
                                                  runtime::BroadcastReceiver<ws::HubEventItem> events) {
  for (;;) {
    auto item = co_await events.recv();
    if (item) {
      if (std::holds_alternative<ws::PrintJobCompleted>(item->event)) shared->note_print_activity();
      continue;
    }
    if (std::holds_alternative<runtime::Closed>(item.error())) co_return;
  }
}

}  // namespace corvane::app
