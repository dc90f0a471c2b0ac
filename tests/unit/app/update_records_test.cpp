// The page's updater records as compact JSON, and the texts and numbers inside them.
#include "app/updater/update_records.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::app;

namespace {

TEST(UpdateRecords, AFreshStationsStatus) {
  UpdateStatus status;
  status.current_version = "1.4.0";
  status.rollback = rollback_info(UpdateState{});
  EXPECT_EQ(
      update_status_json(status),
      R"({"currentVersion":"1.4.0","autoUpdate":true,"pendingInstall":null,"availableUpdate":null,)"
      R"("rollback":{"available":false,"version":null,"reason":"还没有上一版本的信息（联网检查一次更新后即可用）"},)"
      R"("dismissedVersion":null,"printBusy":false,"pendingHealth":null,"autoUpdatedTo":null,)"
      R"("autoUpdatedNotes":null,"autoUpdatedOrigin":null,"remoteUpgrade":null,"lastInstallFailure":null,)"
      R"("checkBlocked":null,"lastCheckError":null})");
}

TEST(UpdateRecords, AStatusWithEveryPart) {
  UpdateState state;
  state.cached_rollback_url = "https://downloads.example/1.3.9.deb";
  UpdateStatus status;
  status.current_version = "1.4.0";
  status.auto_update = false;
  status.pending_install = UpdateProgress{"1.5.0", "postponed", 300, 0, 1024, std::nullopt, "print_busy", 1740816930};
  status.available_update = UpdateCheckResult{true, "1.4.0", "1.5.0", std::nullopt, "2025-03-01 8:15:30.0 +00:00:00"};
  status.rollback = rollback_info(state);
  status.print_busy = true;
  status.pending_health = PendingHealth{"1.5.0", std::nullopt, 2, true, false, true};
  status.remote_upgrade =
      RemoteUpgradeSnapshot{"cmd-1", "upgrade", "1.5.0", "https://console.example", "downloading", std::nullopt};
  status.last_install_failure = LastInstallFailure{std::nullopt, "install_failed", "坏了", "2025-03-01T08:15:30+00:00"};
  EXPECT_EQ(
      update_status_json(status),
      R"({"currentVersion":"1.4.0","autoUpdate":false,)"
      R"("pendingInstall":{"version":"1.5.0","phase":"postponed","secondsLeft":300,"postponesLeft":0,)"
      R"("downloadedBytes":1024,"totalBytes":null,"postponeReason":"print_busy","resumeAt":1740816930},)"
      R"("availableUpdate":{"available":true,"currentVersion":"1.4.0","version":"1.5.0","notes":null,)"
      R"("publishedAt":"2025-03-01 8:15:30.0 +00:00:00"},)"
      R"("rollback":{"available":true,"version":null,"reason":null},"dismissedVersion":null,"printBusy":true,)"
      R"("pendingHealth":{"version":"1.5.0","fromVersion":null,"bootAttempts":2,"configOk":true,"wsOk":false,"cloudOk":true},)"
      R"("autoUpdatedTo":null,"autoUpdatedNotes":null,"autoUpdatedOrigin":null,)"
      R"("remoteUpgrade":{"command_id":"cmd-1","kind":"upgrade","target_version":"1.5.0",)"
      R"("origin":"https://console.example","stage":"downloading","detail":null},)"
      R"("lastInstallFailure":{"version":null,"code":"install_failed","error":"坏了","at":"2025-03-01T08:15:30+00:00"},)"
      R"("checkBlocked":null,"lastCheckError":null})");
}

TEST(UpdateRecords, CheckResultsRollbackAndSettings) {
  EXPECT_EQ(update_check_result_json(UpdateCheckResult{false, "1.4.0", std::nullopt, std::nullopt, std::nullopt}),
            R"({"available":false,"currentVersion":"1.4.0","version":null,"notes":null,"publishedAt":null})");
  UpdateState state;
  state.cached_rollback_url = "https://d/1.3.9";
  state.cached_rollback_version = "1.3.9";
  EXPECT_EQ(rollback_info_json(rollback_info(state)), R"({"available":true,"version":"1.3.9","reason":null})");
  state.cached_rollback_url.reset();
  EXPECT_EQ(rollback_info(state).version, std::nullopt);  // the version alone is no rollback
  EXPECT_EQ(update_settings_json_for_tests(UpdateSettings{false, true, 2}),
            R"({"autoUpdate":false,"confirmBeforeInstall":true,"settingsV":2})");
}

TEST(UpdateRecords, PublicationTimeTexts) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"2025-03-01T08:15:30Z", "2025-03-01 8:15:30.0 +00:00:00"},
      {"2025-06-01T18:30:00.250+08:00", "2025-06-01 18:30:00.25 +08:00:00"},
      {"2025-06-01T00:05:09.000000001-05:30", "2025-06-01 0:05:09.000000001 -05:30:00"},
      {"2025-12-31T23:59:59+00:00", "2025-12-31 23:59:59.0 +00:00:00"},
      {"yesterday", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(publication_time_text(c.in), c.out) << c.in;
}

TEST(UpdateRecords, DownloadPercent) {
  EXPECT_EQ(download_percent(50, 200), std::optional<double>(25.0));
  EXPECT_EQ(download_percent(300, 200), std::optional<double>(100.0));
  EXPECT_EQ(download_percent(10, 0), std::nullopt);
  EXPECT_EQ(download_percent(10, std::nullopt), std::nullopt);
}

}  // namespace
