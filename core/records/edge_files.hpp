#pragma once
// File helpers shared by the edge action queue and the WES outbox.
#include <filesystem>
#include <string>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"

namespace corvane::edge {

// Creates the folder and missing parents; folders made here get mode 0700. The error is the
// system's text alone (callers put it into their own message).
Status ensure_private_folder(const std::filesystem::path& folder);

}  // namespace corvane::edge
