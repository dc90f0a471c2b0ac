#include "app/feature_wiring.hpp"

#include "core/devices/printer/spooler_transport.hpp"

namespace corvane::app {

void wire_features(CommandRouter& router, ws::HubState& hub) {
  (void)hub;  // the API action registrations take it
  devices::register_spooler_printing();

  // Window commands.
  bind_base_commands(router);
  // The restart leaves without an answer: the page sees the window go.
  (void)router.bind_inline("cmd_restart_app", [](const CommandContext& ctx) -> Result<Json> {
    ctx.skip_answer();
    ctx.state.app->restart();
    return Json(nullptr);
  });

  // Local API actions (hub.*): registered on hub.actions() here.
}

}  // namespace corvane::app
