/*
 * Maps the updater's records to JSON and computes the few derived values shown with them. Each
 * describe overload binds JSON keys to struct members, and the codec uses these tables when the
 * text functions below serialize a record. The remaining functions are pure: they turn stored
 * state into rollback facts, a timestamp into display text, and byte counts into a percentage.
 * They hold no lock and touch no file, so a caller passes in state it has already loaded.
 */
#include "app/updater/update_records.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/base/instant.hpp"

namespace corvane::app {

// The table is a function-local static: built on the first call, with initialization that is
// thread-safe in C++, and valid for the rest of the process, so returning a reference is sound.
// The overloads below follow the same pattern. The order of the field calls is the order of the
// keys in the output.
const codec::RecordInfo& describe(codec::Tag<UpdateProgress>) {
  static const codec::RecordInfo info = codec::record<UpdateProgress>("UpdateProgress")
                                            .field("version", &UpdateProgress::version)
                                            .field("phase", &UpdateProgress::phase)
                                            .field("secondsLeft", &UpdateProgress::seconds_left)
                                            .field("postponesLeft", &UpdateProgress::postpones_left)
                                            .field("downloadedBytes", &UpdateProgress::downloaded_bytes)
                                            .field("totalBytes", &UpdateProgress::total_bytes)
                                            .field("postponeReason", &UpdateProgress::postpone_reason)
                                            .field("resumeAt", &UpdateProgress::resume_at);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<UpdateCheckResult>) {
  static const codec::RecordInfo info = codec::record<UpdateCheckResult>("UpdateCheckResult")
                                            .field("available", &UpdateCheckResult::available)
                                            .field("currentVersion", &UpdateCheckResult::current_version)
                                            .field("version", &UpdateCheckResult::version)
                                            .field("notes", &UpdateCheckResult::notes)
                                            .field("publishedAt", &UpdateCheckResult::published_at);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<RollbackInfo>) {
  static const codec::RecordInfo info = codec::record<RollbackInfo>("RollbackInfo")
                                            .field("available", &RollbackInfo::available)
                                            .field("version", &RollbackInfo::version)
                                            .field("reason", &RollbackInfo::reason);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<PendingHealth>) {
  static const codec::RecordInfo info = codec::record<PendingHealth>("PendingHealth")
                                            .field("version", &PendingHealth::version)
                                            .field("fromVersion", &PendingHealth::from_version)
                                            .field("bootAttempts", &PendingHealth::boot_attempts)
                                            .field("configOk", &PendingHealth::config_ok)
                                            .field("wsOk", &PendingHealth::ws_ok)
                                            .field("cloudOk", &PendingHealth::cloud_ok);
  return info;
}

// The nested records are written through their own descriptions, so renaming a key inside one of
// them also changes this status text. A new member of UpdateStatus stays out of the JSON until it
// gets a field call here.
const codec::RecordInfo& describe(codec::Tag<UpdateStatus>) {
  static const codec::RecordInfo info = codec::record<UpdateStatus>("UpdateStatus")
                                            .field("currentVersion", &UpdateStatus::current_version)
                                            .field("autoUpdate", &UpdateStatus::auto_update)
                                            .field("pendingInstall", &UpdateStatus::pending_install)
                                            .field("availableUpdate", &UpdateStatus::available_update)
                                            .field("rollback", &UpdateStatus::rollback)
                                            .field("dismissedVersion", &UpdateStatus::dismissed_version)
                                            .field("printBusy", &UpdateStatus::print_busy)
                                            .field("pendingHealth", &UpdateStatus::pending_health)
                                            .field("autoUpdatedTo", &UpdateStatus::auto_updated_to)
                                            .field("autoUpdatedNotes", &UpdateStatus::auto_updated_notes)
                                            .field("autoUpdatedOrigin", &UpdateStatus::auto_updated_origin)
                                            .field("remoteUpgrade", &UpdateStatus::remote_upgrade)
                                            .field("lastInstallFailure", &UpdateStatus::last_install_failure)
                                            .field("checkBlocked", &UpdateStatus::check_blocked)
                                            .field("lastCheckError", &UpdateStatus::last_check_error);
  return info;
}

std::string update_status_json(const UpdateStatus& status) { return codec::write_json(status); }
std::string update_check_result_json(const UpdateCheckResult& result) { return codec::write_json(result); }
std::string rollback_info_json(const RollbackInfo& info) { return codec::write_json(info); }
std::string update_settings_json_for_tests(const UpdateSettings& settings) { return codec::write_json(settings); }

// The address alone decides availability. A stored version without an address still gives the "not
// available" form, with the reason text and no version; with an address, the version is passed on
// even if it is empty.
RollbackInfo rollback_info(const UpdateState& state) {
  if (state.cached_rollback_url) return RollbackInfo{true, state.cached_rollback_version, std::nullopt};
  return RollbackInfo{false, std::nullopt, std::string(kNoRollbackReason)};
}

// Parses to an instant, then shifts it back by the written offset to recover the local wall time.
// For "2025-03-01T23:30:00.25-05:30" the instant is 05:00:00.25 UTC on March 2 and the offset is
// -330 minutes, so the result is "2025-03-01 23:30:00.25 -05:30:00".
std::optional<std::string> publication_time_text(std::string_view rfc3339) {
  using namespace std::chrono;
  const auto instant = parse_rfc3339(rfc3339);
  if (!instant) return std::nullopt;
  // The offset as written: "Z"/"z" or the last six characters "+HH:MM".
  int offset_minutes = 0;
  const char last = rfc3339.empty() ? '\0' : rfc3339.back();
  if (last != 'Z' && last != 'z') {
    if (rfc3339.size() < 6) return std::nullopt;
    const std::string_view tail = rfc3339.substr(rfc3339.size() - 6);
    // Checks the sign and colon positions before the digits are used, so a tail of another shape
    // gives no text instead of a wrong offset.
    if ((tail[0] != '+' && tail[0] != '-') || tail[3] != ':') return std::nullopt;
    const int hours = (tail[1] - '0') * 10 + (tail[2] - '0');
    const int minutes = (tail[4] - '0') * 10 + (tail[5] - '0');
    offset_minutes = (tail[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
  }
  const auto local = *instant + minutes{offset_minutes};
  // Floor rounds towards the earlier day, also for times before 1970, so the time of day below is
  // not negative.
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> time{local - day};
  // Nine padded digits keep leading zeros: 5 ms becomes "005000000" and is then trimmed to "005".
  // Trimming stops at one digit, so a whole second shows as "0".
  std::string fraction = fmt::format("{:09}", time.subseconds().count());
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  // The sign is printed separately, so division and remainder work on the absolute value; -330
  // gives 5 and 30.
  const int abs_offset = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), fraction, offset_minutes < 0 ? '-' : '+',
                     abs_offset / 60, abs_offset % 60);
}

// Converts to double before dividing, so 50 of 200 bytes gives 25.0 and not an integer zero. If
// more bytes arrive than announced, such as 300 of 200, the result is capped at 100.0.
std::optional<double> download_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return std::nullopt;
  return std::min(100.0, static_cast<double>(downloaded) / static_cast<double>(*total) * 100.0);
}

}  // namespace corvane::app
