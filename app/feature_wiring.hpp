#pragma once
// Every window command body and every local API action the program serves, bound in one place at
// start-up, before the first page call or API connection.
#include <memory>

#include "app/command_router.hpp"
#include "app/startup.hpp"
#include "core/hub/hub_state.hpp"
#include "core/ws/ws_hooks.hpp"

namespace corvane::dimensioning {
class MethodTable;
}

namespace corvane::app {

// The hub state's parts of areas above the local API, set right after the state is built, before
// any task that reads them starts: among them the Lumetra recorder's main runtime (a Lumetra wake
// record already in the state is kept). The cloud part submits diagnostics through the same
// function as the local API connections (`hooks.submit_diagnostic`; when empty, the diagnostic
// journal's submit_diag_event). Returns `hooks` completed with
// what the parts serve to every connection (the playback stop: the main runtime's
// cancel_play_session); start the local API with those. Call it on a plain thread (it reads the
// configuration with a blocking lock).
ws::WsHooks set_hub_parts(hub::HubState& hub, ws::WsHooks hooks);

// The dimensioning station's nine methods, each with its handler: the table set_hub_parts puts in
// the hub state.
std::shared_ptr<dimensioning::MethodTable> dimensioning_methods();

// The local API's action handlers, registered before the server accepts its first connection.
void register_api_actions(hub::HubState& hub);

// The start's hooks of later subsystems: the hub parts and the API actions above, the cloud root task
// on the cloud sync thread and the version-change task.
StartupHooks startup_hooks();

// The window command bodies of this router. The identity view reads the recorder through the
// router's hub state's Lumetra runtime when there is one.
void wire_features(CommandRouter& router);

}  // namespace corvane::app
