#include "app/feature_wiring.hpp"

#include "core/devices/printer/spooler_transport.hpp"
#include "core/logging/logging.hpp"
#include "core/station/hub_api_client.hpp"
#include "core/ws/actions/hub_binding_actions.hpp"

namespace corvane::app {

namespace {

// A family that cannot register is a programming error; the rest of the API still serves.
void check_registered(const Status& status, std::string_view family) {
  if (!status) logging::Logger("quillory_corvane").error("本地 API 动作注册失败（{}）: {}", family, status.error().text);
}

}  // namespace

void register_api_actions(ws::HubState& hub) {
  check_registered(ws::register_hub_actions(hub, station::make_hub_api_client()), "hub");
}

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
}

}  // namespace corvane::app
