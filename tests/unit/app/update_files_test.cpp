// The updater's state and settings files: strict reading, the exact written form, the settings
// migration and the locked read-modify-write operations.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/updater/update_state.hpp"
#include "core/station/upgrade_policy.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::app;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

namespace {

using Opt = std::optional<std::string>;

// APPDATA points at a temporary folder, and the updater's functions read and write their two files
// in QuilloryHub below it. The tests either put raw text there and load it through the updater, or
// save through the updater and read the raw text back, so reading and writing are checked apart
// from each other.
class UpdateFilesTest : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return dir_.path() / "QuilloryHub"; }
  std::filesystem::path state_file() const { return folder() / "update-state.json"; }
  std::filesystem::path settings_file() const { return folder() / "update-settings.json"; }
  // Writes past the updater's own writer, so the text may be malformed or incomplete. The folder
  // is created first because a new temporary directory does not have it.
  void write_state(const std::string& text) {
    std::filesystem::create_directories(folder());
    corvane::testing::write_file(state_file(), text);
  }
  void write_settings(const std::string& text) {
    std::filesystem::create_directories(folder());
    corvane::testing::write_file(settings_file(), text);
  }
  std::string read(const std::filesystem::path& path) const { return corvane::testing::read_file(path); }

  // Must stay declared before appdata_, whose initializer uses its path.
  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
};

// The form is two-space indentation, a fixed key order, null for each unset value, Chinese text
// left unescaped and no newline at the end. The comparison is byte for byte, so a new or moved key
// in the state must be matched here.
const char* const kGolden = R"({
  "pending_version": "1.5.0",
  "boot_attempts": 1,
  "last_good_version": "1.4.0",
  "rolled_back_from": null,
  "cached_rollback_version": null,
  "cached_rollback_url": null,
  "mac_backup_version": null,
  "available_version": "1.5.0",
  "available_notes": "修复打印",
  "available_published_at": null,
  "dismissed_version": null,
  "pending_from": "1.4.0",
  "pending_since": "2025-03-01T08:15:30+00:00",
  "pending_auto": true,
  "pending_command_id": null,
  "pending_origin": null,
  "auto_updated_origin": null,
  "auto_updated_to": null,
  "auto_updated_notes": null,
  "last_install_failure": {
    "version": "1.5.0",
    "code": "install_failed",
    "error": "安装包校验失败",
    "at": "2025-03-01T08:15:30.250+00:00"
  }
})";

