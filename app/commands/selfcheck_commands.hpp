#pragma once
// The window's self-check commands: a run now, which stores its report in selfcheck-state.json and
// returns it, and the stored report.
//
// Threads: the run is a task of the window runtime (its checks run there and on the blocking pool)
// and holds the configuration's read lock only while it copies the configuration; the read runs
// inline on the command thread and takes no lock.
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/command_router.hpp"
#include "core/base/result.hpp"
#include "core/hub/hub_state.hpp"
#include "core/records/selfcheck_report.hpp"
#include "core/selfcheck/selfcheck.hpp"

namespace corvane::app {

// The program's self-check table for this hub state: `cloud_relay` probes the state's default hub
// API base when none is configured.
selfcheck::SelfCheckTable hub_selfcheck_table(const hub::HubState& hub);

// Which table a run of this hub state uses (tests hand in a fake one).
using SelfCheckTableFor = std::function<selfcheck::SelfCheckTable(const hub::HubState&)>;

// The report as the window receives it; "自检结果序列化失败: {}" when it cannot be written as JSON.
Result<Json> selfcheck_report_for_window(const records::SelfCheckReport& report);

// Runs every check on a copy of the configuration, stores the report (a failed store is only
// logged) and returns it.
boost::asio::awaitable<Result<Json>> cmd_run_selfcheck(std::shared_ptr<hub::HubState> hub,
                                                       selfcheck::SelfCheckTable table);

// The stored report, or null when there is none or it cannot be read; never fails.
Json cmd_get_selfcheck_state();

// Binds the two commands.
void bind_selfcheck_commands(CommandRouter& router, const SelfCheckTableFor& table_for = hub_selfcheck_table);

}  // namespace corvane::app
