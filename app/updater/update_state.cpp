/*
 * Persists the updater's bookkeeping and the user's update policy as JSON files in the
 * configuration folder. State changes follow one path: take the process-wide lock, load the whole
 * record, alter some fields, save the whole record. An install is recorded as pending at
 * hand-over, and a later call with the matching running version confirms it and turns the pending
 * fields into the result. Settings take a separate path without that lock, and loading them can
 * also migrate and rewrite the file.
 */
#include "app/updater/update_state.hpp"

#include <system_error>

#include "core/base/atomic_file.hpp"
#include "core/base/instant.hpp"
#include "core/base/json_reader.hpp"
#include "core/config/config_store.hpp"
#include "core/station/upgrade_policy.hpp"

namespace corvane::app {

namespace {

namespace fs = std::filesystem;

// The settings file as read: `fullAuto` only for the migration of files before version 2.
struct SettingsFile {
  bool auto_update = true;
  bool confirm_before_install = false;
  std::uint32_t settings_v = 0;
  bool full_auto = false;
};

// Kept apart from the UpdateSettings description because `fullAuto` is read but not written back.
// The defaults matter for old files: an absent `settingsV` reads as 0 and so selects the
// migration, and an absent `autoUpdate` reads as true.
const codec::RecordInfo& describe(codec::Tag<SettingsFile>) {
  static const codec::RecordInfo info = codec::record<SettingsFile>("UpdateSettingsFile", codec::kDefault)
                                            .field("autoUpdate", &SettingsFile::auto_update)
                                            .field("confirmBeforeInstall", &SettingsFile::confirm_before_install)
                                            .field("settingsV", &SettingsFile::settings_v)
                                            .field("fullAuto", &SettingsFile::full_auto);
  return info;
}

std::optional<fs::path> updater_file(std::string_view name) {
  auto dir = config::config_dir();
  if (!dir) return std::nullopt;
  return *dir / name;
}

// Without a configuration folder nothing is written, and write errors are dropped, so callers
// cannot tell from this call whether the text reached the disk.
void save_text(std::string_view name, const std::string& text) {
  const auto path = updater_file(name);
  if (!path) return;
  std::error_code ignored;
  fs::create_directories(path->parent_path(), ignored);
  (void)write_updater_file(*path, text);
}

}  // namespace

// Looks at the one key in the raw JSON instead of reading the full record, so an unexpected value
// in some other field does not hide a pending confirmation. The type check must precede get_ref,
// which requires a string.
bool awaits_health_confirmation(const std::filesystem::path& config_dir, std::string_view running_version) {
  const auto text = read_file_bytes(config_dir / station::kUpdateStateFile);
  if (!text) return false;
  const auto state = codec::parse_json(*text);
  if (!state || !state->is_object()) return false;
  const auto pending = state->find("pending_version");
  return pending != state->end() && pending->is_string() && pending->get_ref<const std::string&>() == running_version;
}

// `version` alone is marked as defaulted, so a stored failure may omit it.
const codec::RecordInfo& describe(codec::Tag<LastInstallFailure>) {
  static const codec::RecordInfo info = codec::record<LastInstallFailure>("LastInstallFailure")
                                            .field("version", &LastInstallFailure::version, codec::kDefault)
                                            .field("code", &LastInstallFailure::code)
                                            .field("error", &LastInstallFailure::error)
                                            .field("at", &LastInstallFailure::at);
  return info;
}

// These keys are the on-disk format. A renamed key would make the value in an existing file read
// as absent, and the next save would leave the old key out.
const codec::RecordInfo& describe(codec::Tag<UpdateState>) {
  static const codec::RecordInfo info = codec::record<UpdateState>("UpdateState", codec::kDefault)
                                            .field("pending_version", &UpdateState::pending_version)
                                            .field("boot_attempts", &UpdateState::boot_attempts)
                                            .field("last_good_version", &UpdateState::last_good_version)
                                            .field("rolled_back_from", &UpdateState::rolled_back_from)
                                            .field("cached_rollback_version", &UpdateState::cached_rollback_version)
                                            .field("cached_rollback_url", &UpdateState::cached_rollback_url)
                                            .field("mac_backup_version", &UpdateState::mac_backup_version)
                                            .field("available_version", &UpdateState::available_version)
                                            .field("available_notes", &UpdateState::available_notes)
                                            .field("available_published_at", &UpdateState::available_published_at)
                                            .field("dismissed_version", &UpdateState::dismissed_version)
                                            .field("pending_from", &UpdateState::pending_from)
                                            .field("pending_since", &UpdateState::pending_since)
                                            .field("pending_auto", &UpdateState::pending_auto)
                                            .field("pending_command_id", &UpdateState::pending_command_id)
                                            .field("pending_origin", &UpdateState::pending_origin)
                                            .field("auto_updated_origin", &UpdateState::auto_updated_origin)
                                            .field("auto_updated_to", &UpdateState::auto_updated_to)
                                            .field("auto_updated_notes", &UpdateState::auto_updated_notes)
                                            .field("last_install_failure", &UpdateState::last_install_failure);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<UpdateSettings>) {
  static const codec::RecordInfo info = codec::record<UpdateSettings>("UpdateSettings", codec::kDefault)
                                            .field("autoUpdate", &UpdateSettings::auto_update)
                                            .field("confirmBeforeInstall", &UpdateSettings::confirm_before_install)
                                            .field("settingsV", &UpdateSettings::settings_v);
  return info;
}

std::string update_time_text(WallTime at) { return format_rfc3339(at, TimeForm::kOffset); }

std::string update_state_text(const UpdateState& state) { return codec::write_json_indented(state); }

std::optional<UpdateState> parse_update_state(std::string_view text) {
  auto state = codec::read_json<UpdateState>(text);
  if (!state) return std::nullopt;
  return std::move(*state);
}

// Does not take update_state_lock(). Callers that go on to save must already hold it; the mutex is
// not recursive, so locking here would deadlock them.
UpdateState load_update_state() {
  const auto path = updater_file(station::kUpdateStateFile);
  if (!path) return {};
  const auto text = read_file_bytes(*path);
  if (!text) return {};
  return parse_update_state(*text).value_or(UpdateState{});
}

void save_update_state(const UpdateState& state) { save_text(station::kUpdateStateFile, update_state_text(state)); }

UpdateSettings load_update_settings() {
  const auto path = updater_file(kUpdateSettingsFile);
  if (!path) return {};
  // Examines the entry itself without following a link, so a dangling link counts as present. A
  // missing file returns here, before the rewrite below could create one.
  std::error_code missing;
  (void)fs::symlink_status(*path, missing);
  if (missing) return {};
  const std::string text = read_file_bytes(*path).value_or(std::string());
  UpdateSettings settings;
  if (auto read = codec::read_json<SettingsFile>(text)) {
    if (read->settings_v >= kUpdateSettingsVersion) {
      // A current or newer version number is kept as read, so a file marked 3 is not relabelled as
      // 2.
      settings = {read->auto_update, read->confirm_before_install, read->settings_v};
    } else {
      // Folds two old switches into the newer pair. autoUpdate true with fullAuto false becomes
      // automatic with confirmation; fullAuto true becomes automatic without confirmation,
      // whatever autoUpdate said; both false stays off, with no confirmation.
      settings = {read->auto_update || read->full_auto, read->auto_update && !read->full_auto, kUpdateSettingsVersion};
    }
  }
  // Searches the raw text because the parsed value cannot tell an absent key from a stored 0.
  // After the rewrite the key is present, so later loads skip this save.
  if (text.find("\"settingsV\"") == std::string::npos) save_update_settings(settings);
  return settings;
}

void save_update_settings(const UpdateSettings& settings) {
  save_text(kUpdateSettingsFile, codec::write_json_indented(settings));
}

Status write_updater_file(const std::filesystem::path& path, std::string_view bytes) {
  // A bare file name has no parent, so there is no folder to create for it.
  if (path.has_parent_path()) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) return failf("{}", error.message());
  }
  return write_file_atomic(path, bytes);
}

