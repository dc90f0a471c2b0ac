#pragma once
// The records the window's page reads about the updater: the status, a download or install in
// progress, a check result, the rollback facts, the health check of a freshly installed version,
// and the settings view. Each is written as compact JSON with every key present, in order, absent
// values as null; camelCase keys except the nested remote-upgrade and install-failure records,
// which keep their own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/updater/update_state.hpp"
#include "core/base/clock.hpp"
#include "core/base/record_codec.hpp"
#include "core/records/upgrade_receipts.hpp"

namespace corvane::app {

inline constexpr std::string_view kPhaseDownloading = "downloading";
inline constexpr std::string_view kPhaseInstalling = "installing";
inline constexpr std::string_view kPhasePostponed = "postponed";
inline constexpr std::string_view kPostponePrintBusy = "print_busy";
inline constexpr std::string_view kPostponeAwaitingConfirm = "awaiting_confirm";
inline constexpr std::string_view kNoRollbackReason = "还没有上一版本的信息（联网检查一次更新后即可用）";

// One download or install, in memory only.
struct UpdateProgress {
  std::string version;
  std::string phase;
  std::uint64_t seconds_left = 0;
  std::uint32_t postpones_left = 0;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> postpone_reason;
  std::optional<std::int64_t> resume_at;  // Unix seconds

  bool operator==(const UpdateProgress&) const = default;
};

struct UpdateCheckResult {
  bool available = false;
  std::string current_version;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> published_at;  // publication time text

  bool operator==(const UpdateCheckResult&) const = default;
};

struct RollbackInfo {
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> reason;

  bool operator==(const RollbackInfo&) const = default;
};

struct PendingHealth {
  std::string version;
  std::optional<std::string> from_version;
  std::uint32_t boot_attempts = 0;
  bool config_ok = false;
  bool ws_ok = false;
  bool cloud_ok = false;

  bool operator==(const PendingHealth&) const = default;
};

// The cloud-issued upgrade being carried out (snake_case keys).
using RemoteUpgradeSnapshot = records::RemoteUpgradeProgress;

struct UpdateStatus {
  std::string current_version;
  bool auto_update = true;
  std::optional<UpdateProgress> pending_install;
  std::optional<UpdateCheckResult> available_update;
  RollbackInfo rollback;
  std::optional<std::string> dismissed_version;
  bool print_busy = false;
  std::optional<PendingHealth> pending_health;
  std::optional<std::string> auto_updated_to;
  std::optional<std::string> auto_updated_notes;
  std::optional<std::string> auto_updated_origin;
  std::optional<RemoteUpgradeSnapshot> remote_upgrade;
  std::optional<LastInstallFailure> last_install_failure;
  // Why no check can run in this build (update_check_blocked's code); none when one can.
  std::optional<std::string> check_blocked;
  // The last check of this run failed: "check_blocked" or "check_failed"; none after a success.
  std::optional<std::string> last_check_error;

  bool operator==(const UpdateStatus&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<UpdateProgress>);
const codec::RecordInfo& describe(codec::Tag<UpdateCheckResult>);
const codec::RecordInfo& describe(codec::Tag<RollbackInfo>);
const codec::RecordInfo& describe(codec::Tag<PendingHealth>);
const codec::RecordInfo& describe(codec::Tag<UpdateStatus>);

// Compact JSON texts of the command replies.
std::string update_status_json(const UpdateStatus& status);
std::string update_check_result_json(const UpdateCheckResult& result);
std::string rollback_info_json(const RollbackInfo& info);
std::string update_settings_json_for_tests(const UpdateSettings& settings);

// The rollback facts of the state file: possible when `cached_rollback_url` is set.
RollbackInfo rollback_info(const UpdateState& state);

// The publication time text of an RFC 3339 time, in the time's own offset:
// "2025-03-01T08:15:30Z" gives "2025-03-01 8:15:30.0 +00:00:00". None when it does not parse.
std::optional<std::string> publication_time_text(std::string_view rfc3339);

// `percent` of a download: downloaded / total * 100, at most 100.0; none when the total is
// unknown or 0.
std::optional<double> download_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total);

}  // namespace corvane::app
