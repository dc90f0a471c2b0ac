// The health confirmation of a freshly installed version: when a tick probes, what each probe
// result reads, and one confirmation when ticks race.
#include "app/updater/health.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/cloud/device_ledger.hpp"
#include "core/cloud/realtime_channel.hpp"
#include "core/hub/hub_state.hpp"
#include "core/hub/upgrade_commands.hpp"
#include "core/records/upgrade_receipts.hpp"
#include "core/ws/hub_parts.hpp"
#include "core/ws/server_status.hpp"
#include "tests/fakes/fake_app_handle.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/hub_log_lines.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::app::testing::FakeApp;
using corvane::testing::LogCapture;
using corvane::testing::write_file;

// Serves both as the running version in options() and as the pending version saved by pending(). A
// tick probes while the two are equal. The expected log texts spell out 1.4.2 and 1.4.1, so a
// change here must be carried into them.
constexpr const char* kRunning = "1.4.2";
const WallTime kNow{std::chrono::seconds{1'767'000'000}};

// Starts each test from a hub that would pass: config.toml exists, the local service runs, the app
// has signalled ready, and no cloud link is set up. A test then spoils or adds one thing, so a
// changed probe result points at that thing.
class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(config());
    write_file(config() / "config.toml", "[hub]\n");
    hub_->server().set_ws_state(ws::WsServerState::kRunning);
    shared_->app_ready.store(true);
    // Writes a log without any lines, so a test that needs a cloud line must add it itself.
    log_lines({});
  }

  fs::path config() const { return dir_.path() / "QuilloryHub"; }

  // Ages count back from kNow, not from the test clock. An age of 30 is a line at kNow - 30 s, and
  // a negative age is a line in the future. Advancing the clock afterwards makes the lines older
  // for the probe.
  void log_lines(const std::vector<corvane::testing::AgedLogLine>& lines) {
    corvane::testing::write_hub_log_lines(dir_.path(), kNow, lines);
  }

  // With the defaults the hub has a cloud link, so the probe looks for a cloud line in the log.
  // The token is reset explicitly in the other case because a loop calls this repeatedly on the
  // same hub and an earlier hash would remain.
  void use_cloud(bool enabled = true, bool token = true) {
    auto config = hub_->config.write_blocking();
    config->cloud.enabled = enabled;
    config->cloud.supabase_url = "https://backend.example";
    config->cloud.supabase_anon_key = "anon";
    config->cloud.organization_id = "org-1";
    if (token)
      config->hub.token_hash = "hash";
    else
      config->hub.token_hash.reset();
  }

  // Saves the state an installation from 1.4.1 to 1.4.2 leaves behind. Without a time,
  // pending_since stays unset, and the probe falls back to a fixed age limit for log lines.
  void pending(std::optional<WallTime> since, std::optional<std::string> command = std::nullopt) {
    UpdateState state;
    state.pending_version = kRunning;
    state.pending_from = "1.4.1";
    state.boot_attempts = 1;
    if (since) state.pending_since = format_rfc3339(*since, TimeForm::kOffset);
    state.pending_command_id = command;
    save_update_state(state);
  }

  HealthOptions options() const { return HealthOptions{.running_version = kRunning}; }
  // Moves the clock by exactly the shortest wait at which a tick probes; 44 s is still too early.
  void settle() { clock_->advance(45s); }

  // Declared first because the environment values below are built from its path, and members are
  // initialized in declaration order. The environment must in turn be set before the hub and the
  // updater state are created.
  corvane::testing::TempDir dir_;
  corvane::testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  corvane::testing::ScopedEnv home_{"HOME", dir_.path().c_str()};
  corvane::testing::ScopedEnv zone_{"TZ", "Asia/Shanghai"};
  // The hub and the updater state share this clock, so one advance moves time for both.
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(kNow);
  std::shared_ptr<hub::HubState> hub_ =
      ws::create_hub_state(config::HubConfig{}, hub::HubStateOptions{clock_, nullptr});
  std::shared_ptr<UpdaterShared> shared_ =
      std::make_shared<UpdaterShared>(std::make_shared<FakeApp>(), hub_, "Quillory Corvane", clock_);
};

