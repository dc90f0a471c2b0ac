#pragma once
// The updater's commands of the window's page: the status, the ready signal, the one-time notice of
// a rollback, the two settings switches and the dismissed banner. None fails towards the page.
//
// Threading: the window's command thread or its task runtime; they block on the state file and
// the settings lock only briefly.
#include <optional>
#include <string>

#include "app/updater/health.hpp"
#include "app/updater/update_records.hpp"
#include "app/updater/updater_shared.hpp"

namespace corvane::app {

// Why no check can run with the shared's facility settings (the build's own when none are set).
std::optional<std::string> update_check_blocked(const UpdaterShared& shared);

// Automatic updates are off, whatever was stored, while no check can run.
UpdateStatus cmd_get_update_status(UpdaterShared& shared, const std::string& running_version = CORVANE_VERSION);

// Sets the ready flag and runs one health tick at once.
void cmd_mark_app_ready(UpdaterShared& shared, const HealthOptions& options = {});

// The version a rollback replaced, once: the state file forgets it.
std::optional<std::string> cmd_get_boot_notice();

void cmd_set_update_settings(UpdaterShared& shared, bool auto_update);
void cmd_set_confirm_before_install(UpdaterShared& shared, bool enabled);

void cmd_dismiss_update_banner(const std::string& version);

}  // namespace corvane::app
