#pragma once
// Every window command body and every local API action the program serves, bound in one place at
// start-up, before the first page call or API connection.
#include "app/command_router.hpp"
#include "core/hub/hub_state.hpp"

namespace corvane::app {

// The local API's action handlers, registered before the server accepts its first connection.
void register_api_actions(hub::HubState& hub);

// The window command bodies of this router.
void wire_features(CommandRouter& router);

}  // namespace corvane::app
