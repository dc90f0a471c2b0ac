#pragma once
// The window commands of the program itself rather than of a feature: setup and status, hub
// information, forced takeover, the log commands, the updater and life commands, and the
// dimensioning station's panels and point-cloud preview.
#include "app/command_router.hpp"

namespace corvane::app {

// Binds them to the router's rows (app/feature_wiring.cpp does, with every other body).
void bind_base_commands(CommandRouter& router);

}  // namespace corvane::app
