#pragma once
// The station settings panel's two destructive commands: unbinding the dimensioning station from
// its organisation, and the factory reset that also resets the `dimensioning` section and deletes
// the station files. Both first tell the cloud (best effort) and change the station's binding.
//
// Threading: coroutines on the window task runtime. Locks are taken one after another: the
// configuration read lock with the roster's read lock inside it (the label), short copies, none
// during the cloud call, the roster's write lock for the binding change, and last the
// configuration's write lock across the file deletions and the save of config.toml.
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/command_router.hpp"
#include "core/base/result.hpp"
#include "core/hub/hub_state.hpp"

namespace corvane::app {

struct CloudUnbind {
  bool accepted = false;        // the cloud took the unbind notice
  bool roster_unsaved = false;  // the binding change is in memory only: bindings.toml failed to save
};

// Sends "unbind" for the station's row when there is a row, a device proof and an API base the
// hub may send the proof to, then removes the station binding (accepted, or no row) or leaves it
// "revoking" with its row pending. A failed roster save is logged, not returned as an error.
boost::asio::awaitable<CloudUnbind> station_cloud_unbind(hub::HubState& hub);

// {cloud_revoked, pending_cloud_revoke, unbound}. Errors: "解绑本地清场保存失败：…",
// "保存名册失败（本机解绑未落盘）：…".
boost::asio::awaitable<Result<nlohmann::json>> cmd_station_unbind(std::shared_ptr<hub::HubState> hub);

// {cloud_revoked, pending_cloud_revoke, removed_files, reset}, after the confirmation in `params`
// (`confirm_label`, or `confirm_checked` without a label). Errors: "factory_reset_label_mismatch",
// "factory_reset_not_confirmed" (nothing done), the deletion's text, "恢复出厂保存失败：…",
// "保存名册失败（本机解绑未落盘）：…".
boost::asio::awaitable<Result<nlohmann::json>> cmd_station_factory_reset(std::shared_ptr<hub::HubState> hub,
                                                                         nlohmann::json params);

// Binds cmd_station_unbind and cmd_station_factory_reset.
void bind_station_unbind_commands(CommandRouter& router);

}  // namespace corvane::app
