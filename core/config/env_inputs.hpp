#pragma once
// What an environment snapshot collection is told, taken from the hub configuration: the
// recordings folder whose volume it measures, the measuring helper's interpreter setting, and the
// backend whose clock it compares with. Pure: reads the record and the environment, never the disk.
#include <filesystem>
#include <optional>

#include "core/config/hub_config.hpp"
#include "core/env/env_snapshot.hpp"

namespace corvane::config {

// The recordings' data folder: `segments_dir` trimmed of Unicode white space when that leaves text,
// else the `lumetra` folder of config_dir(). Empty when no configuration folder can be found (the
// recorder then cannot write, and the environment collection measures the root volume).
std::filesystem::path lumetra_data_dir(const LumetraSection& section);

// lumetra_data_dir of the `lumetra` section, `dimensioning.python` as written, and the backend
// coordinates given.
env::EnvInputs env_inputs_from_config(const HubConfig& config, std::optional<env::CloudCoordinates> cloud);

}  // namespace corvane::config
