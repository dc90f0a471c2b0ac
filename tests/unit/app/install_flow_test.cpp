// The install flow against the fake cloud: generation and print checks, the service context (local
// intent, inbox files), the fall-backs to the plug-in installer and the failure report.
#include "app/updater/install_flow.hpp"

#include <chrono>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/updater/update_state.hpp"
#include "core/base/instant.hpp"
#include "core/env/brand.hpp"
#include "core/logging/hub_log.hpp"
#include "core/records/diag_journal.hpp"
#include "core/records/upgrade_receipts.hpp"
#include "tests/unit/app/install_flow_fixture.hpp"

namespace corvane::app::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class InstallFlowTest : public InstallFlowFixture {};

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(InstallFlowTest, LaterAttemptSupersedesAndClearsBothSlots) {
  const std::uint64_t first = pend(record("1.2.4"));
  (void)shared_->next_install_generation();  // a second attempt starts
  EXPECT_EQ(install(first), InstallOutcome::kSuperseded);
  EXPECT_EQ(shared_->take_pending_install(), std::nullopt);
  EXPECT_EQ(shared_->current_update_progress(), std::nullopt);
  EXPECT_TRUE(installer_->installs().empty());
  EXPECT_EQ(load_update_state().pending_version, std::nullopt);

  // Nothing pending with a current generation: superseded as well, nothing installed.
  EXPECT_EQ(install(shared_->next_install_generation()), InstallOutcome::kSuperseded);
  EXPECT_TRUE(installer_->installs().empty());
}

TEST_F(InstallFlowTest, PrintActivityDefersUnlessOverridden) {
  shared_->note_print_activity();
  clock_->advance(60s);
  const std::int64_t now = std::chrono::floor<std::chrono::seconds>(clock_->wall_now()).time_since_epoch().count();

  // Attended: the pending install goes, an hour's postponement shows.
  std::uint64_t generation = pend(record("1.2.4"));
  EXPECT_EQ(install(generation), InstallOutcome::kDeferred);
  EXPECT_EQ(app_->payloads(kEventUpdateDeferred), std::vector<json>{json({{"reason", "printing"}})});
  EXPECT_EQ(shared_->take_pending_install(), std::nullopt);
  auto progress = shared_->current_update_progress();
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(progress->version, "1.2.4");
  EXPECT_EQ(progress->phase, kPhasePostponed);
  EXPECT_EQ(progress->postpone_reason, kPostponePrintBusy);
  EXPECT_EQ(progress->seconds_left, 3600u);
  EXPECT_EQ(progress->resume_at, now + 3600);

  // Unattended: the pending install stays for the caller's next attempt.
  generation = pend(record("1.2.4"));
  EXPECT_EQ(install(generation, InstallFlags{.unattended = true, .automatic = true}), InstallOutcome::kDeferred);
  EXPECT_EQ(app_->payloads(kEventUpdateDeferred).size(), 2u);
  progress = shared_->current_update_progress();
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(progress->seconds_left, 300u);
  EXPECT_EQ(progress->postpone_reason, kPostponePrintBusy);
  auto kept = shared_->take_pending_install();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->package, "package-bytes");
  EXPECT_TRUE(installer_->installs().empty());

  // Override: installs all the same.
  intent_answers("row-a", json::array({{{"json", {{"command_id", "cmd-local"}}}}}));
  generation = pend(record("1.2.4"));
  EXPECT_EQ(install(generation, InstallFlags{.override_print_activity = true}), InstallOutcome::kRestarting);
  EXPECT_EQ(installer_->installs().size(), 1u);
  EXPECT_EQ(app_->restarts.load(), 1);
}

