#pragma once
// What the measuring jobs ask before they measure: the state of the dual-camera alignment and its
// extrinsics for the measuring helper, the first on-site acceptance of a high-precision station, the
// pad height of a station that measures on a pad, and where the measuring helper's script lies.
// Gates answer with the user's refusal text; none of them fails or touches the configuration.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/config/dimensioning_section.hpp"
#include "core/dimensioning/rules/calibration_state.hpp"

namespace corvane::dimensioning {

// Invalid: a stored part or the residual missing, a residual that is not finite or above
// `dual_residual_tolerance_mm`, `aligned_at` missing or unreadable. Due: either camera calibrated
// after the alignment, or the alignment older than `valid_days` whole days. Otherwise valid.
Validity dual_alignment_state(const config::DimensioningSection& section, WallTime now);

// The stored alignment for the measuring helper: {rotation_ba, rotation_station: three rows of three;
// translation_ba, translation_station: three numbers}, or the refusal when a part is missing.
// Presence only; the state is judged by dual_alignment_state.
Result<nlohmann::json> dual_alignment_extrinsics(const config::DimensioningSection& section);

// None unless a "hiprec" station lacks a complete "passed" acceptance record.
std::optional<std::string> hiprec_acceptance_gate(const config::DimensioningSection& section);

// Mode exactly "pad" with a finite pad height from 5 to 500 mm.
bool pad_height_valid(const config::SupportSection& support);

// The refusal of a station set to "pad" whose pad height is not usable; none otherwise.
std::optional<std::string> pad_not_calibrated_message(const config::DimensioningSection& section);

inline constexpr const char* kSidecarScriptName = "sidecar_main.py";

// The first folder holding a regular file "sidecar_main.py" (links followed; a folder of that name
// does not count).
std::optional<std::filesystem::path> sidecar_script_path(const std::vector<std::filesystem::path>& candidates);

// The configured `sidecar_dir`, trimmed, when not blank (not checked further); otherwise the first
// of <program folder>/sidecar, <program folder>/resources/sidecar and <its parent>/Resources/sidecar
// that holds the script. The working folder is never searched: a hub started in a folder someone
// else controls must not run that folder's script.
std::optional<std::filesystem::path> sidecar_script_dir(const config::DimensioningSection& section,
                                                        const std::optional<std::filesystem::path>& program_folder);
// The same with the running program's folder (from /proc/self/exe).
std::optional<std::filesystem::path> sidecar_script_dir(const config::DimensioningSection& section);

}  // namespace corvane::dimensioning
