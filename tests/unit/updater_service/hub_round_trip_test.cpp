// The hub's updater and the real update service together. The hub program (corvane_updater_hub, the
// updater's start-up job and the window's download-and-install command) runs from the install
// root: it checks the brand's channel on the fake cloud, downloads and verifies the package,
// registers the install as an upgrade command and hands it to the service over its socket; the
// service confirms the command, installs with the fake dpkg, relaunches the program through the
// fake systemd-run and leaves its result file, which the hub's next start reads. Every start of the
// hub is a process of its own, as on a station.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/updater/service_client.hpp"
#include "app/updater/update_state.hpp"
#include "app/updater/updater_startup.hpp"
#include "core/base/base64.hpp"
#include "core/base/clock.hpp"
#include "core/logging/hub_log.hpp"
#include "core/platform/process.hpp"
#include "core/records/diag_journal.hpp"
#include "core/records/upgrade_receipts.hpp"
#include "core/station/upgrade_policy.hpp"
#include "core/ws/bindings_store.hpp"
#include "support/eventually.hpp"
#include "support/local_account.hpp"
#include "support/minisign_keys.hpp"
#include "support/service_result_files.hpp"
#include "support/test_support.hpp"
#include "tests/unit/updater_service/agent_fixture.hpp"
#include "updater-service/package_checks.hpp"

namespace corvane::update_service {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kOffered = "1.4.2";
constexpr const char* kParseWarning = "updater 终局结果文件解析失败（";

fs::path hub_binary() { return corvane::testing::test_binary_dir() / "corvane_updater_hub"; }

class HubRoundTrip : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    // A binding's cloud needs the backend's address too.
    corvane::testing::write_file(
        config_dir_ / "config.toml",
        corvane::testing::station_config(kit_->cloud) + "supabase_url = \"" + kit_->cloud.base_url() + "\"\n");
    ws::BindingsFile bindings;
    bindings.folder = config_dir_;
    ws::BindingEntry entry;
    entry.local_key = "key-row-a";
    entry.hub_row_id = "row-a";
    entry.origin = "https://wms.quillory.example";
    entry.brand = "quillory";
    entry.org_id = "org-1";
    entry.api_base = kit_->cloud.base_url();
    entry.device_token_hash = "proof-row-a";
    entry.state = ws::BindingState::kActive;
    entry.bound_at = system_clock().wall_now();
    bindings.entries.push_back(entry);
    ASSERT_TRUE(ws::save_bindings_file(bindings));

    corvane::testing::write_file(settings_,
                                 json{{"socket_path", socket_.string()},
                                      {"trusted_uid", ::geteuid()},
                                      {"endpoint", kit_->cloud.base_url() + channel_path()},
                                      {"public_key", kit_->key.wrapped},
                                      {"current_version", "1.2.3"},
                                      {"rollback_manifest_url", kit_->cloud.base_url() + "/downloads/hub/latest.json"}}
                                     .dump());
  }

  static std::string channel() { return brand_install_rows("quillory").front().channel; }
  static std::string channel_path() { return "/" + channel() + "/latest.json"; }

  // The brand's channel offers the release kit's package, signed for its version and channel, and
  // the hub API gives a locally started install the command id "cmd-1".
  void offer_release() const {
    const fs::path package = temp_ / "release" / "quillory-corvane_1.4.2_all.deb";
    fs::create_directories(package.parent_path());
    fs::copy_file(kit_->package, package);
    const fs::path signature =
        corvane::testing::minisign_sign(package, corvane::testing::release_comment(kOffered, channel()), kit_->key);
    const std::string package_path = "/pkg/" + package.filename().string();
    const auto route = [](const std::string& method, const std::string& path, const json& response) {
      kit_->cloud.add_route({{"method", method}, {"path", path}, {"responses", json::array({response})}});
    };
    route("GET", channel_path(),
          {{"json",
            {{"version", kOffered},
             {"notes", "fixes"},
             {"pub_date", "2026-12-01T08:00:00Z"},
             {"platforms",
              {{"linux-x86_64-deb",
                {{"url", kit_->cloud.base_url() + package_path},
                 {"signature", base64_encode(corvane::testing::read_file(signature))}}}}}}}});
    route("GET", package_path, {{"base64", base64_encode(corvane::testing::read_file(package))}});
    route("POST", "/api/corvanes/row-a/upgrade-commands", {{"json", {{"ok", true}, {"command_id", "cmd-1"}}}});
  }

  // One start of the hub program in `mode` ("start" or "install").
  Ran run_hub(const std::string& mode, const fs::path& program = hub_binary()) const {
    platform::Command command;
    command.program = program.string();
    command.args = {mode, settings_.string()};
    command.std_out = platform::Output::capture();
    command.std_err = platform::Output::capture();
    const auto ran = platform::run(command, std::chrono::seconds(120));
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().text);
    if (!ran) return {};
    EXPECT_FALSE(ran->timed_out);
    return {ran->status.code ? *ran->status.code : -1, ran->std_out, ran->std_err};
  }

  fs::path result_file() const { return config_dir_ / app::kServiceResultFile; }
  fs::path state_file() const { return config_dir_ / station::kUpdateStateFile; }
  fs::path receipt_file() const { return config_dir_ / records::kReceiptQueueFile; }
  fs::path journal_file() const { return logging::hub_home_dir() / records::kDiagQueueFile; }
  std::string hub_log() const { return text_if_exists(logging::hub_log_path()); }
  std::size_t hub_log_count(const std::string& text) const {
    const std::string log = hub_log();
    std::size_t found = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
    return found;
  }
  std::vector<records::QueuedReceipt> receipts() const {
    if (!fs::exists(receipt_file())) return {};
    auto queue = records::load_receipt_queue(receipt_file());
    EXPECT_TRUE(queue.has_value());
    return queue ? *queue : std::vector<records::QueuedReceipt>{};
  }
  void write_state(const app::UpdateState& state) const {
    corvane::testing::write_file(state_file(), app::update_state_text(state));
  }
  app::UpdateState state() const {
    if (!fs::exists(state_file())) return {};
    const auto parsed = app::parse_update_state(corvane::testing::read_file(state_file()));
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(app::UpdateState{});
  }

  // The hub's folders follow HOME, as the service finds them for the caller's user.
  corvane::testing::ScopedEnv home_env_{"HOME", home_.c_str()};
  corvane::testing::ScopedEnv appdata_{"APPDATA", nullptr};
  corvane::testing::ScopedEnv xdg_config_{"XDG_CONFIG_HOME", nullptr};
  corvane::testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  corvane::testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  fs::path settings_ = temp_ / "hub-settings.json";
};

