#pragma once
// What the update service's tests install from: a tiny hub package built by the real dpkg-deb
// (never installed), a minisign release key, the trusted comment of a release signature, and the
// fake cloud that confirms the upgrade command. Throws std::runtime_error on failure.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_cloud.hpp"
#include "support/minisign_keys.hpp"
#include "support/test_support.hpp"

namespace corvane::testing {

// Builds <dir>/<name> holding a package "quillory-corvane" of `version`.
std::filesystem::path build_hub_package(const std::filesystem::path& dir, const std::string& name,
                                        const std::string& version = "1.4.2");

// "corvane-release version=<v> channel=<c> expires=<unix seconds>"
std::string release_comment(const std::string& version, const std::string& channel, long long expires = 1'900'000'000);

// One per test suite: the cloud, the release key and "hub.deb" (1.4.2) in a folder of its own.
struct UpdateReleaseKit {
  UpdateReleaseKit();
  TempDir dir;
  FakeCloud cloud;
  MinisignKey key;
  std::filesystem::path package;
};

// The cloud's answer for command "cmd-1" of hub "row-a", target 1.4.2, in `status`.
nlohmann::json upgrade_command(const std::string& status);
// A hub's config.toml whose cloud is `cloud` (hub row "row-a").
std::string station_config(const FakeCloud& cloud);

}  // namespace corvane::testing
