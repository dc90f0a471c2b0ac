/*
 * Prepares hub records for tests and shows what a save would make of them. Both round trips share
 * one helper that writes the record as TOML text in memory and reads it back; they differ only in
 * whether the sealer that writes is also the one that reads. The save blocker works on the real
 * file instead, and the last two functions fill in fixed records.
 */
#include "tests/support/config_files.hpp"

#include <gtest/gtest.h>

#include "core/base/toml_codec.hpp"
#include "core/platform/sealer.hpp"

namespace corvane::testing {

namespace {

config::HubConfig config_as_saved_with(const config::HubConfig& config, const codec::Sealer* writer,
                                       const codec::Sealer* reader) {
  // A failed write or read is reported to the running test without ending it; the caller then
  // still gets a record, a default one if reading failed.
  auto text = config::write_hub_config_toml(config, writer);
  EXPECT_TRUE(text) << text.error().text;
  auto read = config::read_hub_config_toml(text ? *text : std::string(), reader);
  EXPECT_TRUE(read) << read.error().text;
  return read ? *read : config::HubConfig{};
}

}  // namespace

config::HubConfig config_as_saved(const config::HubConfig& config, const codec::Sealer* sealer) {
  return config_as_saved_with(config, sealer, sealer);
}

config::HubConfig config_sealed_elsewhere(const config::HubConfig& config,
                                          const std::filesystem::path& other_key_folder, const codec::Sealer* sealer) {
  const platform::SecretSealer theirs(other_key_folder / "secret.key");
  return config_as_saved_with(config, &theirs, sealer);
}

void with_save_blocked(const std::filesystem::path& file, const std::function<void()>& body) {
  const std::filesystem::path kept = file.string() + ".kept";
  // The file must exist already, otherwise this rename throws.
  std::filesystem::rename(file, kept);
  std::filesystem::create_directory(file);
  body();
  // The folder has to go first, with whatever `body` left in it, because a file cannot be renamed
  // over a folder.
  std::filesystem::remove_all(file);
  std::filesystem::rename(kept, file);
}

config::HubConfig paired_cloud_config(const std::string& url, const std::string& anon_key, const std::string& org_id,
                                      std::optional<std::string> hub_row_id) {
  config::HubConfig c;
  c.hub.hub_id = "0b6f1c2e-5a1d-4c1e-9f00-1234567890ab";
  c.hub.token_hash = "salted-hash";
  c.cloud.enabled = true;
  c.cloud.supabase_url = url;
  c.cloud.supabase_anon_key = anon_key;
  c.cloud.organization_id = org_id;
  c.cloud.hub_row_id = std::move(hub_row_id);
  return c;
}

ws::BindingEntry active_cloud_binding(const std::string& org_id, const std::string& hub_row_id) {
  ws::BindingEntry entry;
  entry.local_key = hub_row_id;
  entry.hub_row_id = hub_row_id;
  entry.org_id = org_id;
  entry.device_token_hash = "proof";
  entry.api_base = "https://wms.quillory.example/binding-base";
  entry.state = ws::BindingState::kActive;
  return entry;
}

}  // namespace corvane::testing
