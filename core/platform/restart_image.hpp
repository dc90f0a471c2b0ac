#pragma once
// Which file a program that restarts itself executes. /proc/self/exe is the file this process runs
// even after an upgrade renamed a new one onto its path: executing it would start the old version
// again. Any thread.
#include <filesystem>
#include <string>

namespace corvane::platform {

// The path this process was started from (its /proc/self/exe at the time, without the " (deleted)"
// mark); empty when it cannot be read. Taken at start, before anything can replace the file.
std::filesystem::path own_program_path();

// What to execute to start this program again: "/proc/self/exe" while the file at `started_from`
// is still the one running; the file at `started_from` once another regular file has taken its
// place (the upgraded program); "/proc/self/exe" when `started_from` is empty or gone.
std::string restart_image(const std::filesystem::path& started_from);

}  // namespace corvane::platform
