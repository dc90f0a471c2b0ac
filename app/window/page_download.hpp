#pragma once
// Where the window saves what the page downloads (only its own blob: URLs, page_origin.hpp): under
// a cleaned name, into a file created for it, never over an existing one. No GTK here, so the rule
// is testable without a display.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/window/page_origin.hpp"
#include "core/base/result.hpp"

namespace corvane::app {

// The suggested name reduced to its last path component, with control characters and characters
// that file systems or shells treat specially replaced by "_", no leading dots and no trailing dots
// or blanks, at most 200 bytes; "download" when nothing is left.
std::string download_file_name(std::string_view suggested);

// Creates `name` in `folder` exclusively, or on a clash "stem (1).ext", "stem (2).ext", …; the
// created (empty) file's path.
Result<std::filesystem::path> create_download_file(const std::filesystem::path& folder, std::string_view name);

// Where a download of the page goes: a new file for the cleaned suggested name in the first of
// `folders` that takes it (each failure is logged); empty when none does.
std::string page_download_path(std::string_view suggested, const std::vector<std::filesystem::path>& folders);

}  // namespace corvane::app
