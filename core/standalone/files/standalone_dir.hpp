#pragma once
// The folder of the standalone mode's files: "standalone" in the configuration folder. It holds the
// segment index, the event outbox, the pairing stamp, the audit log and the job files.
#include <filesystem>

#include "core/base/result.hpp"

namespace corvane::standalone {

// config::config_dir() / "standalone", computed on every call; fails only when the configuration
// folder cannot be found (no home folder). Creates nothing.
Result<std::filesystem::path> standalone_dir();

}  // namespace corvane::standalone
