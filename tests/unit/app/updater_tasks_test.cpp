// The updater's background tasks: the scheduled check with its waits held by the test, the runner
// of cloud-issued upgrade commands, and the print activity watch.
#include "app/updater/updater_tasks.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/notify.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/unit/app/update_check_fixture.hpp"

namespace corvane::app::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using corvane::testing::eventually;

// The scheduled check's waits: each is recorded and lasts until the test releases it.
class WaitGate {
 public:
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> wait() {
    return [this](std::chrono::nanoseconds duration) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lock(mutex_);
        asked_.push_back(duration);
      }
      co_await release_.notified();
    };
  }
  void release() { release_.notify_one(); }
  std::vector<std::chrono::nanoseconds> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  // Whether the task has come to its n-th wait.
  bool reached(std::size_t n) {
    return eventually([&] { return asked().size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> asked_;
  runtime::Notify release_;
};

struct StarterCall {
  std::string version;
  std::uint64_t generation = 0;
  bool confirm = false;
};

class UpdaterTasksTest : public UpdaterCloudTest {
 protected:
  void TearDown() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Runs `task` on a runtime thread of its own for the rest of the test.
  void spawn(boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(io_, std::move(task), [this](std::exception_ptr) { ended_ = true; });
    thread_ = std::thread([this] { io_.run(); });
  }

  void start_periodic_check(bool with_starter = true) {
    PeriodicCheckOptions options;
    options.first_delay = 7s;
    options.interval = 11s;
    options.wait = gate_.wait();
    if (with_starter) {
      options.start_automatic_update = [this](UpdateRecord update, std::shared_ptr<UpdaterShared>,
                                              std::uint64_t generation, bool confirm) {
        std::lock_guard lock(mutex_);
        starts_.push_back({update.version, generation, confirm});
      };
    }
    spawn(periodic_update_check(shared_, std::move(options)));
  }
  void set_settings(bool auto_update, bool confirm) {
    auto settings = shared_->settings.write_blocking();
    settings->auto_update = auto_update;
    settings->confirm_before_install = confirm;
  }
  std::vector<StarterCall> starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }

  corvane::testing::LogCapture log_ = corvane::testing::LogCapture::of_target("quillory_corvane::updater::tasks");
  WaitGate gate_;
  std::mutex mutex_;
  std::vector<StarterCall> starts_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::thread thread_;
  std::atomic<bool> ended_{false};
};

TEST_F(UpdaterTasksTest, FoundUpdateIsOnlyAnnouncedWhenAutomaticUpdateIsOff) {
  set_settings(false, false);
  json offered = manifest("1.2.4");
  offered.erase("notes");
  route(kChannelPath, {{"json", offered}});
  start_periodic_check();
  ASSERT_TRUE(gate_.reached(1));
  EXPECT_EQ(hits(kChannelPath), 0u);  // nothing before the first delay
  gate_.release();
  ASSERT_TRUE(gate_.reached(2));

  EXPECT_EQ(gate_.asked(), (std::vector<std::chrono::nanoseconds>{7s, 11s}));
  EXPECT_EQ(app_->payloads(kEventUpdateAvailable), (std::vector<json>{{{"version", "1.2.4"}, {"notes", nullptr}}}));
  EXPECT_TRUE(starts().empty());
  EXPECT_EQ(shared_->install_generation(), 0u);
  EXPECT_EQ(log_.messages("INFO"), (std::vector<std::string>{"发现新版本 v1.2.4，全自动升级已关闭，等用户手动更新"}));
}

TEST_F(UpdaterTasksTest, AutomaticUpdateStartsOnceWithTheNextGeneration) {
  set_settings(true, true);
  (void)shared_->next_install_generation();
  route(kChannelPath, {{"json", manifest("1.2.4")}});
  start_periodic_check();
  ASSERT_TRUE(gate_.reached(1));
  gate_.release();
  ASSERT_TRUE(gate_.reached(2));

  const auto calls = starts();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].version, "1.2.4");
  EXPECT_EQ(calls[0].generation, 2u);
  EXPECT_TRUE(calls[0].confirm);
  EXPECT_EQ(shared_->install_generation(), 2u);
  EXPECT_EQ(app_->payloads(kEventUpdateAvailable), (std::vector<json>{{{"version", "1.2.4"}, {"notes", "fixes"}}}));
}

TEST_F(UpdaterTasksTest, WithoutAStarterAFoundUpdateIsAnnouncedAndNothingStarts) {
  set_settings(true, false);
  route(kChannelPath, {{"json", manifest("1.2.4")}});
  start_periodic_check(false);
  ASSERT_TRUE(gate_.reached(1));
  gate_.release();
  ASSERT_TRUE(gate_.reached(2));
  EXPECT_EQ(app_->payloads(kEventUpdateAvailable).size(), 1u);
  EXPECT_EQ(shared_->install_generation(), 0u);
}

