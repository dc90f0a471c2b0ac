#include "core/config/env_inputs.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "core/config/config_store.hpp"

namespace corvane::config {
namespace {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::filesystem::path recordings_folder_of(const HubConfig& config) {
  const std::string_view configured = trimmed(config.lumetra.segments_dir);
  if (!configured.empty()) return std::filesystem::path(std::string(configured));
  // Without a configuration folder the collection measures the root volume instead.
  const auto dir = config_dir();
  return dir ? *dir / "lumetra" : std::filesystem::path{};
}

env::EnvInputs env_inputs_from_config(const HubConfig& config, std::optional<env::CloudCoordinates> cloud) {
  env::EnvInputs inputs;
  inputs.recordings_folder = recordings_folder_of(config);
  inputs.python_setting = config.dimensioning.python;
  inputs.cloud = std::move(cloud);
  return inputs;
}

}  // namespace corvane::config
