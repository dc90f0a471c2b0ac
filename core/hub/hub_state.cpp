#include "core/hub/hub_state.hpp"

#include <cstdlib>

namespace corvane::hub {

HubState::HubState(config::HubConfig config_in, HubStateOptions options, HubParts parts)
    : clock_(options.clock ? std::move(options.clock) : system_clock_ptr()),
      sealer_(std::move(options.sealer)),
      config(std::move(config_in)),
      parts_(std::move(parts)) {
  // A missing part is a wiring fault that would fail later far from its cause.
  if (!parts_.roster || !parts_.pairing || !parts_.devices || !parts_.events || !parts_.server || !parts_.actions) {
    std::abort();
  }
}

HubState::~HubState() = default;

}  // namespace corvane::hub
