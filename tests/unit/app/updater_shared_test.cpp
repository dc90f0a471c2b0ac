// The updater's shared object: the progress slots and what the page sees of them, the events, and
// the tray tooltip.
#include "app/updater/updater_shared.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/feature_wiring.hpp"
#include "app/startup.hpp"
#include "tests/fakes/fake_app_handle.hpp"
#include "tests/fakes/fake_tray_tooltip.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::app {
namespace {

using json = nlohmann::json;
using testing::FakeApp;
using testing::FakeTray;

UpdateProgress downloading(std::string version) {
  UpdateProgress progress;
  progress.version = std::move(version);
  progress.phase = std::string(kPhaseDownloading);
  return progress;
}

class UpdaterSharedTest : public ::testing::Test {
 protected:
  json progress_event(std::string_view version, std::uint64_t chunk, std::optional<std::uint64_t> total) {
    updater_.report_download_progress(version, chunk, total);
    const auto events = app_->payloads(kEventUpdateProgress);
    return events.empty() ? json() : events.back();
  }

  corvane::testing::TempDir dir_;
  corvane::testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(WallTime{std::chrono::seconds{1'750'000'000}});
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  UpdaterShared updater_{app_, nullptr, "Quillory Corvane", clock_};
};

TEST_F(UpdaterSharedTest, DownloadProgressReachesThePage) {
  // Nothing held: nothing counted, the page still hears of the version.
  EXPECT_EQ(progress_event("1.5.0", 4096, 10000),
            (json{{"version", "1.5.0"}, {"downloadedBytes", 0}, {"totalBytes", 10000}, {"percent", 0.0}}));
  EXPECT_EQ(updater_.current_update_progress(), std::nullopt);

  updater_.set_update_progress(downloading("1.5.0"));
  const struct {
    std::uint64_t chunk;
    std::optional<std::uint64_t> total;
    json expected;  // downloadedBytes, totalBytes, percent
  } steps[] = {
      {250, std::nullopt, {250, nullptr, nullptr}},  // the server sent no size
      {250, 1000, {500, 1000, 50.0}},
      {250, 0, {750, 0, nullptr}},       // a total of 0 gives no percent
      {750, 1000, {1500, 1000, 100.0}},  // more than announced: capped
  };
  for (const auto& step : steps) {
    const json event = progress_event("1.5.0", step.chunk, step.total);
    EXPECT_EQ(event["downloadedBytes"], step.expected[0]) << event;
    EXPECT_EQ(event["totalBytes"], step.expected[1]) << event;
    EXPECT_EQ(event["percent"], step.expected[2]) << event;
  }
  const auto held = updater_.current_update_progress();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->downloaded_bytes, 1500u);
  EXPECT_EQ(held->total_bytes, 1000u);  // a total of 0 or none leaves the last known one

  // A window that refuses events changes nothing for the download.
  app_->refuse = true;
  updater_.report_download_progress("1.5.0", 10, std::nullopt);
  EXPECT_EQ(updater_.current_update_progress()->downloaded_bytes, 1510u);
}

TEST_F(UpdaterSharedTest, ThePendingInstallComesBeforeTheProgressSlotAndIsTakenOnce) {
  updater_.set_update_progress(downloading("1.5.0"));
  PendingInstall pending{downloading("1.6.0"), UpdateRecord{.version = "1.6.0", .package_url = "https://d/x.deb"},
                         "bytes"};
  updater_.store_pending_install(pending);
  EXPECT_EQ(updater_.current_update_progress()->version, "1.6.0");

  // Progress goes to the pending install while it is held.
  updater_.report_download_progress("1.6.0", 100, 200);
  auto with_counts = downloading("1.6.0");
  with_counts.downloaded_bytes = 100;
  with_counts.total_bytes = 200;
  EXPECT_EQ(updater_.current_update_progress(), with_counts);

  auto taken = updater_.take_pending_install();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->update.version, "1.6.0");
  EXPECT_EQ(taken->package, "bytes");
  EXPECT_EQ(taken->progress, with_counts);
  EXPECT_FALSE(updater_.take_pending_install().has_value());
  // The progress slot's record shows again, untouched by the pending install's chunks.
  EXPECT_EQ(updater_.current_update_progress(), downloading("1.5.0"));

  updater_.store_pending_install(pending);
  updater_.clear_pending_install();
  EXPECT_EQ(updater_.current_update_progress(), std::nullopt);
  EXPECT_FALSE(updater_.take_pending_install().has_value());
}

TEST_F(UpdaterSharedTest, InstallingAndPostponementsChangeOnlyTheirFields) {
  // With no record they do nothing.
  updater_.mark_progress_installing();
  updater_.postpone_print_busy();
  updater_.postpone_awaiting_confirm();
  EXPECT_EQ(updater_.current_update_progress(), std::nullopt);

  auto record = downloading("1.5.0");
  record.downloaded_bytes = 700;
  record.total_bytes = 1000;
  record.postpones_left = 3;
  updater_.set_update_progress(record);

  updater_.postpone_print_busy();
  auto busy = record;
  busy.phase = "postponed";
  busy.seconds_left = 300;
  busy.postpone_reason = "print_busy";
  busy.resume_at = 1'750'000'300;  // postponesLeft is not touched
  EXPECT_EQ(updater_.current_update_progress(), busy);

  updater_.mark_progress_installing();
  auto installing = busy;
  installing.phase = "installing";
  installing.seconds_left = 0;
  installing.postpones_left = 0;  // the reason and resume time stay
  EXPECT_EQ(updater_.current_update_progress(), installing);

  updater_.postpone_awaiting_confirm();
  auto awaiting = installing;
  awaiting.phase = "postponed";
  awaiting.postpone_reason = "awaiting_confirm";
  awaiting.resume_at.reset();
  EXPECT_EQ(updater_.current_update_progress(), awaiting);
}

TEST_F(UpdaterSharedTest, EventsCarryThePagesPayloads) {
  emit_update_available(*app_, "1.5.0", std::string("修复"));
  emit_update_available(*app_, "1.5.1", std::nullopt);
  emit_update_deferred(*app_);
  emit_update_install_failed(*app_, "1.5.0", "exit 1603");
  const auto events = app_->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "update-available");
  EXPECT_EQ(events[0].payload, (json{{"version", "1.5.0"}, {"notes", "修复"}}));
  EXPECT_EQ(events[1].payload, (json{{"version", "1.5.1"}, {"notes", nullptr}}));
  EXPECT_EQ(events[2].name, "update-deferred");
  EXPECT_EQ(events[2].payload, (json{{"reason", "printing"}}));
  EXPECT_EQ(events[3].name, "update-install-failed");
  EXPECT_EQ(events[3].payload, (json{{"version", "1.5.0"}, {"error", "安装失败：exit 1603"}}));
  app_->refuse = true;
  emit_update_deferred(*app_);  // ignored
}

TEST_F(UpdaterSharedTest, TheTrayTooltipTellsOfAnAvailableVersion) {
  auto tray = std::make_shared<FakeTray>();
  updater_.refresh_update_tray_tooltip();  // no tray yet: nothing
  updater_.set_update_tray_tooltip(tray);
  EXPECT_EQ(tray->tooltips(), (std::vector<std::string>{"Quillory Corvane"}));

  set_available_update(AvailableUpdate{"1.6.0", std::nullopt, std::nullopt});
  updater_.refresh_update_tray_tooltip();
  set_available_update(std::nullopt);
  updater_.refresh_update_tray_tooltip();
  EXPECT_EQ(tray->tooltips(), (std::vector<std::string>{"Quillory Corvane", "Quillory Corvane（有新版本 1.6.0 可用）",
                                                        "Quillory Corvane"}));

  // A tray set while a version is stored shows it at once.
  set_available_update(AvailableUpdate{"1.7.0", std::nullopt, std::nullopt});
  auto second = std::make_shared<FakeTray>();
  updater_.set_update_tray_tooltip(second);
  EXPECT_EQ(second->tooltips(), (std::vector<std::string>{"Quillory Corvane（有新版本 1.7.0 可用）"}));
}

TEST_F(UpdaterSharedTest, TheStartHookGivesTheTrayToTheUpdater) {
  const auto hooks = startup_hooks();
  ASSERT_TRUE(hooks.set_update_tray_tooltip);
  set_available_update(AvailableUpdate{"1.8.0", std::nullopt, std::nullopt});
  auto updater = std::make_shared<UpdaterShared>(app_, nullptr, "Quillory Corvane", clock_);
  auto tray = std::make_shared<FakeTray>();
  hooks.set_update_tray_tooltip(updater, tray);
  EXPECT_EQ(tray->tooltips(), (std::vector<std::string>{"Quillory Corvane（有新版本 1.8.0 可用）"}));
  // The updater keeps the tray: a later check refreshes the same one.
  set_available_update(std::nullopt);
  updater->refresh_update_tray_tooltip();
  EXPECT_EQ(tray->tooltips().back(), "Quillory Corvane");
  hooks.set_update_tray_tooltip(nullptr, tray);  // no updater: nothing
  EXPECT_EQ(tray->tooltips().size(), 2u);
}

}  // namespace
}  // namespace corvane::app
