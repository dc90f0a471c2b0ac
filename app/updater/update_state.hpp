#pragma once
// What the window needs to know of the in-app updater's state file, update-state.json in the
// configuration folder, before the updater itself runs.
#include <filesystem>
#include <string_view>

namespace corvane::app {

// True while the running version waits for its health confirmation: the state file names it as
// `pending_version`. The confirmation needs the page's ready signal, so the page must load even
// while the window stays hidden. A missing or unreadable file, or another version there (which the
// updater's start-up clears without a confirmation), is no wait.
bool awaits_health_confirmation(const std::filesystem::path& config_dir, std::string_view running_version);

}  // namespace corvane::app