std::mutex& update_state_lock() {
  // process-wide: one lock for the update state file of the process
  static std::mutex lock;
  return lock;
}

// The lock is held from load to save, so no other locked update can fall between the version check
// and the write. When the versions differ, the function returns without saving, yet still reports
// the `pending_from` it loaded.
PendingConfirmation confirm_pending_version(std::string_view running_version) {
  std::lock_guard guard(update_state_lock());
  UpdateState state = load_update_state();
  PendingConfirmation out{state.pending_from, false, std::nullopt};
  if (!state.pending_version || *state.pending_version != running_version) return out;
  // Takes the command and origin out and clears them in the state in one step; both are needed
  // again below. `automatic` is likewise copied before its field is reset.
  std::optional<std::string> command_id = std::exchange(state.pending_command_id, std::nullopt);
  std::optional<std::string> origin = std::exchange(state.pending_origin, std::nullopt);
  const bool automatic = state.pending_auto;
  state.pending_version.reset();
  state.pending_from.reset();
  state.pending_since.reset();
  state.boot_attempts = 0;
  state.pending_auto = false;
  // The confirmed version becomes the baseline for the next install, where record_pending_install
  // uses it as `pending_from`.
  state.last_good_version = std::string(running_version);
  state.last_install_failure.reset();
  // Installs started by a command or automatically are announced afterwards; one started by hand
  // leaves `auto_updated_to` as it was. An automatic install without a command stores an empty
  // origin, which replaces any earlier one.
  if (command_id || automatic) {
    state.auto_updated_to = std::string(running_version);
    state.auto_updated_origin = std::move(origin);
  }
  save_update_state(state);
  out.confirmed = true;
  out.command_id = std::move(command_id);
  return out;
}