TEST_F(UpdateFilesTest, TheStateIsWrittenInItsExactForm) {
  UpdateState state;
  state.pending_version = "1.5.0";
  state.boot_attempts = 1;
  state.last_good_version = "1.4.0";
  state.available_version = "1.5.0";
  state.available_notes = "修复打印";
  state.pending_from = "1.4.0";
  state.pending_since = "2025-03-01T08:15:30+00:00";
  state.pending_auto = true;
  state.last_install_failure =
      LastInstallFailure{"1.5.0", "install_failed", "安装包校验失败", "2025-03-01T08:15:30.250+00:00"};
  save_update_state(state);
  EXPECT_EQ(read(state_file()), kGolden);
  // Only the owner may read and write the file. The mask leaves out bits beyond the ordinary
  // permission bits.
  EXPECT_EQ(std::filesystem::status(state_file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(load_update_state(), state);
}

// The station has its own reader for this file, so a key renamed only in the updater would go
// unnoticed by the round-trip tests but fail here.
TEST_F(UpdateFilesTest, TheStationsUpgradeCheckReadsTheWrittenFile) {
  UpdateState state;
  state.rolled_back_from = "1.5.0";
  state.last_good_version = "1.4.0";
  save_update_state(state);
  const TestClock clock(WallTime{std::chrono::seconds{1'750'000'000}});
  const auto context = station::load_upgrade_check_context(folder(), std::nullopt, clock);
  EXPECT_EQ(context.rolled_back_from, Opt("1.5.0"));
  EXPECT_EQ(context.last_good_version, Opt("1.4.0"));
}

// One bad value discards the whole state, not just its own field. A file with boot_attempts 2 and
// a null pending_auto loads as an empty state, with the attempts back at 0.
TEST_F(UpdateFilesTest, StateFilesReadStrictly) {
  UpdateState two_attempts;
  two_attempts.boot_attempts = 2;
  UpdateState with_good;
  with_good.last_good_version = "1.4.0";
  struct Case {
    const char* name;
    std::optional<std::string> text;
    UpdateState expected;
  };
  // Keys may be absent or unknown and whitespace may follow the object, but wrong types, repeated
  // keys, a byte order mark, invalid UTF-8 and further text are refused. 4294967296 is one more
  // than an unsigned 32-bit number can hold. A failure entry has to carry its time.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, {}},
      {"only boot attempts", R"({"boot_attempts": 2})", two_attempts},
      {"unknown key", R"({"last_good_version": "1.4.0", "colour": "red"})", with_good},
      {"trailing space", "{\"boot_attempts\": 2}\n  \n", two_attempts},
      {"failure without at", R"({"boot_attempts": 2, "last_install_failure": {"code": "x", "error": "y"}})", {}},
      {"repeated key", R"({"boot_attempts": 2, "boot_attempts": 2})", {}},
      {"negative attempts", R"({"boot_attempts": -1})", {}},
      {"fractional attempts", R"({"boot_attempts": 1.5})", {}},
      {"attempts above u32", R"({"boot_attempts": 4294967296})", {}},
      {"null attempts", R"({"boot_attempts": null})", {}},
      {"null pending_auto", R"({"boot_attempts": 2, "pending_auto": null})", {}},
      {"number for text", R"({"boot_attempts": 2, "last_good_version": 140})", {}},
      {"bom", "\xEF\xBB\xBF{\"boot_attempts\": 2}", {}},
      {"not utf-8", "{\"boot_attempts\": 2, \"available_notes\": \"\xFF\"}", {}},
      {"text after the object", R"({"boot_attempts": 2} {})", {}},
      {"not json", "boot_attempts = 2", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file, which is all the first case needs. Removing a path that
    // does not exist is not an error.
    std::filesystem::remove(state_file());
    if (c.text) write_state(*c.text);
    EXPECT_EQ(load_update_state(), c.expected);
  }
  // The next save writes every key and drops unknown ones.
  write_state(R"({"boot_attempts": 2, "colour": "red"})");
  save_update_state(load_update_state());
  const std::string text = read(state_file());
  EXPECT_EQ(text.find("colour"), std::string::npos);
  // Twenty keys on a line each, plus the two braces, make 22 lines and so 21 newlines, as the file
  // does not end with one. The unset failure takes a single line as null.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 21);
}

// The version asked about is not the pending one, so nothing is confirmed, yet the caller still
// learns which version the pending install came from. The text lacks most keys, so even a save of
// equal values would show.
TEST_F(UpdateFilesTest, ConfirmingAnotherVersionChangesNothing) {
  write_state(R"({"pending_version": "1.5.0", "pending_from": "1.4.0", "pending_auto": true})");
  const std::string before = read(state_file());
  const PendingConfirmation result = confirm_pending_version("1.4.9");
  EXPECT_FALSE(result.confirmed);
  EXPECT_EQ(result.from_version, Opt("1.4.0"));
  EXPECT_EQ(result.command_id, std::nullopt);
  EXPECT_EQ(read(state_file()), before);
}

TEST_F(UpdateFilesTest, ConfirmationEndsThePendingGroup) {
  struct Case {
    const char* name;
    bool automatic;
    Opt command;
    Opt notice_to;
  };
  // An automatic or a remotely commanded install replaces the old notice with the new version. A
  // manual one leaves the notice at 1.0.0, since the user started it.
  const std::vector<Case> cases = {
      {"manual", false, std::nullopt, Opt("1.0.0")},
      {"automatic", true, std::nullopt, Opt("1.5.0")},
      {"remote", false, Opt("cmd-1"), Opt("1.5.0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateState state;
    state.pending_version = "1.5.0";
    state.boot_attempts = 2;
    state.pending_from = "1.4.0";
    state.pending_since = "2025-03-01T08:15:30+00:00";
    state.pending_auto = c.automatic;
    state.pending_command_id = c.command;
    // The origin is set only together with a command, and on confirmation it moves into the
    // notice.
    if (c.command) state.pending_origin = "https://console.example";
    state.auto_updated_to = "1.0.0";
    state.last_install_failure = LastInstallFailure{std::nullopt, "install_failed", "x", "2025-03-01T08:15:30+00:00"};
    save_update_state(state);

    const PendingConfirmation result = confirm_pending_version("1.5.0");
    EXPECT_TRUE(result.confirmed);
    EXPECT_EQ(result.from_version, Opt("1.4.0"));
    // The command's id is handed back because the same call removes it from the file.
    EXPECT_EQ(result.command_id, c.command);
    const UpdateState after = load_update_state();
    EXPECT_EQ(after.pending_version, std::nullopt);
    EXPECT_EQ(after.pending_from, std::nullopt);
    EXPECT_EQ(after.pending_since, std::nullopt);
    EXPECT_EQ(after.pending_command_id, std::nullopt);
    EXPECT_EQ(after.pending_origin, std::nullopt);
    // The count belongs to the version that was pending, so it starts again from zero once that
    // version is confirmed.
    EXPECT_EQ(after.boot_attempts, 0u);
    EXPECT_FALSE(after.pending_auto);
    EXPECT_EQ(after.last_good_version, Opt("1.5.0"));
    EXPECT_EQ(after.last_install_failure, std::nullopt);
    EXPECT_EQ(after.auto_updated_to, c.notice_to);
    // An automatic install without a command has no origin, so the notice's origin ends up empty.
    EXPECT_EQ(after.auto_updated_origin, c.command ? Opt("https://console.example") : std::nullopt);
  }
}

TEST_F(UpdateFilesTest, RecordingAnInstallStartsThePendingGroup) {
  UpdateState state;
  state.available_version = "1.6.0";
  state.available_notes = "notes of 1.6.0";
  state.auto_updated_to = "1.5.0";
  state.auto_updated_origin = "origin";
  state.last_install_failure = LastInstallFailure{std::nullopt, "install_failed", "x", "2025-03-01T08:15:30+00:00"};
  save_update_state(state);

  // The version differs from the available 1.6.0, so that version's notes must not be attached to
  // it. The call also drops the earlier failure and the old notice's version, but keeps its
  // origin.
  record_pending_install("1.5.5", true, std::nullopt, std::nullopt);
  UpdateState after = load_update_state();
  EXPECT_EQ(after.pending_version, Opt("1.5.5"));
  EXPECT_EQ(after.pending_from, Opt(CORVANE_VERSION));  // a fresh station: the build's version
  EXPECT_TRUE(after.pending_auto);
  EXPECT_EQ(after.auto_updated_notes, std::nullopt);  // not the available version's notes
  EXPECT_EQ(after.auto_updated_to, std::nullopt);
  EXPECT_EQ(after.auto_updated_origin, Opt("origin"));
  EXPECT_EQ(after.last_install_failure, std::nullopt);
  // Stops the test here if the time is unset, as the next check dereferences it.
  ASSERT_TRUE(after.pending_since);
  // The time is in UTC with the offset spelled +00:00 rather than Z. The fraction is either absent
  // or has 3, 6 or 9 digits.
  EXPECT_TRUE(std::regex_match(*after.pending_since,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << *after.pending_since;

  // With a last good version on file, pending_from is taken from it instead of from the build's
  // version.
  after.last_good_version = "1.4.0";
  save_update_state(after);
  // This time the version equals the available one, which is still 1.6.0 from the first save, so
  // its notes are copied.
  record_pending_install("1.6.0", false, std::pair<std::string, std::string>{"cmd-2", "https://o"}, std::nullopt);
  after = load_update_state();
  EXPECT_EQ(after.pending_from, Opt("1.4.0"));
  EXPECT_EQ(after.auto_updated_notes, Opt("notes of 1.6.0"));
  EXPECT_EQ(after.pending_command_id, Opt("cmd-2"));
  EXPECT_EQ(after.pending_origin, Opt("https://o"));

  // Notes passed by the caller win over the available version's. Recording without a command also
  // clears cmd-2, so an old command is not credited with a new install.
  record_pending_install("1.6.0", false, std::nullopt, std::string("given"));
  after = load_update_state();
  EXPECT_EQ(after.auto_updated_notes, Opt("given"));
  EXPECT_EQ(after.pending_command_id, std::nullopt);

  // Attaches a command to the install that is already pending, without recording it again.
  set_pending_remote_command("cmd-3", "https://p");
  EXPECT_EQ(load_update_state().pending_command_id, Opt("cmd-3"));
}

TEST_F(UpdateFilesTest, AvailableUpdatesAreSetAndCleared) {
  set_available_update(AvailableUpdate{"1.7.0", std::string("n"), std::string("2025-03-01 8:15:30.0 +00:00:00")});
  UpdateState state = load_update_state();
  EXPECT_EQ(state.available_version, Opt("1.7.0"));
  EXPECT_EQ(state.available_published_at, Opt("2025-03-01 8:15:30.0 +00:00:00"));
  // Clearing empties version, notes and date together, so no notes outlive the version they
  // describe.
  set_available_update(std::nullopt);
  state = load_update_state();
  EXPECT_EQ(state.available_version, std::nullopt);
  EXPECT_EQ(state.available_notes, std::nullopt);
  EXPECT_EQ(state.available_published_at, std::nullopt);
}

// Each thread changes a field that the other never sets. If loading and saving were not under one
// lock, an install could load the state, a check could save 3.0.5, and the install's save would
// then put the older available version back.
TEST_F(UpdateFilesTest, ConcurrentOperationsLoseNoChange) {
  // Each thread's own change must still be in the file after its operation returns: another
  // operation may only save a state it loaded after that change.
  constexpr int kRounds = 150;
  // Atomic because both threads count into it.
  std::atomic<int> lost{0};
  std::thread installs([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string version = "2.0." + std::to_string(i);
      record_pending_install(version, false, std::nullopt, std::nullopt);
      // Only this thread records installs, so any other value here means its change was
      // overwritten or the file could not be read.
      if (load_update_state().pending_version != version) ++lost;
    }
  });
  std::thread checks([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string version = "3.0." + std::to_string(i);
      set_available_update(AvailableUpdate{version, std::nullopt, std::nullopt});
      if (load_update_state().available_version != version) ++lost;
    }
  });
  installs.join();
  checks.join();
  EXPECT_EQ(lost.load(), 0);
  const UpdateState state = load_update_state();
  // The last round is 149, so the file must end with 2.0.149 and 3.0.149: both threads' final
  // changes side by side.
  EXPECT_EQ(state.pending_version, Opt("2.0." + std::to_string(kRounds - 1)));
  EXPECT_EQ(state.available_version, Opt("3.0." + std::to_string(kRounds - 1)));
}

// The expected values are autoUpdate, confirmBeforeInstall and settingsV, in that order. Whether
// the file is rewritten depends on the version key appearing in its text, not on whether the text
// can be parsed.
TEST_F(UpdateFilesTest, SettingsAreMigratedAndRewrittenOnlyWithoutTheVersionKey) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    UpdateSettings expected;
    bool rewritten;
  };
  // Without the version key, fullAuto true means updating without asking, even against autoUpdate
  // false, while autoUpdate true alone means asking first. Unparsable text gives updating without
  // asking. Version 1 is raised to 2 only in memory, and a newer version 3 is kept.
  const std::vector<Case> cases = {
      {"current", R"({"autoUpdate": false, "settingsV": 2})", {false, false, 2}, false},
      {"only autoUpdate true", R"({"autoUpdate": true})", {true, true, 2}, true},
      {"fullAuto", R"({"autoUpdate": false, "fullAuto": true})", {true, false, 2}, true},
      {"both", R"({"autoUpdate": true, "fullAuto": true})", {true, false, 2}, true},
      {"only autoUpdate false", R"({"autoUpdate": false})", {false, false, 2}, true},
      {"empty object", "{}", {true, true, 2}, true},
      {"old version", R"({"autoUpdate": true, "settingsV": 1})", {true, true, 2}, false},
      {"newer version kept",
       R"({"autoUpdate": true, "confirmBeforeInstall": true, "settingsV": 3})",
       {true, true, 3},
       false},
      {"not json", "auto update please", {true, false, 2}, true},
      {"broken with the key", R"({"settingsV": 2, "autoUpdate": )", {true, false, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a text, so the dereference holds. The absent file is checked after the loop.
    write_settings(*c.text);
    EXPECT_EQ(load_update_settings(), c.expected);
    const std::string after = read(settings_file());
    if (c.rewritten) {
      // The rewritten file has just these three keys, so fullAuto is gone and the next load finds
      // the version key and leaves the file alone.
      EXPECT_EQ(after, "{\n  \"autoUpdate\": " + std::string(c.expected.auto_update ? "true" : "false") +
                           ",\n  \"confirmBeforeInstall\": " + (c.expected.confirm_before_install ? "true" : "false") +
                           ",\n  \"settingsV\": 2\n}");
    } else {
      EXPECT_EQ(after, *c.text);
    }
  }
  std::filesystem::remove(settings_file());
  // An absent file gives the same defaults as an unparsable one, but reading must not create it.
  EXPECT_EQ(load_update_settings(), (UpdateSettings{true, false, 2}));
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(UpdateFilesTest, TheFileWriterReportsAFolderInTheWay) {
  // The target is a folder with something in it, which a file cannot replace, so the write must
  // fail.
  std::filesystem::create_directories(folder() / "update-state.json" / "inside");
  const Status written = write_updater_file(state_file(), "{}");
  EXPECT_FALSE(written);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder())) names.push_back(entry.path().filename());
  // After the failure nothing else may be left in the folder, such as a temporary file.
  EXPECT_EQ(names, (std::vector<std::string>{"update-state.json"}));

  // Neither parent folder exists yet, so the writer has to create both.
  const std::filesystem::path fresh = dir_.path() / "new" / "deeper" / "file.json";
  ASSERT_TRUE(write_updater_file(fresh, "x"));
  EXPECT_EQ(read(fresh), "x");
  // The owner-only permissions come from the writer itself, so they hold for any path it is given,
  // not just the state file.
  EXPECT_EQ(std::filesystem::status(fresh).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
