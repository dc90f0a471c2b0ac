#pragma once
// The update card's window commands: a check of the update channel now, the rollback to the
// previous release, and the clearing of the notice that an automatic update took place.
//
// Threads: the check and the rollback are tasks of the window runtime (file work and the package
// start go to the blocking pool; several calls may overlap, each runs its steps in order); the
// notice is cleared inline on the command thread under update_state_lock().
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/command_router.hpp"
#include "app/updater/rollback.hpp"
#include "app/updater/update_records.hpp"
#include "app/updater/updater_shared.hpp"
#include "core/base/result.hpp"

namespace corvane::app {

inline constexpr std::string_view kRollbackPrintBusyText = "刚有打印任务，怕打断出纸，请等 2 分钟后再回滚。";
inline constexpr std::string_view kRollbackNotPossibleText = "现在还不能回滚。";
inline constexpr std::string_view kRollbackStartedText = "回滚已启动，退出当前进程完成回滚";

// How a rollback from the window is carried out; tests replace the runner (installer, key,
// starter) and the rollback facts.
struct RollbackCommandOptions {
  RollbackRunner runner;
  // None: the state file's (cmd_get_rollback_info).
  std::function<RollbackInfo()> rollback_info;
  RollbackDownloadLimits download;
};

// The channel's answer: `available`, `currentVersion` (this build's), `version`, `notes`,
// `publishedAt` (nulls without a newer version), or the check's error text.
boost::asio::awaitable<Result<Json>> cmd_check_update(std::shared_ptr<UpdaterShared> shared);

// Refused while the station prints or while no rollback is possible; uses the stored package when
// it is the rollback version's, else reads the rollback manifest and downloads the package; then
// starts the verified rollback and ends the program with code 0 through the application handle.
// Every error text of the updater is passed on unchanged.
boost::asio::awaitable<Result<Json>> cmd_do_rollback(std::shared_ptr<UpdaterShared> shared,
                                                     RollbackCommandOptions options = {});

// Empties the three auto-update notice fields of the state file; writes only when one was set.
void cmd_clear_auto_update_notice();

// Binds the three commands.
void bind_update_commands(CommandRouter& router, RollbackCommandOptions rollback = {});

}  // namespace corvane::app
