// The window's download-and-install command and the automatic update task, against the fake cloud
// as the update channel, download host and hub API, with packages signed by minisign.
#include "app/updater/download_install.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_router.hpp"
#include "app/feature_wiring.hpp"
#include "app/updater/update_state.hpp"
#include "app/updater/updater_tasks.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/runtime/timers.hpp"
#include "tests/support/eventually.hpp"
#include "tests/unit/app/app_test_support.hpp"
#include "tests/unit/app/install_flow_fixture.hpp"

namespace corvane::app::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using corvane::testing::run_coro;
using ::testing::ElementsAreArray;

// Runs the update download from both of its starting points, the window's command and the
// automatic task, and checks the answers, events, log lines and installs that follow. A test first
// makes the fake channel offer a package, or hands the task an update record, then drives the
// coroutine to its end and reads the outcome from shared_, the fake app and the fake installer.
// Both starting points use the install generation, the progress slot and the pending-install slot
// in shared_, so a newer start makes an older one give up. The automatic tests replace the task's
// waits with counted ones that return at once, so an hour of retries takes no real time.
class DownloadInstallTest : public InstallFlowFixture {
 protected:
  void SetUp() override {
    InstallFlowFixture::SetUp();
    intent_answers("row-a", json::array({{{"json", {{"command_id", "cmd-local"}}}}}));
  }

  // Blocks until the whole command has finished. The Result carries a failure's text; inside a
  // success, nullopt means that the install was handed over, and a word such as "deferred" or
  // "superseded" means that it was not.
  Result<std::optional<std::string>> command() { return run_coro(cmd_download_and_install_update(shared_)); }
};

