#include "tests/support/config_files.hpp"

#include <gtest/gtest.h>

#include "core/base/toml_codec.hpp"

namespace corvane::testing {

config::HubConfig config_as_saved(const config::HubConfig& config, const codec::Sealer* sealer) {
  auto text = config::write_hub_config_toml(config, sealer);
  EXPECT_TRUE(text) << text.error().text;
  auto read = config::read_hub_config_toml(text ? *text : std::string(), sealer);
  EXPECT_TRUE(read) << read.error().text;
  return read ? *read : config::HubConfig{};
}

void with_save_blocked(const std::filesystem::path& file, const std::function<void()>& body) {
  const std::filesystem::path kept = file.string() + ".kept";
  std::filesystem::rename(file, kept);
  std::filesystem::create_directory(file);
  body();
  std::filesystem::remove_all(file);
  std::filesystem::rename(kept, file);
}

}  // namespace corvane::testing