void record_pending_install(std::string_view version, bool automatic,
                            std::optional<std::pair<std::string, std::string>> command,
                            std::optional<std::string> notes) {
  std::lock_guard guard(update_state_lock());
  UpdateState state = load_update_state();
  state.pending_version = std::string(version);
  state.boot_attempts = 0;
  // With a last good version of 1.4.0 and a hand-over of 1.5.0, the state holds 1.5.0 as pending
  // and 1.4.0 as its source.
  state.pending_from = state.last_good_version ? *state.last_good_version : std::string(CORVANE_VERSION);
  state.pending_since = update_time_text(system_clock().wall_now());
  state.pending_auto = automatic;
  if (command) {
    state.pending_command_id = std::move(command->first);
    state.pending_origin = std::move(command->second);
  } else {
    // Clears leftovers of an earlier attempt, which would otherwise be reported as the command
    // behind this install.
    state.pending_command_id.reset();
    state.pending_origin.reset();
  }
  // Notes given by the caller win. Otherwise the stored notes are used only if they belong to this
  // same version; an empty `available_version` does not match. Failing both, old notes are cleared
  // so they are not shown for the wrong release.
  if (notes) {
    state.auto_updated_notes = std::move(notes);
  } else if (state.available_version == version) {
    state.auto_updated_notes = state.available_notes;
  } else {
    state.auto_updated_notes.reset();
  }
  // The previous outcome is dropped at hand-over, so an earlier success or failure is not taken
  // for this install's result.
  state.auto_updated_to.reset();
  state.last_install_failure.reset();
  save_update_state(state);
}

// Attaches a command to whatever the state holds without checking for a pending version. Since
// record_pending_install overwrites both fields, a call made before it has no lasting effect.
void set_pending_remote_command(std::string command_id, std::string origin) {
  std::lock_guard guard(update_state_lock());
  UpdateState state = load_update_state();
  state.pending_command_id = std::move(command_id);
  state.pending_origin = std::move(origin);
  save_update_state(state);
}

// The three fields change together in one save, so notes or a date from an older release do not
// remain beside a newer version. A value without notes clears the stored notes too.
void set_available_update(std::optional<AvailableUpdate> update) {
  std::lock_guard guard(update_state_lock());
  UpdateState state = load_update_state();
  if (update) {
    state.available_version = std::move(update->version);
    state.available_notes = std::move(update->notes);
    state.available_published_at = std::move(update->published_at);
  } else {
    state.available_version.reset();
    state.available_notes.reset();
    state.available_published_at.reset();
  }
  save_update_state(state);
}

}  // namespace corvane::app
