// The updater's start-up job and the page's updater commands: what a normal and a yielded start do
// with the state file, the update service's result file and the updater's tasks, and what each
// page command reads and changes.
#include "app/updater/updater_startup.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/updater/facility.hpp"
#include "app/updater/page_commands.hpp"
#include "app/updater/update_state.hpp"
#include "core/base/instant.hpp"
#include "core/logging/hub_log.hpp"
#include "core/records/diag_journal.hpp"
#include "core/records/upgrade_receipts.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/runtime/timers.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/service_result_files.hpp"
#include "tests/unit/app/install_flow_fixture.hpp"

namespace corvane::app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kRunning = "1.2.3";

class UpdaterStartupTest : public InstallFlowFixture {
 protected:
  fs::path result_file() const { return config_dir() / kServiceResultFile; }
  fs::path state_file() const { return config_dir() / "update-state.json"; }
  void write_state(const UpdateState& state) const {
    corvane::testing::write_file(state_file(), update_state_text(state));
  }
  std::vector<records::QueuedReceipt> receipts() const {
    if (!fs::exists(config_dir() / records::kReceiptQueueFile)) return {};
    auto queue = records::load_receipt_queue(config_dir() / records::kReceiptQueueFile);
    EXPECT_TRUE(queue.has_value());
    return queue ? *queue : std::vector<records::QueuedReceipt>{};
  }
  std::string journal() const {
    const fs::path path = logging::hub_home_dir() / records::kDiagQueueFile;
    return fs::exists(path) ? corvane::testing::read_file(path) : std::string();
  }

  // Options whose waits are counted and then never end, and a self-registration that finds
  // neither the service nor the agent.
  UpdaterStartOptions options() {
    UpdaterStartOptions out;
    out.running_version = kRunning;
    out.service.socket_path = dir_.path() / "run" / "v1.sock";
    out.self_register.socket = out.service;
    out.self_register.program_dir = dir_.path() / "opt";
    out.health.wait = counting_wait(health_waits_);
    out.check.wait = counting_wait(check_waits_);
    out.remote_executor = [](std::shared_ptr<UpdaterShared>,
                             cloud::RemoteUpgradeHandoff) -> boost::asio::awaitable<void> { co_return; };
    return out;
  }
  static std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> counting_wait(std::atomic<int>& count) {
    return [&count](std::chrono::nanoseconds) -> boost::asio::awaitable<void> {
      ++count;
      co_await runtime::pause_for(std::chrono::hours{1});
    };
  }
  // Every task spawned so far has run up to its first wait: the runtime has one thread.
  void settle() {
    runtime_.block_on([]() -> boost::asio::awaitable<void> { co_return; }());
  }

  runtime::TaskRuntime runtime_{1};
  std::atomic<int> health_waits_{0};
  std::atomic<int> check_waits_{0};
};

TEST_F(UpdaterStartupTest, ResultFileOfAFailedInstall) {
  for (const auto& c : corvane::testing::failed_result_files()) {
    SCOPED_TRACE(c.name);
    fs::remove(config_dir() / records::kReceiptQueueFile);
    fs::remove(logging::hub_home_dir() / records::kDiagQueueFile);
    UpdateState state;
    state.pending_version = "1.2.4";
    write_state(state);
    corvane::testing::write_file(result_file(), c.body);

    process_service_result_file(config_dir(), *clock_);

    EXPECT_FALSE(fs::exists(result_file()));
    corvane::testing::expect_failure_recorded(c, "1.2.4", journal(), load_update_state(), receipts());
    // The updater's one time form: UTC with "+00:00".
    const std::string at = load_update_state().last_install_failure.value_or(LastInstallFailure{}).at;
    EXPECT_TRUE(at.ends_with("+00:00")) << at;
    EXPECT_EQ(parse_rfc3339(at), clock_->wall_now()) << at;
  }
}

TEST_F(UpdaterStartupTest, ResultFileThatNeedsNothingOrCannotBeRead) {
  // Accepted and installed: removed, nothing else.
  UpdateState state;
  state.available_version = "1.2.4";
  write_state(state);
  const std::string before = corvane::testing::read_file(state_file());
  corvane::testing::write_file(result_file(), R"({"v":1,"ok":true,"installer_exit_code":0,"relaunched":true})");
  process_service_result_file(config_dir(), *clock_);
  EXPECT_FALSE(fs::exists(result_file()));
  EXPECT_EQ(corvane::testing::read_file(state_file()), before);
  EXPECT_THAT(journal(), IsEmpty());
  EXPECT_THAT(receipts(), IsEmpty());

  // Not JSON: kept and reported at every start.
  corvane::testing::write_file(result_file(), "{\"ok\": fal");
  process_service_result_file(config_dir(), *clock_);
  process_service_result_file(config_dir(), *clock_);
  EXPECT_TRUE(fs::exists(result_file()));
  int parse_warnings = 0;
  for (const auto& line : warnings()) parse_warnings += line.starts_with("updater 终局结果文件解析失败（") ? 1 : 0;
  EXPECT_EQ(parse_warnings, 2);
  EXPECT_FALSE(load_update_state().last_install_failure);

  // A link in its place is not followed.
  fs::remove(result_file());
  const fs::path elsewhere = dir_.path() / "elsewhere.json";
  corvane::testing::write_file(elsewhere, "{}");
  fs::create_symlink(elsewhere, result_file());
  process_service_result_file(config_dir(), *clock_);
  EXPECT_TRUE(warned("updater 终局结果文件读失败（"));
  EXPECT_TRUE(fs::is_symlink(result_file()));
  EXPECT_FALSE(load_update_state().last_install_failure);
}

