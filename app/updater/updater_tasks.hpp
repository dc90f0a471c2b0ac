#pragma once
// Three of the updater's background tasks, started by its start-up job: the scheduled update
// check, the runner of cloud-issued upgrade commands and the print activity watch.
//
// Threading: each is one coroutine on the window's task runtime; they share only UpdaterShared.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/updater/updater_shared.hpp"
#include "core/hub/upgrade_commands.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/ws/event_bus.hpp"

namespace corvane::app {

// Starts the automatic update of a found update as a task of its own and returns at once:
// the update, the updater, the install generation taken for it and `confirmBeforeInstall`.
using AutomaticUpdateStarter = std::function<void(UpdateRecord update, std::shared_ptr<UpdaterShared> shared,
                                                  std::uint64_t generation, bool confirm)>;

struct PeriodicCheckOptions {
  std::chrono::nanoseconds first_delay = std::chrono::seconds{30};
  // From the end of one check to the start of the next; also after a failed check.
  std::chrono::nanoseconds interval = std::chrono::seconds{43200};
  // None: a found update is only announced, nothing is downloaded.
  AutomaticUpdateStarter start_automatic_update;
  // How the task waits; none: a timer on its executor.
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> wait;
};

// Checks the channel after the first delay, then one interval after each check, for the life of
// the process: a found update goes to the window as "update-available" and, with `autoUpdate`
// on, to the automatic update.
boost::asio::awaitable<void> periodic_update_check(std::shared_ptr<UpdaterShared> shared, PeriodicCheckOptions options);

// Carries out one cloud-issued upgrade command to its end.
using RemoteUpgradeExecutor = std::function<boost::asio::awaitable<void>(std::shared_ptr<UpdaterShared> shared,
                                                                         cloud::RemoteUpgradeHandoff command)>;

// Without an executor (or without the upgrade commands' record) it returns at once without
// attaching, so no command is accepted for nobody. Otherwise it stays attached for its life and
// carries out the queued commands one at a time.
boost::asio::awaitable<void> remote_upgrade_runner(std::shared_ptr<UpdaterShared> shared,
                                                   RemoteUpgradeExecutor executor);

// Notes the time of every completed print job on `shared`; ends when the event bus closes.
// `events` is subscribed before the task starts.
boost::asio::awaitable<void> print_activity_watch(std::shared_ptr<UpdaterShared> shared,
                                                  runtime::BroadcastReceiver<ws::HubEventItem> events);

}  // namespace corvane::app