TEST_F(HubRoundTrip, AnUpdateGoesFromTheChannelThroughTheServiceToTheNextStart) {
  install_hub_program(hub_binary());
  offer_release();
  start_agent();

  // Accepted: the hub hands over and ends with 0 (it never returns to the window).
  const Ran hub = run_hub("install", program_);
  EXPECT_EQ(hub.code, 0) << hub.err;
  EXPECT_THAT(hub_log(), HasSubstr(std::string(app::kServiceAcceptedLine)));
  ASSERT_TRUE(logged("request finished command=\"cmd-1\" ok=true exit=Some(0) relaunched=true err=None")) << log_text();

  // The install was registered for the offered version, and the service confirmed that command.
  const json intents =
      kit_->cloud.log({{"kind", "http"}, {"method", "POST"}, {"path_prefix", "/api/corvanes/row-a/upgrade-commands"}});
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(json::parse(intents[0]["body"].get<std::string>())["target_version"], kOffered);
  EXPECT_EQ(
      kit_->cloud
          .log({{"kind", "http"}, {"method", "GET"}, {"path_prefix", "/api/corvanes/row-a/upgrade-commands/cmd-1"}})
          .size(),
      1u);
  // dpkg installed the service's own copy of the downloaded package.
  const json dpkg = json::parse(corvane::testing::read_file(dpkg_record_));
  EXPECT_EQ(dpkg["argv"].back(), (temp_ / "data" / "packages" / "cmd-1.deb").string());
  const auto installed = base64_decode(dpkg["package"].get<std::string>());
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(*installed, corvane::testing::read_file(kit_->package));
  EXPECT_EQ(text_if_exists(temp_ / "data" / "floor-quillory-corvane"), "1.4.2\n");
  // The program in the install root was started again.
  const json relaunch = json::parse(corvane::testing::read_file(systemd_run_record_));
  ASSERT_GE(relaunch["argv"].size(), 2u);
  EXPECT_EQ(relaunch["argv"][relaunch["argv"].size() - 2], "--");
  EXPECT_EQ(relaunch["argv"].back(), program_.string());
  EXPECT_TRUE(corvane::testing::eventually([&] { return fs::exists(program_.parent_path() / "relaunched"); }));

  const json result = json::parse(corvane::testing::read_file(result_file()));
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["relaunched"], true);
  EXPECT_EQ(result["command_id"], "cmd-1");
  EXPECT_EQ(state().pending_version, kOffered);

  // The next start removes the result of a good install and changes nothing else.
  const std::string state_before = corvane::testing::read_file(state_file());
  const std::string receipts_before = text_if_exists(receipt_file());
  const std::string journal_before = text_if_exists(journal_file());
  const Ran next = run_hub("start", program_);
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_FALSE(fs::exists(result_file()));
  EXPECT_EQ(corvane::testing::read_file(state_file()), state_before);
  EXPECT_EQ(text_if_exists(receipt_file()), receipts_before);
  EXPECT_EQ(text_if_exists(journal_file()), journal_before);
  EXPECT_THAT(hub_log(), Not(HasSubstr("updater 终局结果文件")));
}

