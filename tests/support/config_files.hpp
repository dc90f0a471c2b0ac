#pragma once
// config.toml in tests that check memory against the file.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/config/hub_config.hpp"
#include "core/ws/bindings.hpp"

namespace corvane::codec {
class Sealer;
}

namespace corvane::testing {

// The record as config.toml would give it back after a save: what memory must equal.
config::HubConfig config_as_saved(const config::HubConfig& config, const codec::Sealer* sealer);

// The record as this hub reads a config.toml that a hub of another account sealed under its own key
// (kept in `other_key_folder`): the sealed values stay unopened.
config::HubConfig config_sealed_elsewhere(const config::HubConfig& config,
                                          const std::filesystem::path& other_key_folder, const codec::Sealer* sealer);

// Runs `body` while a folder stands in place of `file`, which stops a save's rename, also for
// root; the file is kept aside meanwhile and put back afterwards.
void with_save_blocked(const std::filesystem::path& file, const std::function<void()>& body);

// A hub paired with the backend at `url` (cloud section enabled, anon key, organisation, hub row):
// what the cloud loops need to build their context.
config::HubConfig paired_cloud_config(const std::string& url, const std::string& anon_key, const std::string& org_id,
                                      std::optional<std::string> hub_row_id = "row-1");

// An active binding of the roster with a device proof: with the backend coordinates of the cloud
// section, the hub identity the hub-wide cloud loops pick.
ws::BindingEntry active_cloud_binding(const std::string& org_id, const std::string& hub_row_id);

}  // namespace corvane::testing
