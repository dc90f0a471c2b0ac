#pragma once
// The standalone mode's audit log, "standalone-audit.jsonl": one compact JSON line per noteworthy
// outcome of the standalone flows ({"action","at","detail"}, `at` in UTC with "+00:00"). Only ever
// appended to; nothing reads it back. It keeps the newest kAuditCap lines: an append that passes
// them rewrites the file whole without the oldest (atomically, one warning with the count). Blocking.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/clock.hpp"

namespace corvane::standalone {

inline constexpr std::string_view kAuditFileName = "standalone-audit.jsonl";
inline constexpr std::size_t kAuditCap = 2000;

// Appends one line to the audit file in `folder`, creating the folder (0700) and the file (0600)
// when missing; the file is opened with O_APPEND and without following a symlink. Every failure is
// ignored: a line that cannot be written is lost.
void append_standalone_audit(const std::filesystem::path& folder, std::string_view action, const nlohmann::json& detail,
                             const Clock& clock = system_clock());

}  // namespace corvane::standalone
