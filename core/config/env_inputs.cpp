#include "core/config/env_inputs.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "core/base/text.hpp"
#include "core/config/config_store.hpp"

namespace corvane::config {

std::filesystem::path lumetra_data_dir(const LumetraSection& section) {
  const std::string_view configured = text::trim_white(section.segments_dir);
  if (!configured.empty()) return std::filesystem::path(std::string(configured));
  const auto dir = config_dir();
  return dir ? *dir / "lumetra" : std::filesystem::path{};
}

env::EnvInputs env_inputs_from_config(const HubConfig& config, std::optional<env::CloudCoordinates> cloud) {
  env::EnvInputs inputs;
  inputs.recordings_folder = lumetra_data_dir(config.lumetra);
  inputs.python_setting = config.dimensioning.python;
  inputs.cloud = std::move(cloud);
  return inputs;
}

}  // namespace corvane::config