TEST_F(UpdaterStartupTest, NormalStartClearsTheRunningVersionsAnnouncementAndStartsTheTasks) {
  UpdateState state;
  state.available_version = kRunning;
  state.available_notes = "old notes";
  state.pending_version = kRunning;
  state.pending_command_id = "cmd-3";
  write_state(state);
  corvane::testing::write_file(config_dir() / kUpdateSettingsFile,
                               R"({"autoUpdate":false,"confirmBeforeInstall":true,"settingsV":2})");
  corvane::testing::write_file(result_file(), R"({"ok":true})");
  auto tray = std::make_shared<FakeTray>();

  init_updater(shared_, runtime_, false, options());
  settle();

  const UpdateState after = load_update_state();
  EXPECT_FALSE(after.available_version);
  EXPECT_FALSE(after.available_notes);
  EXPECT_FALSE(shared_->last_check_result());
  shared_->set_update_tray_tooltip(tray);
  EXPECT_EQ(tray->tooltips().back(), kProduct);
  EXPECT_EQ(*shared_->settings.read_blocking(), (UpdateSettings{false, true, 2}));
  ASSERT_TRUE(shared_->installer());
  EXPECT_EQ(shared_->installer()->name(), "updater-service");
  // The start of the pending version is reported to its command.
  const auto queued = receipts();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].command_id, "cmd-3");
  EXPECT_EQ(queued[0].stage, "health_check");
  EXPECT_EQ(queued[0].detail, (json{{"version", kRunning}}));
  EXPECT_FALSE(fs::exists(result_file()));
  // Every task runs: the runner holds the command slot, the print watch listens, the health watch
  // and the scheduled check wait, and the self-registration looked for the agent.
  EXPECT_TRUE(hub_->upgrade_commands.get()->runner_attached_for_tests());
  EXPECT_EQ(health_waits_.load(), 1);
  EXPECT_EQ(check_waits_.load(), 1);
  EXPECT_TRUE(corvane::testing::eventually([&] {
    return !log_.messages("INFO").empty() &&
           std::ranges::count(log_.messages("INFO"),
                              std::string("updater 服务未注册且安装目录无服务 exe，跳过自注册（发版暂存缺失）")) == 1;
  }));
  runtime_.stop();
}

TEST_F(UpdaterStartupTest, NormalStartSeedsAnotherAvailableVersion) {
  UpdateState state;
  state.available_version = "1.2.4";
  state.available_notes = "fixes";
  state.available_published_at = "2025-06-01 8:30:00.0 +00:00:00";
  write_state(state);
  init_updater(shared_, runtime_, false, options());
  EXPECT_EQ(shared_->last_check_result(),
            (UpdateCheckResult{true, kRunning, "1.2.4", "fixes", "2025-06-01 8:30:00.0 +00:00:00"}));
  EXPECT_EQ(load_update_state(), state);
  runtime_.stop();
}

TEST_F(UpdaterStartupTest, YieldedStartOnlyLoadsTheSettings) {
  UpdateState state;
  state.available_version = kRunning;
  state.pending_version = kRunning;
  state.pending_command_id = "cmd-3";
  write_state(state);
  const std::string before = corvane::testing::read_file(state_file());
  corvane::testing::write_file(config_dir() / kUpdateSettingsFile, R"({"autoUpdate":false})");
  corvane::testing::write_file(result_file(), R"({"ok":false})");
  auto tray = std::make_shared<FakeTray>();

  init_updater(shared_, runtime_, true, options());
  settle();

  EXPECT_EQ(corvane::testing::read_file(state_file()), before);
  EXPECT_TRUE(fs::exists(result_file()));
  EXPECT_THAT(receipts(), IsEmpty());
  EXPECT_FALSE(shared_->last_check_result());
  // The old settings file was rewritten in the current form.
  EXPECT_THAT(corvane::testing::read_file(config_dir() / kUpdateSettingsFile), HasSubstr("\"settingsV\""));
  EXPECT_FALSE(shared_->settings.read_blocking()->auto_update);
  ASSERT_TRUE(shared_->installer());
  EXPECT_FALSE(hub_->upgrade_commands.get()->runner_attached_for_tests());
  EXPECT_EQ(health_waits_.load(), 0);
  EXPECT_EQ(check_waits_.load(), 0);
  shared_->set_update_tray_tooltip(tray);
  EXPECT_EQ(tray->tooltips().back(), std::string(kProduct) + "（有新版本 " + kRunning + " 可用）");
}

// ---- page commands ----

