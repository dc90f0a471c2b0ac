#pragma once
// The pairing-code actions of the local API:
//   hub.pair          the older scheme: the right code gives the hub's single legacy token, whose
//                     digest replaces `[hub]` `token_hash` in config.toml (refused to browser pages
//                     once the configuration's format_version is not 0);
//   hub.pair_begin    the right code gives a presence credential bound to the page's origin;
//   hub.pair_browser  a further browser slot token for a site already bound here, authorised by a
//                     presence credential or by the operator in the hub window within 60 s.
// Both code actions share the attempt limiter. Codes, tokens and proofs never reach a log line.
// The slot maximum of a grant is max_browser_slots (pair_complete.hpp), shared with pair completion.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/result.hpp"
#include "core/hub/hub_state.hpp"
#include "core/ws/bindings.hpp"
#include "core/ws/dispatcher.hpp"

namespace corvane::ws {

// Registers hub.pair, hub.pair_begin and hub.pair_browser in the state's action registry.
Status register_pairing_actions(hub::HubState& state);

boost::asio::awaitable<WsReply> handle_hub_pair(ActionCall& call);
boost::asio::awaitable<WsReply> handle_pair_begin(ActionCall& call);
boost::asio::awaitable<WsReply> handle_pair_browser(ActionCall& call);

enum class GrantBindingError : std::uint8_t {
  kNoBinding,  // no usable binding (or none of the given org_id)
  kAmbiguous,  // several organisations and nothing to choose by
};

// The binding a browser grant goes to. Usable entries have the origin (byte for byte), state
// "active", no `credential_missing`, and a non-empty `hub_row_id` and `device_token_hash`. A given
// `org_id` picks its entry; otherwise the hint's entry, else the only one.
std::expected<const BindingEntry*, GrantBindingError> choose_grant_binding(std::span<const BindingEntry> entries,
                                                                           std::string_view origin,
                                                                           std::string_view org_id,
                                                                           const std::optional<std::string>& hint);

}  // namespace corvane::ws
