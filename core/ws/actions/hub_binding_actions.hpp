#pragma once
// The hub's binding actions of the local API: `hub.cloud_bind` (backend coordinates into the
// `[cloud]` section), `hub.bindings_list`, `hub.binding_rename` and `hub.binding_activate`. A page
// sees and changes only the bindings of its own origin (the connection's Origin header, byte for
// byte). Token digests, slots, device mappings and the device credential never leave the hub; the
// device credential is sent only to an API base that passes the API-base rule.
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/hub/hub_state.hpp"
#include "core/ws/bindings.hpp"
#include "core/ws/dispatcher.hpp"
#include "core/ws/hub_api.hpp"

namespace corvane::ws {

// One row of a bindings listing: binding_key, hub_row_id (or null), origin, brand (as stored),
// org_id, org_name, api_base, kind, state, bound_at and last_seen_at (RFC 3339 UTC with "+00:00";
// last_seen_at null when never seen), cloud_missing_note ("cloud_missing_pending_cleanup" or
// null). Members in ascending name order.
nlohmann::json binding_list_row(const BindingEntry& entry);

// The rows of the entries, in order.
nlohmann::json binding_list_rows(std::span<const BindingEntry* const> entries);

boost::asio::awaitable<WsReply> handle_cloud_bind(ActionCall& call);
boost::asio::awaitable<WsReply> handle_bindings_list(ActionCall& call);
boost::asio::awaitable<WsReply> handle_binding_rename(ActionCall& call, std::shared_ptr<HubApi> api);
boost::asio::awaitable<WsReply> handle_binding_activate(ActionCall& call, std::shared_ptr<HubApi> api);

// Registers `hub.pair_complete`, the four actions above and the two NVR credential actions in the
// state's action registry. Fails when one of them has a handler already.
Status register_hub_actions(hub::HubState& state, std::shared_ptr<HubApi> api);

}  // namespace corvane::ws
