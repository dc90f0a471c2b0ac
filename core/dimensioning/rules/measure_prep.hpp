#pragma once
// Station rules around one measurement: the capture step's arguments for the measuring helper, the
// folder of capture files and its pruning, which camera frames a dual-camera measurement uses, the
// pad check of a result, the pallet overhang and the user message of each reject code.
// Pure functions of the configuration, a time and their arguments, except the pruning.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/config/dimensioning_section.hpp"
#include "core/records/sidecar_reply.hpp"

namespace corvane::dimensioning {

// A number as a helper option: the shortest digits that read back as the same double, in plain
// notation (1.0 is "1", 1e-7 is "0.0000001").
std::string option_number_text(double value);

// Nearest whole number, halves away from zero; NaN gives 0, values past the 64-bit range its limits.
std::int64_t round_half_away(double value);

// A live capture on a synthetic scene instead of the camera.
struct CaptureSimulation {
  std::string scene;
  std::int64_t seed = 0;
};

// The arguments of the capture sub-command for the station's `camera_mode` (the runner adds the
// program and script in front and "--out" after), or the refusal for "dual_diag" and unknown modes.
// Optional texts count when not blank and are passed as stored.
Result<std::vector<std::string>> capture_measure_args(const config::DimensioningSection& section,
                                                      const std::optional<CaptureSimulation>& simulation);

// "dimensioning-captures" beside the measurement queue, in the configuration folder.
std::filesystem::path captures_folder(const std::filesystem::path& config_folder);

// Keeps the newest `keep` entries of `folder` whose names end in ".npy" (oldest first by
// modification time, ties in listing order) and unlinks the rest; a link's target is left alone.
// Every failure (listing, reading an entry, deleting) is ignored.
void prune_capture_files(const std::filesystem::path& folder, std::size_t keep);

enum class Camera : std::uint8_t { kA, kB };

// Which frames a dual-camera measurement uses.
struct DualFramePlan {
  enum class Kind : std::uint8_t { kBoth, kSingle, kReject };
  Kind kind = Kind::kReject;
  Camera camera = Camera::kA;  // for kSingle
  std::string code;            // the reason of kSingle or kReject

  bool operator==(const DualFramePlan&) const = default;
};
DualFramePlan dual_frame_reject_codes(const config::DimensioningSection& section, WallTime now, bool frame_a,
                                      bool frame_b);

// The support check of a measurement on a pad, from the helper's `diagnostics`.
enum class SupportCheck : std::uint8_t {
  kNotChecked = 0,  // not in pad mode, or the pad height is not usable
  kConfirmed = 1,
  kDriftWarn = 2,   // flag "support_drift_warn"
  kDrift = 3,       // refused as "support_plane_drift"
  kUnverified = 4,  // flag "support_unverified"
};
SupportCheck pad_check_fields(const config::DimensioningSection& section, const nlohmann::json& diagnostics);

// The largest of 0 and the rounded length and width beyond the pallet; none without both sizes.
std::optional<std::int64_t> pallet_overhang_mm(const config::DimensioningSection& section,
                                               const records::dim::SidecarMeasurement& result);

// The user text of a reject code (exact match), the default text for any other.
std::string reject_reason_message(std::string_view code);

}  // namespace corvane::dimensioning