// One process of another account keeps more connections on the service's socket than its backlog
// holds, opens each again as soon as the service refuses it (a full backlog tried again at once) and
// trickles a frame's header into each: the hub's install still reaches the service and goes through.
TEST_F(HubRoundTrip, ACrowdOfAnotherAccountCannotKeepTheHubsInstallOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to add an account";
  corvane::testing::LocalAccount attacker("corvane-crowd");
  install_hub_program(hub_binary());
  offer_release();
  start_agent();
  ::chmod(temp_.path().c_str(), 0711);
  const fs::path own = temp_ / "attacker";
  fs::create_directories(own);
  ASSERT_EQ(::chown(own.c_str(), attacker.uid(), attacker.gid()), 0);
  const fs::path counts = own / "dropped";
  const auto argv = attacker.as({(corvane::testing::test_binary_dir() / "corvane_install_client").string(),
                                 socket_.string(), "crowd", "6000", counts.string()});
  platform::Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  auto crowd = platform::spawn(command);
  ASSERT_TRUE(crowd) << crowd.error().text;
  agents_.push_back(std::move(*crowd));
  // Every connection refused and opened again twice over.
  const auto dropped = [&] {
    const std::string text = text_if_exists(counts);
    return text.empty() ? 0ull : std::stoull(text);
  };
  ASSERT_TRUE(corvane::testing::eventually([&] { return dropped() >= 12'000; })) << dropped();

  const Ran hub = run_hub("install", program_);
  EXPECT_EQ(hub.code, 0) << hub.err;
  EXPECT_THAT(hub_log(), HasSubstr(std::string(app::kServiceAcceptedLine)));
  const std::string finished = "request finished command=\"cmd-1\" ok=true exit=Some(0) relaunched=true err=None";
  const auto whole_log = [&] { return text_if_exists(log_path_in(temp_ / "data").string() + ".old") + log_text(); };
  ASSERT_TRUE(corvane::testing::eventually([&] { return whole_log().contains(finished); }));
  EXPECT_TRUE(fs::exists(dpkg_record_));

  // Refused over and over, the crowd does not push the install's lines out of the log.
  const auto later = dropped() + 40'000;
  ASSERT_TRUE(corvane::testing::eventually([&] { return dropped() >= later; })) << dropped();
  const std::string log = whole_log();
  EXPECT_TRUE(log.contains(finished));
  EXPECT_TRUE(log.contains("request accepted command=\"cmd-1\""));
  EXPECT_TRUE(log.contains(fmt::format("uid={} code=caller_user_mismatch", attacker.uid())));
  EXPECT_TRUE(agents_.back().running());  // the crowd was there all along
}

TEST_F(HubRoundTrip, TheNextStartRecordsAFailedInstallsResult) {
  for (const auto& c : corvane::testing::failed_result_files()) {
    SCOPED_TRACE(c.name);
    fs::remove(receipt_file());
    fs::remove(journal_file());
    app::UpdateState pending;
    pending.pending_version = "1.2.4";
    write_state(pending);
    corvane::testing::write_file(result_file(), c.body);

    const Ran start = run_hub("start");
    EXPECT_EQ(start.code, 0) << start.err;

    EXPECT_FALSE(fs::exists(result_file()));
    corvane::testing::expect_failure_recorded(c, "1.2.4", text_if_exists(journal_file()), state(), receipts());
  }
}

TEST_F(HubRoundTrip, AnUnparsableResultIsKeptAndReportedAtEveryStart) {
  const std::string text = "{\"ok\": fal";
  corvane::testing::write_file(result_file(), text);
  for (std::size_t start = 1; start <= 2; ++start) {
    const Ran ran = run_hub("start");
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(text_if_exists(result_file()), text);
    EXPECT_EQ(hub_log_count(kParseWarning), start) << hub_log();
  }
  EXPECT_FALSE(state().last_install_failure);
  EXPECT_FALSE(fs::exists(journal_file()));
  EXPECT_THAT(receipts(), IsEmpty());
}

}  // namespace
}  // namespace corvane::update_service