// Two gates are tested one at a time: first ready but 44 s old, then 45 s old but not ready. Only
// with both open does a tick record a probe.
TEST_F(HealthTest, ATickProbesOnlyAfterTheReadySignalAndTheSettleTime) {
  pending(kNow - 60s);
  clock_->advance(44s);
  health_tick(*shared_, options());
  // A default HealthProbe means that no tick has probed yet.
  EXPECT_EQ(shared_->last_probe(), HealthProbe{});

  shared_->app_ready.store(false);
  clock_->advance(1s);
  health_tick(*shared_, options());
  EXPECT_EQ(shared_->last_probe(), HealthProbe{});

  // No time passes between this store and the tick that probes, so the settle time is not counted
  // from the ready signal.
  shared_->app_ready.store(true);
  hub_->server().set_ws_state(ws::WsServerState::kPortInUseOther);
  auto log = LogCapture::of_target("quillory_corvane::updater");
  health_tick(*shared_, options());
  // The fields are configuration, local service and cloud, in the order of the log line. The
  // occupied port fails the middle one, while the cloud part passes because this hub has no cloud
  // link.
  EXPECT_EQ(shared_->last_probe(), (HealthProbe{true, false, true}));
  EXPECT_EQ(log.messages("INFO"),
            std::vector<std::string>{"升级后自检（v1.4.2）：配置 OK / 本地服务 未通过 / 云端 OK"});
  // A failed probe decides nothing: the version stays pending on disk and unconfirmed, so a later
  // tick can try again.
  EXPECT_FALSE(shared_->health_confirmed.load());
  EXPECT_EQ(load_update_state().pending_version, kRunning);
}

TEST_F(HealthTest, NoPendingVersionOfThisBuildEndsTheWatchWithoutAProbe) {
  settle();
  for (const std::optional<std::string>& version :
       {std::optional<std::string>{}, std::optional<std::string>{"1.5.0"}}) {
    UpdateState state;
    state.pending_version = version;
    save_update_state(state);
    // A new object for each case, because a confirmation or probe left from the previous case
    // would hide what this tick does. Its settle time has to pass anew, hence the advance below.
    auto shared = std::make_shared<UpdaterShared>(std::make_shared<FakeApp>(), hub_, "Quillory Corvane", clock_);
    shared->app_ready.store(true);
    clock_->advance(45s);
    health_tick(*shared, options());
    EXPECT_TRUE(shared->health_confirmed.load());
    EXPECT_EQ(shared->last_probe(), HealthProbe{});
  }
}

// The install time is an inclusive lower bound: with the install 30 s ago, a line aged 30 s counts
// and one aged 31 s does not. Without an install time the bound is an age of 600 s, also
// inclusive. Lines later than now do not count.
TEST_F(HealthTest, CloudLinkCountsOnlyLinesSinceTheInstall) {
  // The marker text is followed by details of the row and devices, so the probe has to find it
  // inside the line instead of comparing the whole message.
  const std::string ledger = std::string(cloud::kLedgerSyncDoneText) + "：hub=row-1，打印机 1 台、电子秤 0 台";
  const std::string realtime(cloud::kRealtimeSubscribedText);
  const struct {
    const char* name;
    std::optional<WallTime> since;
    std::vector<corvane::testing::AgedLogLine> lines;
    bool cloud_ok;
  } cases[] = {
      {"ledger line 1 s before the install", kNow - 30s, {{31, ledger}}, false},
      {"ledger line at the install", kNow - 30s, {{30, ledger}}, true},
      {"realtime line after the install", kNow - 30s, {{31, ledger}, {5, realtime}}, true},
      {"only a line in the future", kNow - 30s, {{-5, realtime}}, false},
      {"no cloud line", kNow - 30s, {{5, "Realtime 订阅超时"}}, false},
      {"no install time, 600 s old", std::nullopt, {{600, realtime}}, true},
      {"no install time, 601 s old", std::nullopt, {{601, realtime}}, false},
  };
  // Without a configured link the cloud part would pass at once and the log lines would not
  // matter.
  use_cloud();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pending(c.since);
    log_lines(c.lines);
    // Calls the probe directly, which skips the ready and settle gates of a tick. The clock stays
    // at kNow, so the ages in the table are exact.
    EXPECT_EQ(probe_health(*shared_), (HealthResult{true, true, c.cloud_ok}));
  }

  SCOPED_TRACE("unreadable log");
  fs::remove(dir_.path() / ".quillory-hub" / "hub.log");
  EXPECT_FALSE(probe_health(*shared_).cloud_ok);
}

