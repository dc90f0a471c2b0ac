// The version-change task on a real hub state with a fake check table: its log line, the wake of
// the bindings sync pass, the stored report and the recorded version, and a config.toml that cannot
// be written.
#include "app/version_change.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_test_support.hpp"
#include "core/config/config_store.hpp"
#include "core/records/selfcheck_report.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/pairing_state.hpp"
#include "tests/fakes/fake_selfcheck_table.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

class VersionChangeTask : public ::testing::Test {
 protected:
  std::shared_ptr<hub::HubState> start(std::optional<std::string> last_run_version) {
    config::HubConfig config = config::default_hub_config();
    config.hub.last_run_version = std::move(last_run_version);
    return testing::saved_hub_state(std::move(config), {}, nullptr);
  }
  void run(const std::shared_ptr<hub::HubState>& hub) { runtime_.block_on(version_change_task(hub, fake_.table())); }
  bool permit(runtime::Notify& wake) { return runtime_.block_on(wake.wait_for(0s)); }
  static fs::path folder() { return *config::config_dir(); }

  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").c_str()};
  corvane::testing::LogCapture log_;
  corvane::testing::FakeSelfCheck fake_;
  runtime::TaskRuntime runtime_{1, "version"};
};

TEST_F(VersionChangeTask, AChangedVersionWakesTheSyncStoresTheReportAndRecordsTheVersion) {
  struct Case {
    std::optional<std::string> stored;
    const char* shown;
  };
  for (const Case& c : {Case{std::nullopt, "未记录"}, Case{"0.2.33 ", "0.2.33 "},
                        Case{" " CORVANE_VERSION, " " CORVANE_VERSION}, Case{"0.0.1", "0.0.1"}}) {
    SCOPED_TRACE(c.shown);
    fs::remove_all(folder());
    auto hub = start(c.stored);
    run(hub);
    EXPECT_TRUE(log_.contains(std::string("Hub 版本变更（上次 ") + c.shown +
                              " → 当前 " CORVANE_VERSION "）：强制重同步名册并重跑自检"));
    EXPECT_TRUE(permit(hub->pairing().bindings_wake));
    EXPECT_FALSE(permit(hub->pairing().bindings_wake));  // one wake

    const std::optional<records::SelfCheckReport> report = records::read_selfcheck_file(folder());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->hub_version, CORVANE_VERSION);
    EXPECT_EQ(report->items.size(), 13u);

    auto saved = config::load_config(nullptr);
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_EQ(saved->hub.last_run_version, std::optional<std::string>(CORVANE_VERSION));
    EXPECT_EQ(hub->config.read_blocking()->hub.last_run_version, std::optional<std::string>(CORVANE_VERSION));
    EXPECT_FALSE(log_.contains("回写 last_run_version 失败"));
  }
}

TEST_F(VersionChangeTask, AConfigFileThatCannotBeWrittenIsLoggedAndTheReportIsStillStored) {
  auto hub = start("0.0.1");
  const fs::path file = *config::config_path();
  fs::remove(file);
  fs::create_directory(file);  // config.toml is a folder now
  run(hub);
  EXPECT_TRUE(log_.contains("回写 last_run_version 失败（下次启动将再刷新一次）: "));
  const std::optional<records::SelfCheckReport> report = records::read_selfcheck_file(folder());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->hub_version, CORVANE_VERSION);
  // Kept in memory, so a later save by another part records it.
  EXPECT_EQ(hub->config.read_blocking()->hub.last_run_version, std::optional<std::string>(CORVANE_VERSION));
  EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(VersionChangeTask, TheChecksRunOnTheCopyTakenBeforeThem) {
  auto hub = start(std::nullopt);
  fake_.hold_body("clock");
  auto task = std::async(std::launch::async, [&] { run(hub); });
  ASSERT_TRUE(corvane::testing::eventually([&] { return fake_.body_calls("clock") == 1; }));
  {
    // No lock is held while the checks run: a writer gets through.
    auto live = hub->config.write_blocking();
    live->hub.setup_done = true;
  }
  fake_.release();
  task.get();
  auto saved = config::load_config(nullptr);
  ASSERT_TRUE(saved) << saved.error().text;
  // The task's save writes the configuration as it is at the end, with the other writer's change.
  EXPECT_TRUE(saved->hub.setup_done);
  EXPECT_EQ(saved->hub.last_run_version, std::optional<std::string>(CORVANE_VERSION));
}

}  // namespace
}  // namespace corvane::app
