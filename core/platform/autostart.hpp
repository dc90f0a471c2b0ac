#pragma once
// Start at login: an XDG autostart entry that runs this program with "--minimized".
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace corvane::platform {

// $XDG_CONFIG_HOME/autostart/<file_name> (absolute values only), else ~/.config/autostart/<file_name>.
Result<std::filesystem::path> autostart_file_path(std::string_view file_name);

// The desktop entry text; Exec holds the quoted program path and "--minimized".
std::string autostart_entry_text(const std::filesystem::path& program, std::string_view name);

// Writes the entry for the running executable (/proc/self/exe resolved) unless the file already
// holds exactly that text; through a temporary sibling and a rename.
Status enable_autostart(std::string_view file_name, std::string_view name);

}  // namespace corvane::platform
