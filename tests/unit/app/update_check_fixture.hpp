#pragma once
// The updater against the fake cloud as its download host: a loopback update facility for version
// 1.2.3 on channel "downloads/corvane", the rollback manifest's address set in the hub's upgrade
// commands record, a minisign key made for the suite, and a tray and window that record what they
// are given. One fake cloud per suite, reset before each test.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/updater/facility.hpp"
#include "app/updater/update_check.hpp"
#include "app/updater/updater_shared.hpp"
#include "core/base/base64.hpp"
#include "core/hub/hub_state.hpp"
#include "core/hub/upgrade_commands.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/fake_app_handle.hpp"
#include "tests/fakes/fake_tray_tooltip.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/minisign_keys.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::app::testing {

inline constexpr const char* kChannelPath = "/downloads/corvane/latest.json";
// The rollback information comes from the brand's own channel manifest, as the offered release does.
inline constexpr const char* kRollbackPath = kChannelPath;
inline constexpr const char* kProduct = "Quillory Corvane";

class UpdaterCloudTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new corvane::testing::TempDir();
    key_ = corvane::testing::make_minisign_key(keys_->path(), "update");
    cloud_ = new corvane::testing::FakeCloud();
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
    delete keys_;
    keys_ = nullptr;
  }

  void SetUp() override {
    cloud_->reset();
    hub_->upgrade_commands.get()->set_manifest_url(cloud_->base_url() + "/downloads/hub/latest.json");
    shared_->set_update_facility_config_for_tests(std::make_shared<UpdateFacilityConfig>(facility_config()));
    shared_->set_update_tray_tooltip(tray_);
  }

  UpdateFacilityConfig facility_config() const {
    UpdateFacilityConfig config;
    config.endpoint = cloud_->base_url() + kChannelPath;
    config.public_key = key_.wrapped;
    config.channel = "downloads/corvane";
    config.current_version = "1.2.3";
    config.user_agent = "quillory_corvane/1.2.3";
    config.allow_loopback_http = true;
    return config;
  }
  UpdateFacility facility() const {
    auto made = UpdateFacility::create(facility_config(), clock_);
    EXPECT_TRUE(made.has_value());
    return *made;
  }

  static void route(const std::string& path, const nlohmann::json& response) {
    cloud_->add_route({{"method", "GET"}, {"path", path}, {"responses", nlohmann::json::array({response})}});
  }
  // The channel manifest read twice in a row: by the check (`check`), then for its rollback entry
  // (`rollback`); later reads get `rollback` again.
  static void route_channel(const nlohmann::json& check, const nlohmann::json& rollback) {
    cloud_->add_route(
        {{"method", "GET"}, {"path", kChannelPath}, {"responses", nlohmann::json::array({check, rollback})}});
  }
  static std::size_t hits(const std::string& path) { return cloud_->log({{"kind", "http"}, {"path", path}}).size(); }

  // A channel manifest offering `version` with a package entry for this build.
  static nlohmann::json manifest(const std::string& version) {
    return {{"version", version},
            {"notes", "fixes"},
            {"pub_date", "2025-06-01T08:30:00Z"},
            {"platforms", {{"linux-x86_64", {{"url", "https://127.0.0.1/pkg.deb"}, {"signature", "c2ln"}}}}}};
  }

  // A package of `size` random bytes in the test's folder, its signature text as a manifest
  // carries it (base64 of the minisign file) for the given trusted comment.
  struct SignedPackage {
    std::string bytes;
    std::string signature;
  };
  SignedPackage signed_package(const std::string& comment, std::size_t size = 1000) {
    std::mt19937 generator(static_cast<unsigned>(size));
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(generator());
    const auto path = dir_.path() / ("pkg-" + std::to_string(++packages_) + ".deb");
    corvane::testing::write_file(path, bytes);
    const auto sig = corvane::testing::minisign_sign(path, comment, key_);
    return {bytes, base64_encode(corvane::testing::read_file(sig))};
  }
  // A record for `version` whose package the fake serves at /pkg/<n>.deb with `response` fields.
  UpdateRecord serve(const SignedPackage& package, const std::string& version,
                     nlohmann::json response = nlohmann::json::object()) {
    const std::string path = "/pkg/" + std::to_string(++served_) + ".deb";
    if (!response.contains("text")) response["base64"] = base64_encode(package.bytes);
    route(path, response);
    return UpdateRecord{.version = version,
                        .package_url = cloud_->base_url() + path,
                        .signature = package.signature,
                        .current_version = "1.2.3"};
  }
  static std::string release_comment(const std::string& version, const std::string& channel = "downloads/corvane",
                                     std::int64_t expires = std::time(nullptr) + 86400) {
    return "corvane-release version=" + version + " channel=" + channel + " expires=" + std::to_string(expires);
  }

  static std::optional<std::filesystem::path> signature_file() { return rollback_signature_path(); }

  static inline corvane::testing::TempDir* keys_ = nullptr;
  static inline corvane::testing::MinisignKey key_;
  static inline corvane::testing::FakeCloud* cloud_ = nullptr;

  corvane::testing::TempDir dir_;
  corvane::testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  corvane::testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  corvane::testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  int packages_ = 0;
  int served_ = 0;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(WallTime{std::chrono::seconds{std::time(nullptr)}});
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  std::shared_ptr<FakeTray> tray_ = std::make_shared<FakeTray>();
  std::shared_ptr<hub::HubState> hub_ =
      ws::create_hub_state(config::HubConfig{}, hub::HubStateOptions{clock_, nullptr});
  std::shared_ptr<UpdaterShared> shared_ = std::make_shared<UpdaterShared>(app_, hub_, kProduct, clock_);
};

}  // namespace corvane::app::testing
