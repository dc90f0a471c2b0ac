#include "app/commands/update_commands.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/updater/print_busy.hpp"
#include "app/updater/update_check.hpp"
#include "app/updater/update_state.hpp"
#include "core/base/json_reader.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::app {
namespace {

const logging::Logger kLog{"quillory_corvane::commands::update"};

}  // namespace

boost::asio::awaitable<Result<Json>> cmd_check_update(std::shared_ptr<UpdaterShared> shared) {
  auto found = co_await check_for_update(*shared);
  if (!found) co_return std::unexpected(std::move(found.error()));
  UpdateCheckResult result;
  result.current_version = CORVANE_VERSION;
  if (const auto& update = *found) {
    result.available = true;
    result.version = update->version;
    result.notes = update->notes;
    result.published_at = update->published_at;
  }
  co_return codec::parse_ordered_json(update_check_result_json(result));
}

boost::asio::awaitable<Result<Json>> cmd_do_rollback(std::shared_ptr<UpdaterShared> shared,
                                                     RollbackCommandOptions options) {
  if (co_await runtime::run_blocking([&shared] { return print_busy_check(*shared); })) {
    co_return fail(std::string(kRollbackPrintBusyText));
  }
  const RollbackInfo info = co_await runtime::run_blocking(
      [&options] { return options.rollback_info ? options.rollback_info() : cmd_get_rollback_info(); });
  if (!info.available) co_return fail(info.reason.value_or(std::string(kRollbackNotPossibleText)));

  const bool ready = co_await runtime::run_blocking([] { return rollback_msi_ready(load_update_state()); });
  if (!ready) {
    // The manifest may name a newer previous release than the one stored; its failure leaves the
    // stored facts, which the download then uses.
    co_await fetch_update_manifest(*shared);
    if (auto downloaded = co_await download_rollback_msi({}, options.download); !downloaded) {
      co_return std::unexpected(std::move(downloaded.error()));
    }
  }

  const Status launched = co_await runtime::run_blocking([&options]() -> Status {
    auto package = rollback_msi_path();
    if (!package) return std::unexpected(package.error());
    UpdateState state = load_update_state();
    return launch_rollback(state, *package, options.runner);
  });
  if (!launched) co_return std::unexpected(launched.error());

  kLog.info("{}", kRollbackStartedText);
  // The installer replaces the program only once this process has ended.
  if (shared->app()) shared->app()->exit(0);
  co_return Json(nullptr);
}

void cmd_clear_auto_update_notice() {
  std::lock_guard guard(update_state_lock());
  UpdateState state = load_update_state();
  if (!state.auto_updated_origin && !state.auto_updated_to && !state.auto_updated_notes) return;
  state.auto_updated_origin.reset();
  state.auto_updated_to.reset();
  state.auto_updated_notes.reset();
  save_update_state(state);
}

void bind_update_commands(CommandRouter& router, RollbackCommandOptions rollback) {
  // Only a misspelt row name fails, which the table test catches.
  (void)router.bind_task("cmd_check_update", [](const CommandContext& ctx) -> boost::asio::awaitable<Result<Json>> {
    co_return co_await cmd_check_update(ctx.state.updater);
  });
  (void)router.bind_task(
      "cmd_do_rollback",
      [rollback = std::move(rollback)](const CommandContext& ctx) -> boost::asio::awaitable<Result<Json>> {
        co_return co_await cmd_do_rollback(ctx.state.updater, rollback);
      });
  (void)router.bind_inline("cmd_clear_auto_update_notice", [](const CommandContext&) -> Result<Json> {
    cmd_clear_auto_update_notice();
    return Json(nullptr);
  });
}

}  // namespace corvane::app