TEST_F(InstallFlowTest, ServiceRoadStagesThePackageAndRegistersTheLocalIntent) {
  intent_answers("row-a", json::array({{{"json", {{"ok", true}, {"command_id", "cmd-local"}}}}}));
  const UpdateRecord update = record("1.2.4", "Quillory_1.2.4.DEB", "dW50cnVzdGVkIGNvbW1lbnQ=\nline two");
  const std::int64_t before_ms =
      std::chrono::floor<std::chrono::milliseconds>(clock_->wall_now()).time_since_epoch().count();
  EXPECT_EQ(install(pend(update, "the-package")), InstallOutcome::kRestarting);

  const fs::path package = inbox() / "Quillory_1.2.4.DEB";
  ASSERT_EQ(installer_->contexts().size(), 1u);
  EXPECT_EQ(installer_->contexts()[0],
            (ServiceInstallContext{"cmd-local", std::string(env::build_brand_id()), package}));
  ASSERT_EQ(installer_->installs().size(), 1u);
  EXPECT_EQ(installer_->installs()[0].package, "") << "the service reads the package from the inbox";
  EXPECT_EQ(installer_->installs()[0].update, update);
  EXPECT_EQ(corvane::testing::read_file(package), "the-package");
  EXPECT_EQ(corvane::testing::read_file(fs::path(package.string() + ".sig")), update.signature);
  EXPECT_EQ(mode_of(inbox()), 0700u);
  EXPECT_EQ(mode_of(package), 0600u);
  EXPECT_EQ(mode_of(fs::path(package.string() + ".sig")), 0600u);

  const json requests = intent_requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string body = requests[0]["body"].get<std::string>();
  const json sent = json::parse(body);
  EXPECT_EQ(body.find("\"brand\""), 1u) << "keys in alphabetical order: " << body;
  EXPECT_LT(body.find("\"idempotency_key\""), body.find("\"target_version\"")) << body;
  EXPECT_EQ(sent["brand"], env::build_brand_id());
  EXPECT_EQ(sent["target_version"], "1.2.4");
  EXPECT_EQ(sent["idempotency_key"], "local-1.2.4-" + std::to_string(before_ms));
  // The pending install is recorded before the hand-over and stays after it.
  const UpdateState state = load_update_state();
  EXPECT_EQ(state.pending_version, "1.2.4");
  EXPECT_FALSE(state.pending_auto);
  EXPECT_EQ(state.last_install_failure, std::nullopt);
  EXPECT_FALSE(plugin_run().has_value());
  // The device proof never reaches the log.
  EXPECT_EQ(log_.text().find("proof-row-a"), std::string::npos);
}

