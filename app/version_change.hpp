#pragma once
// The task of the first normal start after an install or an update: it wakes the bindings sync
// pass (the roster is synchronised at once), runs the self-check and stores its report, then records
// this build's version as `last_run_version` so that it does not run again for this version. It
// reports only through the log.
//
// Threads: the start order runs it on its own thread with a one-thread task runtime. It holds at
// most one lock at a time and none while the checks run: the configuration's read lock while it
// copies the configuration, its write lock while it sets the version and saves config.toml.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/hub/hub_state.hpp"
#include "core/selfcheck/selfcheck.hpp"

namespace corvane::app {

// With the program's self-check table (hub_selfcheck_table).
boost::asio::awaitable<void> version_change_task(std::shared_ptr<hub::HubState> hub);
boost::asio::awaitable<void> version_change_task(std::shared_ptr<hub::HubState> hub, selfcheck::SelfCheckTable table);

}  // namespace corvane::app
