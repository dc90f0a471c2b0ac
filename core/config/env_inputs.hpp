#pragma once
// What an environment snapshot collection is told, taken from the hub configuration: the
// recordings folder whose volume it measures, the measuring helper's interpreter setting, and the
// backend whose clock it compares with. Pure: reads the record and the environment, never the disk.
#include <filesystem>
#include <optional>

#include "core/config/hub_config.hpp"
#include "core/env/env_snapshot.hpp"

namespace corvane::config {

// lumetra_data_dir of the `lumetra` section, `dimensioning.python` as written, and the backend
// coordinates given.
env::EnvInputs env_inputs_from_config(const HubConfig& config, std::optional<env::CloudCoordinates> cloud);

}  // namespace corvane::config
