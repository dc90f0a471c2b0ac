#pragma once
// The install flow's world: the updater against the fake cloud (download host and hub API) with a
// hub whose cloud is the fake, bindings on disk, a scripted update installer in place of the update
// service client, the stand-in installer program in place of pkexec dpkg, and the hub log.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/updater/install_flow.hpp"
#include "core/base/base64.hpp"
#include "core/config/config_store.hpp"
#include "core/ws/bindings_store.hpp"
#include "tests/fakes/fake_update_installer.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/unit/app/update_check_fixture.hpp"

namespace corvane::app::testing {

inline constexpr const char* kIntentAnonKey = "anon-key-for-intents";

class InstallFlowFixture : public UpdaterCloudTest {
 protected:
  void SetUp() override {
    UpdaterCloudTest::SetUp();
    {
      auto config = hub_->config.write_blocking();
      config->cloud.supabase_url = cloud_->base_url();
      config->cloud.supabase_anon_key = kIntentAnonKey;
    }
    std::filesystem::create_directories(config_dir());
    bind({binding("row-a", cloud_->base_url())});
    shared_->set_installer(installer_);
    shared_->set_plugin_installer_command_for_tests({"/usr/bin/python3",
                                                     (corvane::testing::fakes_dir() / "fake_installer.py").string(),
                                                     plugin_record().string(), "exit:0", "/usr/bin/dpkg", "-i"});
  }

  std::filesystem::path config_dir() const { return *config::config_dir(); }
  std::filesystem::path plugin_record() const { return dir_.path() / "plugin-run.json"; }
  std::filesystem::path inbox() const { return config_dir() / kUpdateInboxFolder; }

  ws::BindingEntry binding(const std::string& row, const std::string& api_base) const {
    ws::BindingEntry e;
    e.local_key = "key-" + row;
    e.hub_row_id = row;
    e.origin = "https://wms.quillory.example";
    e.brand = "quillory";
    e.org_id = "org-1";
    e.api_base = api_base;
    e.device_token_hash = "proof-" + row;
    e.state = ws::BindingState::kActive;
    e.bound_at = clock_->wall_now();
    return e;
  }
  void bind(std::vector<ws::BindingEntry> entries) {
    auto file = hub_->roster().file().write_blocking();
    file->entries = std::move(entries);
    ASSERT_TRUE(ws::save_bindings_file(*file));
  }
  // The answers of the upgrade-commands endpoint of one hub row.
  static void intent_answers(const std::string& row, const nlohmann::json& responses) {
    cloud_->add_route(
        {{"method", "POST"}, {"path", "/api/corvanes/" + row + "/upgrade-commands"}, {"responses", responses}});
  }
  static nlohmann::json intent_requests() {
    return cloud_->log({{"kind", "http"}, {"method", "POST"}, {"path", "/api/corvanes/{row}/upgrade-commands"}});
  }

  static UpdateRecord record(const std::string& version, const std::string& file = "hub_1.2.4_amd64.deb",
                             const std::string& signature = "c2lnbmF0dXJl") {
    return UpdateRecord{.version = version,
                        .notes = "fixes",
                        .package_url = "https://dl.example/pkg/" + file,
                        .signature = signature,
                        .current_version = "1.2.3"};
  }
  // Leaves the update pending and takes the attempt's generation.
  std::uint64_t pend(const UpdateRecord& update, const std::string& bytes = "package-bytes") {
    const std::uint64_t generation = shared_->next_install_generation();
    UpdateProgress progress;
    progress.version = update.version;
    progress.phase = std::string(kPhaseInstalling);
    shared_->store_pending_install(PendingInstall{progress, update, bytes});
    return generation;
  }
  InstallOutcome install(std::uint64_t generation, InstallFlags flags = {},
                         std::optional<CloudCommand> command = std::nullopt) {
    return corvane::testing::run_coro(install_update(std::move(command), shared_, generation, flags));
  }

  // What the stand-in for pkexec dpkg was run with; none when it never ran.
  std::optional<nlohmann::json> plugin_run() const {
    if (!std::filesystem::exists(plugin_record())) return std::nullopt;
    return nlohmann::json::parse(corvane::testing::read_file(plugin_record()));
  }
  std::string plugin_package() const {
    const auto run = plugin_run();
    if (!run || !(*run)["package"].is_string()) return {};
    auto bytes = base64_decode((*run)["package"].get<std::string>());
    return bytes ? *bytes : std::string();
  }
  // The channel offers `update` (its package served by the fake).
  static void offer(const UpdateRecord& update) {
    route(kChannelPath,
          {{"json",
            {{"version", update.version},
             {"notes", "fixes"},
             {"platforms", {{"linux-x86_64", {{"url", update.package_url}, {"signature", update.signature}}}}}}}});
  }
  // A signed release offered on the channel; `response`: how its package is served.
  UpdateRecord offer_signed(nlohmann::json response = nlohmann::json::object(), const std::string& version = "1.2.4") {
    const UpdateRecord update = serve(signed_package(release_comment(version)), version, std::move(response));
    offer(update);
    return update;
  }
  static std::size_t package_hits() { return cloud_->log({{"kind", "http"}, {"path_prefix", "/pkg/"}}).size(); }

  std::vector<std::string> warnings() const { return log_.messages("WARN"); }
  bool warned(const std::string& part) const {
    for (const auto& line : warnings()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // The diagnostic journal and the hub log the print check reads live in this home.
  corvane::testing::TempDir home_dir_;
  corvane::testing::ScopedEnv home_{"HOME", home_dir_.path().c_str()};
  corvane::testing::LogCapture log_{"debug"};
  std::shared_ptr<FakeUpdateInstaller> installer_ = std::make_shared<FakeUpdateInstaller>();
};

}  // namespace corvane::app::testing
