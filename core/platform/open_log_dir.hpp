#pragma once
// cmd_open_log_dir: shows the hub home folder (the log folder) in the desktop's file manager. It sits
// here rather than in logging/ because it starts a process, and logging stays below the platform layer.
#include "core/base/result.hpp"

namespace corvane::platform {

// Opens the hub home folder with xdg-open (the folder is the only argument), without waiting.
Status cmd_open_log_dir();

}  // namespace corvane::platform