TEST_F(UpdaterStartupTest, BootNoticeIsShownOnce) {
  UpdateState state;
  state.rolled_back_from = "1.2.4";
  state.last_good_version = kRunning;
  write_state(state);
  EXPECT_EQ(cmd_get_boot_notice(), "1.2.4");
  EXPECT_EQ(cmd_get_boot_notice(), std::nullopt);
  const UpdateState after = load_update_state();
  EXPECT_FALSE(after.rolled_back_from);
  EXPECT_EQ(after.last_good_version, kRunning);
}

TEST_F(UpdaterStartupTest, SettingsCommandsSaveReplaceAndLog) {
  *shared_->settings.write_blocking() = UpdateSettings{true, false, 2};
  cmd_set_update_settings(*shared_, false);
  EXPECT_EQ(*shared_->settings.read_blocking(), (UpdateSettings{false, false, 2}));
  EXPECT_EQ(load_update_settings(), (UpdateSettings{false, false, 2}));
  cmd_set_confirm_before_install(*shared_, true);
  EXPECT_EQ(*shared_->settings.read_blocking(), (UpdateSettings{false, true, 2}));
  EXPECT_EQ(load_update_settings(), (UpdateSettings{false, true, 2}));
  EXPECT_THAT(log_.messages("INFO"), Contains("全自动升级开关已设置为: false"));
  EXPECT_THAT(log_.messages("INFO"), Contains("安装前确认已设置为: true"));

  cmd_dismiss_update_banner("1.2.4");
  EXPECT_EQ(load_update_state().dismissed_version, "1.2.4");
  EXPECT_THAT(log_.messages("INFO"), Contains("用户关掉了 v1.2.4 的更新提示横幅"));
}

TEST_F(UpdaterStartupTest, StatusOfALiveUpdater) {
  UpdateState state;
  state.dismissed_version = "1.2.2";
  state.pending_version = kRunning;
  state.pending_from = "1.2.2";
  state.boot_attempts = 1;
  state.auto_updated_to = kRunning;
  write_state(state);
  *shared_->settings.write_blocking() = UpdateSettings{false, false, 2};
  shared_->set_last_check_result(UpdateCheckResult{true, kRunning, "1.2.4", std::nullopt, std::nullopt});
  shared_->set_last_probe(HealthProbe{true, false, true});
  // A build without an update key, whose last check failed for it.
  shared_->set_update_facility_config_for_tests(std::make_shared<UpdateFacilityConfig>(
      UpdateFacilityConfig{.endpoint = "https://downloads.example/latest.json", .channel = "stable"}));
  shared_->set_last_check_error("check_blocked");
  UpdateProgress progress;
  progress.version = "1.2.4";
  progress.phase = std::string(kPhaseDownloading);
  progress.downloaded_bytes = 10;
  shared_->set_update_progress(progress);
  cloud::RemoteUpgradeHandoff command{
      .id = "cmd-1", .kind = "upgrade", .target_version = "1.2.4", .origin = "platform"};
  const auto attachment = hub_->upgrade_commands.get()->attach_runner();
  ASSERT_TRUE(hub_->upgrade_commands.get()->try_start_remote_upgrade(command));

  EXPECT_EQ(
      update_status_json(cmd_get_update_status(*shared_, kRunning)),
      R"({"currentVersion":"1.2.3","autoUpdate":false,)"
      R"("pendingInstall":{"version":"1.2.4","phase":"downloading","secondsLeft":0,"postponesLeft":0,)"
      R"("downloadedBytes":10,"totalBytes":null,"postponeReason":null,"resumeAt":null},)"
      R"("availableUpdate":{"available":true,"currentVersion":"1.2.3","version":"1.2.4","notes":null,"publishedAt":null},)"
      R"("rollback":{"available":false,"version":null,"reason":"还没有上一版本的信息（联网检查一次更新后即可用）"},)"
      R"("dismissedVersion":"1.2.2","printBusy":false,)"
      R"("pendingHealth":{"version":"1.2.3","fromVersion":"1.2.2","bootAttempts":1,"configOk":true,"wsOk":false,"cloudOk":true},)"
      R"("autoUpdatedTo":"1.2.3","autoUpdatedNotes":null,"autoUpdatedOrigin":null,)"
      R"("remoteUpgrade":{"command_id":"cmd-1","kind":"upgrade","target_version":"1.2.4","origin":"platform",)"
      R"("stage":"acked","detail":null},"lastInstallFailure":null,)"
      R"("checkBlocked":"no_update_key","lastCheckError":"check_blocked"})");
}

TEST_F(UpdaterStartupTest, ReadySignalRunsOneHealthTick) {
  UpdateState state;
  state.pending_version = "1.2.9";  // not this build: nothing waits for a confirmation
  write_state(state);
  HealthOptions health;
  health.running_version = kRunning;
  health.settle = std::chrono::nanoseconds{0};
  cmd_mark_app_ready(*shared_, health);
  EXPECT_TRUE(shared_->app_ready.load());
  EXPECT_TRUE(shared_->health_confirmed.load());
}

}  // namespace
}  // namespace corvane::app::testing
