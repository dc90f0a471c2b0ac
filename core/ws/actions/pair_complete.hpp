#pragma once
// `hub.pair_complete`, the last step of pairing: the page spends its presence proof and hands over
// the cloud coordinates of its new binding; the hub stores the binding with a fresh local token and
// its first browser slot, optionally the backend coordinates, asks the cloud to activate the hub
// row (one retry after 1 s) and answers with the local token. Also how an activation receipt is
// applied to a binding, which `hub.binding_activate` shares.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/hub/hub_state.hpp"
#include "core/ws/dispatcher.hpp"
#include "core/ws/hub_api.hpp"

namespace corvane::ws {

inline constexpr std::size_t kDefaultBrowserSlots = 4;
inline constexpr std::size_t kBrowserSlotCap = 64;
inline constexpr std::chrono::seconds kActivateRetryPause{1};

// The slot maximum per binding: the cloud's `browser_slot_limit` when set and above 0 (at most
// 64), else 4.
std::size_t max_browser_slots(hub::HubState& state);

// The receipt's `data` object when there is one, else the receipt; its `bindingState`, else its
// `binding_state`, when that is a string.
std::optional<std::string> extract_binding_state(const nlohmann::json& receipt);

// Applies an activation receipt to the entry with the key and saves: no state or "active" settles it
// as active (none returned); any other state is recorded as the cloud's and returned. Store
// failures and a vanished entry are not reported.
boost::asio::awaitable<std::optional<std::string>> apply_binding_activate_reply(hub::HubState& state, std::string key,
                                                                                nlohmann::json receipt);

// The handler; `api` makes the activation calls.
boost::asio::awaitable<WsReply> handle_pair_complete(ActionCall& call, std::shared_ptr<HubApi> api);

}  // namespace corvane::ws
