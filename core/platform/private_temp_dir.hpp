#pragma once
// One private temporary folder per process for files that children write and the hub reads back
// (frame grabs and the like): made with mkdtemp (mode 0700) under $TMPDIR, else /tmp, on first
// use, made again when someone removed it, and removed with its content at normal exit. Names
// inside it need not be secret, but files are still created exclusively.
//
// Threading: any thread; the folder's path is guarded by a mutex.
#include <filesystem>
#include <string_view>

#include "core/base/result.hpp"
#include "core/base/unique_fd.hpp"

namespace corvane::platform {

// The folder; fails with the system's text when it cannot be made.
Result<std::filesystem::path> private_temp_dir();

// Creates `name` (a plain file name, sanitised by the caller) in the private folder exclusively
// (mode 0600) and returns its path; fails when the folder cannot be made or the name exists.
Result<std::filesystem::path> create_private_temp_file(std::string_view name);

}  // namespace corvane::platform
