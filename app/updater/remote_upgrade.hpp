#pragma once
// Carries out one upgrade or rollback command the cloud issued for this hub: a receipt for each
// stage (through the upgrade receipt task, with the command's hub row), the target checked against
// the channel or the stored rollback, the download, and the install flow again and again while
// printing postpones it. A rollback starts the verified rollback script and ends the program.
//
// Threading: one coroutine at a time, on the window's task runtime (the remote upgrade runner).
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/updater/rollback.hpp"
#include "app/updater/updater_shared.hpp"
#include "app/updater/updater_tasks.hpp"
#include "core/hub/upgrade_commands.hpp"

namespace corvane::app {

struct RemoteUpgradeOptions {
  // Install attempts while printing postpones the install; one wait lies between two.
  int attempts = 13;
  int ticks_per_wait = 60;
  std::chrono::nanoseconds tick = std::chrono::seconds{5};
  // How a tick is waited; none: a timer on the task's executor.
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> wait;
  RollbackRunner rollback;
};

boost::asio::awaitable<void> execute_remote_upgrade(std::shared_ptr<UpdaterShared> shared,
                                                    cloud::RemoteUpgradeHandoff command,
                                                    RemoteUpgradeOptions options = {});

// The runner's executor with these options.
RemoteUpgradeExecutor remote_upgrade_executor(RemoteUpgradeOptions options = {});

}  // namespace corvane::app
