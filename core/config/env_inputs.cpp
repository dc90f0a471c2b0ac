#include "core/config/env_inputs.hpp"

#include <utility>

#include "core/config/lumetra_section.hpp"

namespace corvane::config {

env::EnvInputs env_inputs_from_config(const HubConfig& config, std::optional<env::CloudCoordinates> cloud) {
  env::EnvInputs inputs;
  inputs.recordings_folder = lumetra_data_dir(config.lumetra);
  inputs.python_setting = config.dimensioning.python;
  inputs.cloud = std::move(cloud);
  return inputs;
}

}  // namespace corvane::config
