#pragma once
// Every window command body and every local API action the program serves, bound in one place at
// start-up, before the first page call or API connection.
#include "app/command_router.hpp"
#include "core/ws/hub_state.hpp"

namespace corvane::app {

// Process-wide registrations (printing transports) and the bindings of this router and hub state.
void wire_features(CommandRouter& router, ws::HubState& hub);

}  // namespace corvane::app
