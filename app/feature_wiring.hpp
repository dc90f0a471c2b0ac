#pragma once
// Every window command body and every local API action the program serves, bound in one place at
// start-up, before the first page call or API connection.
#include "app/command_router.hpp"
#include "app/startup.hpp"
#include "core/hub/hub_state.hpp"
#include "core/ws/ws_hooks.hpp"

namespace corvane::app {

// The hub state's parts of areas above the local API, set right after the state is built, before
// any task that reads them starts. The cloud part submits diagnostics through the same function as
// the local API connections (`hooks.submit_diagnostic`). Call it on a plain thread (it reads the
// configuration with a blocking lock).
void set_hub_parts(hub::HubState& hub, const ws::WsHooks& hooks);

// The local API's action handlers, registered before the server accepts its first connection.
void register_api_actions(hub::HubState& hub);

// The start's hooks of later subsystems: the cloud root task on the cloud sync thread.
StartupHooks startup_hooks();

// The window command bodies of this router.
void wire_features(CommandRouter& router);

}  // namespace corvane::app