TEST_F(InstallFlowTest, UnusableContextFallsBackToThePluginInstaller) {
  const struct {
    const char* name;
    UpdateRecord update;
    bool bound;
    const char* warning;
  } cases[] = {
      {"query after the extension", record("1.2.4", "x.deb?y=1"), true, "清单文件名非 DEB"},
      {"not a package file", record("1.2.4", "x.msi"), true, "清单文件名非 DEB"},
      {"nothing before the extension", record("1.2.4", ".deb"), true, "清单文件名非 DEB"},
      {"a name that leaves the folder", record("1.2.4", "..\\x.deb"), true, "清单文件名非 DEB"},
      {"empty signature", record("1.2.4", "hub.deb", ""), true, "清单缺签名"},
      {"no active binding", record("1.2.4"), false, kNoIntentTarget.data()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->reset();
    fs::remove(plugin_record());
    intent_answers("row-a", json::array({{{"json", {{"command_id", "cmd-local"}}}}}));
    bind(c.bound ? std::vector<ws::BindingEntry>{binding("row-a", cloud_->base_url())}
                 : std::vector<ws::BindingEntry>{});
    EXPECT_EQ(install(pend(c.update, "plugin-bytes")), InstallOutcome::kRestarting);
    EXPECT_TRUE(warned(std::string("updater 服务上下文准备失败，回落插件安装路径: ") + c.warning)) << log_.text();
    EXPECT_EQ(plugin_package(), "plugin-bytes");
    const auto run = plugin_run();
    ASSERT_TRUE(run.has_value());
    ASSERT_EQ((*run)["argv"].size(), 3u);
    EXPECT_EQ((*run)["argv"][0], "/usr/bin/dpkg");
    EXPECT_EQ((*run)["argv"][1], "-i");
    EXPECT_FALSE(fs::exists((*run)["argv"][2].get<std::string>())) << "removed after the install";
  }
  EXPECT_TRUE(installer_->installs().empty());
  EXPECT_FALSE(fs::exists(inbox() / "hub.deb"));
}

TEST_F(InstallFlowTest, LocalIntentTargetsAndAnswers) {
  const std::string refusal(500, 'r');
  const struct {
    const char* name;
    std::vector<ws::BindingEntry> bindings;
    json row_a;
    json row_b;
    std::size_t requests;
    std::optional<std::string> command_id;  // none: falls back with `warning`
    std::string warning;
  } cases[] = {
      {"two bindings on one API base: one request",
       {binding("row-a", cloud_->base_url()), binding("row-b", cloud_->base_url() + "/")},
       json::array({{{"status", 409}, {"text", "exists"}}}),
       json::array({{{"json", {{"command_id", "cmd-b"}}}}}),
       1,
       std::nullopt,
       "local-intent 被拒 409 Conflict: exists"},
      {"409, then an id inside data",
       {binding("row-a", cloud_->base_url()), binding("row-b", cloud_->plain_base_url())},
       json::array({{{"status", 409}, {"json", {{"error", "exists"}}}}}),
       json::array({{{"json", {{"data", {{"command_id", "cmd-b"}}}}}}}),
       2,
       "cmd-b",
       ""},
      {"ok false with an id counts as missing",
       {binding("row-a", cloud_->base_url())},
       json::array({{{"json", {{"ok", false}, {"command_id", "cmd-x"}}}}}),
       json::array(),
       1,
       std::nullopt,
       "local-intent 响应缺 command_id: {\"command_id\":\"cmd-x\",\"ok\":false}"},
      {"a long refusal is cut to 200 characters",
       {binding("row-a", cloud_->base_url())},
       json::array({{{"status", 400}, {"text", refusal}}}),
       json::array(),
       1,
       std::nullopt,
       "local-intent 被拒 400 Bad Request: " + std::string(200, 'r')},
      {"a body that is not JSON",
       {binding("row-a", cloud_->base_url())},
       json::array({{{"text", "<html>"}}}),
       json::array(),
       1,
       std::nullopt,
       "local-intent JSON 解析失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->reset();
    installer_ = std::make_shared<FakeUpdateInstaller>();
    shared_->set_installer(installer_);
    bind(c.bindings);
    intent_answers("row-a", c.row_a);
    if (!c.row_b.empty()) intent_answers("row-b", c.row_b);
    EXPECT_EQ(install(pend(record("1.2.4"))), InstallOutcome::kRestarting);
    EXPECT_EQ(intent_requests().size(), c.requests);
    if (c.command_id) {
      ASSERT_EQ(installer_->contexts().size(), 1u);
      EXPECT_EQ(installer_->contexts()[0].command_id, *c.command_id);
      continue;
    }
    EXPECT_TRUE(installer_->contexts().empty());
    EXPECT_TRUE(warned("updater 服务上下文准备失败，回落插件安装路径: " + c.warning)) << log_.text();
    if (c.warning.find("被拒") != std::string::npos) {
      EXPECT_FALSE(warned(std::string(201, 'r'))) << "cut at 200 characters";
    }
  }
}

TEST_F(InstallFlowTest, ServiceMissingFallsBackToThePluginInstaller) {
  installer_ = std::make_shared<FakeUpdateInstaller>(
      Error{.text = std::string(kServiceMissing), .kind = ErrorKind::kServiceMissing});
  shared_->set_installer(installer_);
  intent_answers("row-a", json::array({{{"json", {{"command_id", "cmd-local"}}}}}));
  EXPECT_EQ(install(pend(record("1.2.4"), "plugin-bytes")), InstallOutcome::kRestarting);
  EXPECT_TRUE(warned("updater 服务缺失，回落插件安装路径（RG-6716）")) << log_.text();
  EXPECT_EQ(installer_->installs().size(), 1u);
  EXPECT_EQ(plugin_package(), "plugin-bytes");
  EXPECT_THAT(log_.messages("INFO"), ::testing::Contains("更新 v1.2.4 安装完成，重启应用"));
  EXPECT_EQ(app_->restarts.load(), 1);

  // The plug-in installer's own failure is the flow's failure.
  shared_->set_plugin_installer_command_for_tests({"/usr/bin/python3",
                                                   (corvane::testing::fakes_dir() / "fake_installer.py").string(),
                                                   plugin_record().string(), "exit:3"});
  EXPECT_EQ(install(pend(record("1.2.5"))), InstallOutcome::kFailed);
  ASSERT_TRUE(load_update_state().last_install_failure.has_value());
  EXPECT_EQ(load_update_state().last_install_failure->error, "pkexec dpkg exit code 3");
  EXPECT_EQ(app_->restarts.load(), 1);
}

TEST_F(InstallFlowTest, RefusedCloudCommandIsReceiptedAndThePendingGroupCleared) {
  installer_ = std::make_shared<FakeUpdateInstaller>(std::string("updater_service_rejected:signature_invalid"));
  shared_->set_installer(installer_);
  const std::uint64_t generation = pend(record("1.2.4"));
  EXPECT_EQ(install(generation, InstallFlags{.unattended = true, .automatic = true}, CloudCommand{"cmd-7", "platform"}),
            InstallOutcome::kFailed);

  // The cloud command's id is the context's; no local intent is registered.
  ASSERT_EQ(installer_->contexts().size(), 1u);
  EXPECT_EQ(installer_->contexts()[0].command_id, "cmd-7");
  EXPECT_TRUE(intent_requests().empty());

  const std::string error = "updater_service_rejected:signature_invalid";
  const auto receipts = records::load_receipt_queue(config_dir() / "upgrade-receipt-queue.json");
  ASSERT_TRUE(receipts.has_value()) << receipts.error().text;
  ASSERT_EQ(receipts->size(), 1u);
  EXPECT_EQ((*receipts)[0].command_id, "cmd-7");
  EXPECT_EQ((*receipts)[0].stage, "failed");
  EXPECT_EQ((*receipts)[0].detail,
            json({{"fail_detail", error}, {"reason_code", "install_failed"}, {"version", "1.2.4"}}));

  const UpdateState state = load_update_state();
  EXPECT_EQ(state.pending_version, std::nullopt);
  EXPECT_EQ(state.pending_from, std::nullopt);
  EXPECT_EQ(state.pending_since, std::nullopt);
  EXPECT_EQ(state.pending_command_id, std::nullopt);
  EXPECT_EQ(state.pending_origin, std::nullopt);
  EXPECT_FALSE(state.pending_auto);
  EXPECT_EQ(state.boot_attempts, 0u);
  ASSERT_TRUE(state.last_install_failure.has_value());
  EXPECT_EQ(state.last_install_failure->code, "install_failed");
  EXPECT_EQ(state.last_install_failure->error, error);
  EXPECT_EQ(state.last_install_failure->version, "1.2.4");
  // The updater's one time form: UTC with "+00:00".
  EXPECT_TRUE(state.last_install_failure->at.ends_with("+00:00")) << state.last_install_failure->at;
  EXPECT_EQ(parse_rfc3339(state.last_install_failure->at), clock_->wall_now()) << state.last_install_failure->at;
  // No cached rollback information in this fixture: the pre-download warns with the package word of this platform.
  EXPECT_TRUE(warned("预下载回滚 DEB 失败（回滚时将再试）: ")) << log_.text();

  const auto failed = app_->payloads(kEventUpdateInstallFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].dump(), json({{"error", "安装失败：" + error}, {"version", "1.2.4"}}).dump());
  EXPECT_THAT(log_.messages("ERROR"), ::testing::Contains("安装更新 v1.2.4 失败: " + error));
  EXPECT_EQ(shared_->current_update_progress(), std::nullopt);
  EXPECT_EQ(app_->restarts.load(), 0);

  // The diagnostic event is in the journal.
  const std::string journal = corvane::testing::read_file(logging::hub_home_dir() / records::kDiagQueueFile);
  EXPECT_THAT(journal, HasSubstr("update_install"));
  EXPECT_THAT(journal, HasSubstr("v1.2.4 安装失败: " + error));
}

TEST_F(InstallFlowTest, FailureWhileAnotherVersionIsPendingKeepsTheGroup) {
  installer_ = std::make_shared<FakeUpdateInstaller>(std::string("updater_service_protocol:broken pipe"));
  // Another install is recorded while this one is handed over.
  installer_->during_install = [] {
    record_pending_install("9.9.9", true, CloudCommand{"cmd-other", "platform"}, std::nullopt);
  };
  shared_->set_installer(installer_);
  intent_answers("row-a", json::array({{{"json", {{"command_id", "cmd-local"}}}}}));
  EXPECT_EQ(install(pend(record("1.2.4"))), InstallOutcome::kFailed);
  const UpdateState state = load_update_state();
  EXPECT_EQ(state.pending_version, "9.9.9");
  EXPECT_EQ(state.pending_command_id, "cmd-other");
  EXPECT_TRUE(state.pending_auto);
  ASSERT_TRUE(state.last_install_failure.has_value());
  EXPECT_EQ(state.last_install_failure->version, "1.2.4");
  EXPECT_FALSE(fs::exists(config_dir() / "upgrade-receipt-queue.json"));
}

TEST_F(InstallFlowTest, UnwritableDiagnosticQueueStillRecordsTheFailure) {
  installer_ = std::make_shared<FakeUpdateInstaller>(std::string("updater_service_no_context"));
  shared_->set_installer(installer_);
  intent_answers("row-a", json::array({{{"json", {{"command_id", "cmd-local"}}}}}));
  // A folder where the journal's state file belongs: no event can be queued.
  fs::create_directories(logging::hub_home_dir() / records::kDiagStateFile);
  EXPECT_EQ(install(pend(record("1.2.4"))), InstallOutcome::kFailed);
  EXPECT_TRUE(warned("安装失败 diag 事件入队失败（不影响业务）: ")) << log_.text();
  ASSERT_TRUE(load_update_state().last_install_failure.has_value());
  EXPECT_EQ(load_update_state().last_install_failure->error, "updater_service_no_context");
  EXPECT_EQ(app_->payloads(kEventUpdateInstallFailed).size(), 1u);
}

TEST(InboxPackageName, PlainNamesEndingInDebOnly) {
  const struct {
    const char* url;
    std::optional<std::string> name;
    const char* error;
  } cases[] = {
      {"https://h/p/hub_1.2.4.deb", "hub_1.2.4.deb", ""},
      {"https://h/p/HUB.DeB", "HUB.DeB", ""},
      {"hub.deb", "hub.deb", ""},
      {"", std::nullopt, "清单缺下载地址"},
      {"https://h/p/", std::nullopt, "清单文件名非 DEB"},
      {"https://h/p/hub.deb#f", std::nullopt, "清单文件名非 DEB"},
      {"https://h/p/a:b.deb", std::nullopt, "清单文件名非 DEB"},
      {"https://h/p/..", std::nullopt, "清单文件名非 DEB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto name = inbox_package_name(c.url);
    if (c.name) {
      ASSERT_TRUE(name.has_value()) << name.error().text;
      EXPECT_EQ(*name, *c.name);
    } else {
      ASSERT_FALSE(name.has_value());
      EXPECT_EQ(name.error().text, c.error);
    }
  }
}

TEST(InboxPackage, LinkInPlaceOfTheFileIsReplacedNotFollowed) {
  corvane::testing::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  corvane::testing::write_file(outside, "keep");
  fs::create_directories(dir.path() / kUpdateInboxFolder);
  fs::create_symlink(outside, dir.path() / kUpdateInboxFolder / "hub.deb");
  const UpdateRecord update{.version = "1.2.4", .package_url = "https://h/hub.deb", .signature = "sig"};
  auto staged = stage_inbox_package(dir.path(), update, "bytes");
  ASSERT_TRUE(staged.has_value()) << staged.error().text;
  EXPECT_EQ(corvane::testing::read_file(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(*staged));
  EXPECT_EQ(corvane::testing::read_file(*staged), "bytes");

  // An inbox that is a link is refused.
  corvane::testing::TempDir other;
  fs::create_symlink(dir.path(), other.path() / kUpdateInboxFolder);
  auto refused = stage_inbox_package(other.path(), update, "bytes");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().text, HasSubstr("inbox 创建失败: "));
}

}  // namespace
}  // namespace corvane::app::testing