TEST_F(UpdaterTasksTest, FailedCheckIsLoggedAndTriedAgainOnlyAfterAFullInterval) {
  route(kChannelPath, {{"status", 404}});
  start_periodic_check();
  ASSERT_TRUE(gate_.reached(1));
  gate_.release();
  ASSERT_TRUE(gate_.reached(2));
  EXPECT_EQ(
      log_.messages("WARN"),
      (std::vector<std::string>{
          "定时检查更新失败: 检查更新失败，请确认网络通畅后重试。（Could not fetch a valid release JSON from the remote）"}));
  EXPECT_EQ(gate_.asked().back(), 11s);
  EXPECT_EQ(hits(kChannelPath), 1u);

  // The next round, after the interval: nothing newer now.
  route(kChannelPath, {{"status", 204}});
  gate_.release();
  ASSERT_TRUE(gate_.reached(3));
  EXPECT_EQ(hits(kChannelPath), 3u);  // the failed check; the next one and its rollback entry
  EXPECT_EQ(log_.messages("DEBUG"), (std::vector<std::string>{"定时检查更新：已是最新版本"}));
  EXPECT_TRUE(app_->payloads(kEventUpdateAvailable).empty());
  EXPECT_TRUE(starts().empty());
}

cloud::RemoteUpgradeHandoff command(std::string id) {
  return {.id = std::move(id), .kind = "upgrade", .target_version = "1.2.4", .origin = "cloud", .hub_row_id = "r1"};
}

TEST_F(UpdaterTasksTest, RunnerCarriesOutEachQueuedCommandOnce) {
  const auto commands = hub_->upgrade_commands.get();
  std::mutex mutex;
  std::vector<cloud::RemoteUpgradeHandoff> executed;
  spawn(remote_upgrade_runner(
      shared_,
      [&](std::shared_ptr<UpdaterShared> given, cloud::RemoteUpgradeHandoff handoff) -> boost::asio::awaitable<void> {
        EXPECT_EQ(given, shared_);
        std::lock_guard lock(mutex);
        executed.push_back(std::move(handoff));
        co_return;
      }));
  auto count = [&] {
    std::lock_guard lock(mutex);
    return executed.size();
  };
  ASSERT_TRUE(eventually([&] { return commands->runner_attached_for_tests(); }));
  ASSERT_TRUE(commands->try_start_remote_upgrade(command("c1")));
  ASSERT_TRUE(eventually([&] { return count() == 1; }));
  ASSERT_TRUE(commands->try_start_remote_upgrade(command("c2")));
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  EXPECT_FALSE(commands->take_queued_remote_command().has_value());
  std::lock_guard lock(mutex);
  EXPECT_EQ(executed, (std::vector<cloud::RemoteUpgradeHandoff>{command("c1"), command("c2")}));
}

TEST_F(UpdaterTasksTest, RunnerWithoutAnExecutorNeverAttaches) {
  corvane::testing::run_coro(remote_upgrade_runner(shared_, {}));
  const auto commands = hub_->upgrade_commands.get();
  EXPECT_FALSE(commands->runner_attached_for_tests());
  EXPECT_FALSE(commands->try_start_remote_upgrade(command("c1")));
}

TEST_F(UpdaterTasksTest, CompletedPrintJobSetsTheLastPrintActivity) {
  spawn(print_activity_watch(shared_, hub_->events().subscribe()));
  clock_->advance(90s);
  EXPECT_EQ(hub_->events().publish(ws::PrintJobCompleted{.job_id = "j1", .ok = true}), 1u);
  ASSERT_TRUE(eventually([&] { return shared_->last_print_activity().has_value(); }));
  EXPECT_EQ(shared_->last_print_activity(), clock_->mono_now());
}

TEST_F(UpdaterTasksTest, PrintWatchIgnoresOtherEventsGoesOnAfterLaggingAndEndsWithTheChannel) {
  // Only other events, then the end of the channel.
  {
    runtime::BroadcastSender<ws::HubEventItem> sender(4);
    auto receiver = sender.subscribe();
    sender.send({ws::DeviceStatusChanged{"scale-1", "connected"}, ws::ToAuthenticated{}});
    sender.close();
    corvane::testing::run_coro(print_activity_watch(shared_, std::move(receiver)));
    EXPECT_EQ(shared_->last_print_activity(), std::nullopt);
  }
  // A receiver that fell behind still sees the print job after the missed events.
  runtime::BroadcastSender<ws::HubEventItem> sender(4);
  auto receiver = sender.subscribe();
  for (int i = 0; i < 10; ++i) sender.send({ws::DeviceStatusChanged{"scale-1", "connected"}, ws::ToAuthenticated{}});
  sender.send({ws::PrintJobCompleted{.job_id = "j2", .ok = false}, ws::ToConnection{7}});
  sender.close();
  corvane::testing::run_coro(print_activity_watch(shared_, std::move(receiver)));
  EXPECT_EQ(shared_->last_print_activity(), clock_->mono_now());
}

}  // namespace
}  // namespace corvane::app::testing
