#pragma once
// The in-app updater's two files in the configuration folder: update-state.json (the updater's
// bookkeeping across restarts) and update-settings.json (the user's update policy); their strict
// readers and exact writers, the writer they share, and the four locked read-modify-write
// operations on the state file. The station's upgrade policy reads `rolled_back_from` and
// `last_good_version` of the same file, so key names and value types are fixed.
//
// Threading: any thread. Every read-modify-write of update-state.json holds update_state_lock()
// from its load to the end of its save (the four operations here take it themselves); reads alone
// do not. Blocking file work: never on a task runtime without run_blocking.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/clock.hpp"
#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"

namespace corvane::app {

inline constexpr std::string_view kUpdateSettingsFile = "update-settings.json";
inline constexpr std::uint32_t kUpdateSettingsVersion = 2;

// True while the running version waits for its health confirmation: the state file names it as
// `pending_version`. The confirmation needs the page's ready signal, so the page must load even
// while the window stays hidden. A missing or unreadable file, or another version there (which the
// updater's start-up clears without a confirmation), is no wait.
bool awaits_health_confirmation(const std::filesystem::path& config_dir, std::string_view running_version);

// The one form of every time the updater writes into its state: RFC 3339 in UTC with the offset
// "+00:00", a fraction of seconds only when it is not zero (2025-03-01T08:15:30+00:00).
std::string update_time_text(WallTime at);

struct LastInstallFailure {
  std::optional<std::string> version;
  std::string code;  // "install_failed", "updater_service_install_failed", "rollback_failed"
  std::string error;
  std::string at;  // update_time_text

  bool operator==(const LastInstallFailure&) const = default;
};

// update-state.json; every field defaults when its key is absent.
struct UpdateState {
  std::optional<std::string> pending_version;
  std::uint32_t boot_attempts = 0;
  std::optional<std::string> last_good_version;
  std::optional<std::string> rolled_back_from;
  std::optional<std::string> cached_rollback_version;
  std::optional<std::string> cached_rollback_url;
  std::optional<std::string> mac_backup_version;
  std::optional<std::string> available_version;
  std::optional<std::string> available_notes;
  std::optional<std::string> available_published_at;
  std::optional<std::string> dismissed_version;
  std::optional<std::string> pending_from;
  std::optional<std::string> pending_since;
  bool pending_auto = false;
  std::optional<std::string> pending_command_id;
  std::optional<std::string> pending_origin;
  std::optional<std::string> auto_updated_origin;
  std::optional<std::string> auto_updated_to;
  std::optional<std::string> auto_updated_notes;
  std::optional<LastInstallFailure> last_install_failure;

  bool operator==(const UpdateState&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<LastInstallFailure>);
const codec::RecordInfo& describe(codec::Tag<UpdateState>);

// update-settings.json.
struct UpdateSettings {
  bool auto_update = true;
  bool confirm_before_install = false;
  std::uint32_t settings_v = kUpdateSettingsVersion;

  bool operator==(const UpdateSettings&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<UpdateSettings>);

// The state file's written form: all twenty keys in order, nulls written, two-space indent.
std::string update_state_text(const UpdateState& state);
// The state as the file's text reads; none when the text is not a valid state record.
std::optional<UpdateState> parse_update_state(std::string_view text);

// The default record for a missing, unreadable or invalid file. Never fails, logs nothing.
UpdateState load_update_state();
// Writes the file; a failure is dropped (the file keeps its previous content).
void save_update_state(const UpdateState& state);

// The settings: the built-in default when the file is missing (nothing written) or invalid; a file
// before version 2 migrated. An existing file whose text lacks "settingsV" in double quotes is
// rewritten with the result.
UpdateSettings load_update_settings();
void save_update_settings(const UpdateSettings& settings);

// Writes the bytes to `path` through a unique temporary sibling (0600, synced, renamed), creating
// the parent folders first. The I/O error on failure.
Status write_updater_file(const std::filesystem::path& path, std::string_view bytes);

// The one lock of every read-modify-write of update-state.json.
std::mutex& update_state_lock();

struct PendingConfirmation {
  std::optional<std::string> from_version;  // `pending_from` as loaded
  bool confirmed = false;
  std::optional<std::string> command_id;  // the cloud command behind the confirmed install
};

// Confirms the pending install when it names `running_version`; otherwise changes nothing.
PendingConfirmation confirm_pending_version(std::string_view running_version);

// Records the hand-over of `version` to the update service. `command`: (command id, origin). The
// from version is the last confirmed one, else this build's version.
void record_pending_install(std::string_view version, bool automatic,
                            std::optional<std::pair<std::string, std::string>> command,
                            std::optional<std::string> notes);

void set_pending_remote_command(std::string command_id, std::string origin);

struct AvailableUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> published_at;  // publication time text
};
// Stores the newest update found, or clears the three keys with none.
void set_available_update(std::optional<AvailableUpdate> update);

}  // namespace corvane::app
