#pragma once
// Hands a folder or an address to the desktop's default handler (xdg-open), for the window's
// "open folder" and "open site" buttons.
#include <string>

#include "core/base/result.hpp"

namespace corvane::platform {

// Starts xdg-open with `target` as its only argument (no shell) and returns without waiting; a
// detached thread reaps it whenever it ends. Fails with the start's error text.
Status open_with_desktop(std::string target);

}  // namespace corvane::platform