// The channel is given two answers: 204 for the check itself, then the rollback entry. The command
// still ends as an error, but the rollback version has to be stored by then.
TEST_F(DownloadInstallTest, NoNewerReleaseAfterTheRollbackInformationWasRefreshed) {
  route_channel(
      {{"status", 204}},
      {{"json",
        {{"rollback", {{"version", "1.2.2"}, {"platforms", {{"linux-x86_64", {{"url", "https://h/r.deb"}}}}}}}}}});
  const auto answer = command();
  ASSERT_FALSE(answer.has_value());
  // Being up to date arrives as an error, because a successful nullopt is the answer of a finished
  // install.
  EXPECT_EQ(answer.error().text, kAlreadyLatest);
  EXPECT_EQ(load_update_state().cached_rollback_version, "1.2.2");
  EXPECT_EQ(shared_->last_check_result(),
            (UpdateCheckResult{false, "1.2.3", std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(DownloadInstallTest, DownloadsVerifiesAndHandsOver) {
  // In chunks of 300 bytes the 1000-byte package needs four, so the progress count has to add up
  // across chunks.
  const UpdateRecord update = offer_signed({{"chunked", true}, {"chunk_size", 300}});
  const auto answer = command();
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  EXPECT_EQ(*answer, std::nullopt) << "the program restarts: nothing is answered";
  ASSERT_EQ(installer_->installs().size(), 1u);
  EXPECT_EQ(installer_->installs()[0].update.version, "1.2.4");
  EXPECT_EQ(installer_->installs()[0].update.package_url, update.package_url);
  // The file in the inbox is named after the part of the URL behind its last slash; the + 1 skips
  // the slash itself.
  EXPECT_EQ(corvane::testing::read_file(inbox() / update.package_url.substr(update.package_url.rfind('/') + 1)),
            signed_package(release_comment("1.2.4")).bytes);
  EXPECT_EQ(app_->restarts.load(), 1);
  EXPECT_EQ(load_update_state().available_version, "1.2.4");
  // An install asked for at the window leaves pending_auto false, while the unattended run in
  // InstallsUnattendedWhenIdle sets it.
  EXPECT_FALSE(load_update_state().pending_auto);

  // Without Content-Length: totals and percents are null, the count grows to the size.
  const auto events = app_->payloads(kEventUpdateProgress);
  // With no events the loop would check nothing and events.back() would be undefined, so an empty
  // list ends the test here.
  ASSERT_FALSE(events.empty());
  for (const auto& event : events) {
    EXPECT_EQ(event["version"], "1.2.4");
    EXPECT_TRUE(event["totalBytes"].is_null()) << event;
    EXPECT_TRUE(event["percent"].is_null()) << event;
  }
  EXPECT_EQ(events.back()["downloadedBytes"], 1000);
}

// Print activity from a minute ago still counts as busy, and the command must find that out before
// it asks for the package.
TEST_F(DownloadInstallTest, PrintActivityDefersWithoutDownloading) {
  offer_signed();
  shared_->note_print_activity();
  clock_->advance(60s);
  const auto answer = command();
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  EXPECT_EQ(*answer, std::optional<std::string>("deferred"));
  EXPECT_EQ(package_hits(), 0u);
  // The window learns of the delay from the answer, so no event repeats it. The automatic task,
  // which answers nobody, emits one event per postponement.
  EXPECT_TRUE(app_->payloads(kEventUpdateDeferred).empty());
  const auto progress = shared_->current_update_progress();
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(progress->phase, kPhasePostponed);
  EXPECT_EQ(progress->postpone_reason, kPostponePrintBusy);
  // The countdown starts with the command, not with the print: the 60 s that passed before it are
  // not taken off the 3600.
  EXPECT_EQ(progress->seconds_left, 3600u);
  EXPECT_TRUE(installer_->installs().empty());
}

TEST_F(DownloadInstallTest, LaterCallSupersedesTheFirst) {
  offer_signed({{"chunk_size", 250}});
  std::optional<Result<std::optional<std::string>>> second;
  // The second call runs to its end while the first is still downloading.
  app_->on_emit = [this, &second](std::string_view event) {
    // The inner command emits progress events as well; without the check on second, this hook
    // would start a further command from within each one.
    if (event != kEventUpdateProgress || second) return;
    // Filled with a placeholder before the inner command runs, so that the check above already
    // holds while that command emits. Assigning just the result would leave second empty until the
    // inner run was over.
    second.emplace(Result<std::optional<std::string>>(std::nullopt));
    *second = run_coro(cmd_download_and_install_update(shared_));
  };
  const auto first = command();
  ASSERT_TRUE(first.has_value()) << first.error().text;
  // The outer call goes on after its emit, finds a newer start in place and ends with a word, not
  // an error.
  EXPECT_EQ(*first, std::optional<std::string>("superseded"));
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->has_value()) << second->error().text;
  EXPECT_EQ(**second, std::nullopt) << "the second one installed";
  // Two calls were under way, but a single install and a single restart may come of them.
  EXPECT_EQ(installer_->installs().size(), 1u);
  EXPECT_EQ(app_->restarts.load(), 1);
  EXPECT_EQ(shared_->take_pending_install(), std::nullopt);
}

// Three stages fail in turn: the package check, the channel and the installer. The first two put
// the cause in brackets behind a sentence for the user; the last answers with a fixed text that
// leaves out the installer's reason.
TEST_F(DownloadInstallTest, FailuresRejectWithTheUsersText) {
  // A package signed for another version.
  const UpdateRecord forged = serve(signed_package(release_comment("1.2.5")), "1.2.4");
  offer(forged);
  auto answer = command();
  ASSERT_FALSE(answer.has_value());
  EXPECT_THAT(answer.error().text,
              ::testing::StartsWith("下载更新失败，请检查网络后重试。（signature verification failed: "));
  EXPECT_THAT(answer.error().text, ::testing::EndsWith("）"));
  EXPECT_TRUE(installer_->installs().empty());
  // A package that failed its check must not stay in the slot from which installs are taken.
  EXPECT_EQ(shared_->take_pending_install(), std::nullopt);

  // The channel fails.
  route(kChannelPath, {{"status", 500}});
  answer = command();
  ASSERT_FALSE(answer.has_value());
  EXPECT_THAT(answer.error().text, ::testing::StartsWith("检查更新失败，请确认网络通畅后重试。（"));

  // The install flow fails.
  installer_ = std::make_shared<FakeUpdateInstaller>(std::string("updater_service_rejected:busy"));
  // The new installer has to go into shared_ as well as into the test's own pointer, or the counts
  // below would be read from an installer that the command does not use.
  shared_->set_installer(installer_);
  offer_signed();
  answer = command();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().text, kInstallNotCompleted);
  EXPECT_EQ(installer_->installs().size(), 1u);
  EXPECT_EQ(app_->restarts.load(), 0);
}

// Goes through the wired router instead of calling the coroutine, which also covers the binding of
// the command's name and the form of its reply.
TEST_F(DownloadInstallTest, WindowCommandAnswersThroughTheProgramsRouter) {
  ManagedState state;
  state.hub = hub_;
  state.updater = shared_;
  state.app = app_;
  CommandRouter router(state);
  wire_features(router);

  route(kChannelPath, {{"status", 204}});
  ReplyBox latest;
  ASSERT_TRUE(router.route("cmd_download_and_install_update", json::object(), latest.reply()));
  EXPECT_EQ(latest.wait_json(), json({{"error", kAlreadyLatest}}));

  offer_signed();
  shared_->note_print_activity();
  ReplyBox deferred;
  ASSERT_TRUE(router.route("cmd_download_and_install_update", json::object(), deferred.reply()));
  const auto answer = deferred.wait();
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  // The reply is JSON text, hence the quotes inside the string; command() sees the bare word.
  EXPECT_EQ(*answer, "\"deferred\"");
}

// ---- The automatic update ----

class AutoUpdateTest : public DownloadInstallTest {
 protected:
  // Runs the task with ticks that return at once, counting them; `at_tick` runs after each.
  void run(const UpdateRecord& update, bool confirm, std::function<void(int)> at_tick = {}) {
    AutoUpdateOptions options;
    options.wait = [this, at_tick](std::chrono::nanoseconds tick) -> boost::asio::awaitable<void> {
      // The task has to wait in steps of 5 s, so a five-minute postponement is 300 / 5 = 60 ticks.
      EXPECT_EQ(tick, 5s);
      ++ticks_;
      if (at_tick) at_tick(ticks_);
      co_return;
    };
    // Taking a new generation makes this run the latest start. Raising it again during a wait is
    // what ends the task early.
    run_coro(auto_update_task(update, shared_, shared_->next_install_generation(), confirm, options));
  }
  std::vector<std::string> infos_with(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& line : log_.messages("INFO")) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // This takes the pending install rather than just looking at it, so it belongs after any check
  // that still needs the package. If progress is still set, the && stops before the take.
  bool slots_empty() { return !shared_->current_update_progress() && !shared_->take_pending_install(); }

  int ticks_ = 0;
};

// With no confirmation asked for and no printing, the task goes from download to restart without a
// single wait.
TEST_F(AutoUpdateTest, InstallsUnattendedWhenIdle) {
  const UpdateRecord update = offer_signed();
  run(update, false);
  ASSERT_EQ(installer_->installs().size(), 1u);
  EXPECT_EQ(installer_->installs()[0].update, update);
  EXPECT_TRUE(load_update_state().pending_auto);
  EXPECT_EQ(app_->restarts.load(), 1);
  EXPECT_EQ(ticks_, 0);
}

TEST_F(AutoUpdateTest, ConfirmationStopsAfterTheDownload) {
  const UpdateRecord update = offer_signed();
  run(update, true);
  auto progress = shared_->current_update_progress();
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(progress->phase, kPhasePostponed);
  EXPECT_EQ(progress->postpone_reason, kPostponeAwaitingConfirm);
  EXPECT_EQ(infos_with("已下载").size(), 1u);
  EXPECT_THAT(log_.messages("INFO"), ::testing::Contains("新版本 v1.2.4 已下载，停在等确认态（安装前确认已开）"));
  EXPECT_TRUE(installer_->installs().empty());
  EXPECT_EQ(package_hits(), 1u);

  // The same version again: nothing downloaded, nothing changed.
  const auto events = app_->events().size();
  // This run has a newer generation, yet it keeps the package already waiting for 1.2.4 instead of
  // fetching it again.
  run(update, true);
  EXPECT_EQ(package_hits(), 1u);
  EXPECT_EQ(app_->events().size(), events);
  EXPECT_EQ(shared_->current_update_progress(), progress);
  auto pending = shared_->take_pending_install();
  ASSERT_TRUE(pending.has_value());
  // The slot holds the bytes of the package itself, still complete after the second run.
  EXPECT_EQ(pending->package, signed_package(release_comment("1.2.4")).bytes);
}

TEST_F(AutoUpdateTest, FailedDownloadIsLoggedAndLeavesNothing) {
  const UpdateRecord missing =
      serve(signed_package(release_comment("1.2.4")), "1.2.4", {{"status", 404}, {"text", "gone"}});
  run(missing, false);
  // The automatic task has no caller to answer, so the log is where its failure shows.
  EXPECT_THAT(log_.messages("ERROR"),
              ::testing::Contains("自动更新下载失败: Download request failed with status: 404 Not Found"));
  EXPECT_TRUE(slots_empty());
  EXPECT_TRUE(installer_->installs().empty());
}

TEST_F(AutoUpdateTest, PrintingThroughoutGivesUpAfterTwelvePostponements) {
  const UpdateRecord update = offer_signed();
  // One note is enough for the whole run: the replaced waits do not move the clock, so the
  // activity stays recent through all twelve tries.
  shared_->note_print_activity();
  run(update, false);
  std::vector<std::string> expected;
  for (int n = 1; n <= 12; ++n)
    expected.push_back("全自动更新 v1.2.4：打印忙，第 " + std::to_string(n) + " 次推迟 5 分钟后重试");
  EXPECT_THAT(infos_with("次推迟 5 分钟后重试"), ElementsAreArray(expected));
  EXPECT_THAT(log_.messages("WARN"),
              ::testing::Contains("全自动更新 v1.2.4：打印忙重试 12 次仍未空闲，本轮放弃（下次定时检查再试）"));
  // Twelve postponements of 60 ticks make 720, so the task also waits after the twelfth and gives
  // up when that wait is over.
  EXPECT_EQ(ticks_, 12 * 60);
  EXPECT_EQ(app_->payloads(kEventUpdateDeferred).size(), 12u);
  EXPECT_TRUE(slots_empty());
  EXPECT_TRUE(installer_->installs().empty());
}

TEST_F(AutoUpdateTest, WindowDownloadDuringAWaitEndsTheTaskAtItsNextTick) {
  const UpdateRecord update = offer_signed();
  shared_->note_print_activity();
  run(update, false, [this](int tick) {
    // Raised during tick 3, the new generation is noticed before tick 4, well inside the first
    // postponement of 60 ticks. The task must therefore look at it between ticks, not just after
    // the five minutes.
    if (tick == 3) (void)shared_->next_install_generation();  // the window's command starts
  });
  EXPECT_EQ(ticks_, 3);
  EXPECT_EQ(infos_with("次推迟").size(), 1u);
  EXPECT_TRUE(slots_empty());
  EXPECT_TRUE(installer_->installs().empty());
}

TEST_F(AutoUpdateTest, ScheduledCheckStartsTheTaskThatInstalls) {
  offer_signed();
  runtime::TaskRuntime tasks;
  PeriodicCheckOptions options;
  std::atomic<int> checks{0};
  // The first delay passes at once; after the first check the task waits for good.
  options.wait = [&checks](std::chrono::nanoseconds) -> boost::asio::awaitable<void> {
    // The first wait sees 0 and returns; the second sees 1 and goes on to the long pause, so one
    // check runs.
    if (checks++ == 0) co_return;
    co_await runtime::pause_for(24h);
  };
  options.start_automatic_update = automatic_update_starter(tasks.executor());
  const auto task = runtime::TaskHandle::spawn(tasks.executor(), periodic_update_check(shared_, std::move(options)));
  // The install runs in a task whose result is not handed back here, so the test polls. A restart
  // follows a successful install, which means the installer's list can be read once the count is
  // 1.
  EXPECT_TRUE(corvane::testing::eventually([&] { return app_->restarts.load() == 1; }, 60s));
  // The periodic task would otherwise stay in its 24-hour pause.
  task.abort();
  ASSERT_EQ(installer_->installs().size(), 1u);
  EXPECT_EQ(installer_->installs()[0].update.version, "1.2.4");
  EXPECT_TRUE(load_update_state().pending_auto);
}

}  // namespace
}  // namespace corvane::app::testing
