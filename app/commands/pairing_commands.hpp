#pragma once
// The window's pairing-code and browser-grant commands: show and replace the pairing code (and the
// standalone mode's stamp of it), show the browser grant waiting for the operator and pass the
// operator's answer on, and bring the main window to the front.
//
// The pairing-code commands run on the command thread and take the configuration lock blocking;
// a regeneration holds it through both saves and the stamp write, so nobody sees a half-restored
// code. A code the operator replaces ends at once (no grace period for the previous code).
#include <optional>
#include <string>
#include <string_view>

#include "app/command_router.hpp"
#include "core/base/result.hpp"
#include "core/hub/hub_state.hpp"
#include "core/ws/local_confirm.hpp"

namespace corvane::app {

inline constexpr std::string_view kStandaloneOff = "独立模式未启用";

// The current code; an empty one is replaced by a new code first (saved; a failed save is ignored).
std::string cmd_get_pairing_code(hub::HubState& hub);

// A new code that ends the old one at once; restamps the standalone file when that mode is on.
Result<std::string> cmd_regenerate_pairing_code(hub::HubState& hub);

// The code when the standalone mode is on and there is one; refreshes the stamp when it is missing,
// of another code or 600 s old (a failed refresh is ignored).
std::optional<std::string> cmd_get_standalone_pairing_code(hub::HubState& hub);

// As cmd_regenerate_pairing_code, refused with kStandaloneOff when the standalone mode is off.
Result<std::string> cmd_regenerate_standalone_pairing_code(hub::HubState& hub);

// The grant waiting for the operator, while it is younger than 60 s.
std::optional<ws::PendingGrantView> cmd_get_pending_browser_grant(hub::HubState& hub);
Status cmd_resolve_browser_grant(hub::HubState& hub, std::string_view origin, bool allow);

// Un-minimises, shows and focuses the "main" window when there is one; every failure is ignored.
void cmd_show_main_window(AppHandle& app);

struct PairingCommandDeps {};

// Binds the seven commands above.
void bind_pairing_commands(CommandRouter& router, PairingCommandDeps deps = {});

}  // namespace corvane::app
