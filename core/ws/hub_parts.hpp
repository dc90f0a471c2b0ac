#pragma once
// Builds the process's HubState with the parts of the local API area.
#include <memory>

#include "core/config/hub_config.hpp"
#include "core/hub/hub_state.hpp"

namespace corvane::ws {

// Resolves the configuration folder, loads bindings.toml from it (a failure is logged and gives an
// empty roster) and creates every other part empty, as well as the plain shared records of later
// areas (upgrade commands, sync signals, live requests, frame pipe). Never fails.
std::shared_ptr<hub::HubState> create_hub_state(config::HubConfig config, hub::HubStateOptions options = {});

}  // namespace corvane::ws