// The log has no lines here, so a passing cloud part can come only from the missing link. Each
// case takes away one condition and keeps the other, which shows that either is enough.
TEST_F(HealthTest, AHubWithoutTheCloudLinkIsCloudOkAtOnce) {
  pending(kNow - 30s);
  const struct {
    const char* name;
    bool enabled;
    bool token;
  } cases[] = {{"cloud off", false, true}, {"no token hash", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_cloud(c.enabled, c.token);
    EXPECT_TRUE(probe_health(*shared_).cloud_ok);
  }
}

TEST_F(HealthTest, ConfigurationProbe) {
  pending(kNow - 30s);
  use_cloud();  // no cloud line in the log: only the held lock makes the cloud link count
  {
    // The probe runs on the thread that holds the write lock, so it must not wait for that lock or
    // the test would hang. It reports the configuration as failed and, unable to see the cloud
    // settings, lets the cloud part pass.
    auto writer = hub_->config.write_blocking();
    EXPECT_EQ(probe_health(*shared_), (HealthResult{false, true, true}));
  }
  // Once the lock is free the results swap: the configuration reads well, and the configured link
  // is found to have no line.
  EXPECT_EQ(probe_health(*shared_), (HealthResult{true, true, false}));

  // Text where a number belongs makes the state file unreadable and fails the probe. A missing
  // state file is fine, as the next step shows, but a missing config.toml is not.
  write_file(config() / "update-state.json", "{\"boot_attempts\": \"one\"}");
  EXPECT_FALSE(probe_health(*shared_).config_ok);
  fs::remove(config() / "update-state.json");
  EXPECT_TRUE(probe_health(*shared_).config_ok);
  fs::remove(config() / "config.toml");
  EXPECT_FALSE(probe_health(*shared_).config_ok);
}

TEST_F(HealthTest, RacingTicksConfirmOnce) {
  pending(kNow - 30s, "cmd-1");
  {
    // pending() does not set the origin, so the saved state is loaded, completed and written back.
    UpdateState state = load_update_state();
    state.pending_origin = "cloud";
    save_update_state(state);
  }
  auto commands = hub_->upgrade_commands.get();
  const auto runner = commands->attach_runner();
  // The running command carries the same id as the pending one in the saved state, so the
  // confirmation can finish it and leave no remote upgrade in the snapshot below.
  ASSERT_TRUE(commands->try_start_remote_upgrade({"cmd-1", "upgrade", kRunning, "cloud", "row-1", false}));
  settle();
  auto log = LogCapture::of_target("quillory_corvane::updater");
  std::vector<std::thread> ticks;
  // All four ticks see the same shared state with both gates open, so each could confirm unless
  // confirming is made exclusive.
  for (int i = 0; i < 4; ++i) ticks.emplace_back([&] { health_tick(*shared_, options()); });
  for (auto& t : ticks) t.join();

  EXPECT_TRUE(shared_->health_confirmed.load());
  // Counts exact matches instead of searching for one, because a second confirmation line is the
  // failure this test looks for.
  std::size_t confirmed = 0;
  for (const auto& line : log.messages("INFO")) {
    if (line == "升级后自检通过：配置 OK / 本地服务 OK / 云端 OK（v1.4.1 → v1.4.2）") ++confirmed;
  }
  EXPECT_EQ(confirmed, 1u);
  EXPECT_NE(log.text().find("新版本 v1.4.2 健康确认通过，已记为稳定版本"), std::string::npos);
  const auto queue = records::load_receipt_queue(records::receipt_queue_path(config()));
  ASSERT_TRUE(queue.has_value());
  // The receipt queue is read from disk, and a tick that confirmed again would add a second
  // receipt for cmd-1.
  ASSERT_EQ(queue->size(), 1u);
  EXPECT_EQ((*queue)[0].command_id, "cmd-1");
  EXPECT_EQ((*queue)[0].stage, "succeeded");
  EXPECT_EQ((*queue)[0].detail, (nlohmann::json{{"version", kRunning}}));
  EXPECT_EQ(commands->snapshot_remote_upgrade(), std::nullopt);
  const UpdateState after = load_update_state();
  // Confirming moves the version from pending to last good in the saved state, so a later start
  // finds nothing left to confirm.
  EXPECT_EQ(after.pending_version, std::nullopt);
  EXPECT_EQ(after.last_good_version, kRunning);
  EXPECT_EQ(after.auto_updated_to, kRunning);
}

}  // namespace
}  // namespace corvane::app
