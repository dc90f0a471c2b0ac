#pragma once
// The applied detector activations of the detector pack folder (`activations-applied.json`): which
// detectors run on which vision camera. Read only, afresh each time; in effect only when
// `activation_source` is exactly "manifest".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/record_codec.hpp"

namespace corvane::edge {

inline constexpr std::string_view kActivationsFileName = "activations-applied.json";

struct AppliedActivation {
  std::string camera_id;
  std::string pack_code;
  std::string version;
  std::string detector_code;
  nlohmann::json params;  // required, any value (null included)
};

struct AppliedActivations {
  std::string hub_id;
  std::optional<std::string> organization_id;
  std::string manifest_hash;
  std::optional<std::string> activation_source;
  std::string applied_at;
  std::vector<AppliedActivation> items;
};

const codec::RecordInfo& describe(codec::Tag<AppliedActivation>);
const codec::RecordInfo& describe(codec::Tag<AppliedActivations>);

// `activations-applied.json` of the folder, or nothing on any failure (no message).
std::optional<AppliedActivations> load_detector_activations(const std::filesystem::path& pack_folder);

// Only the exact text "manifest" puts a record into effect.
bool activations_in_effect(const AppliedActivations& activations);

// The folder's record when it is in effect, else nothing.
std::optional<AppliedActivations> load_activations_in_effect(const std::filesystem::path& pack_folder);

// (`detector_code`, `params`) of the items naming the camera, in item order.
std::vector<std::pair<std::string, nlohmann::json>> detectors_for_camera(const AppliedActivations& activations,
                                                                         std::string_view camera_id);

// Whether an item names both the camera and the detector (exact texts).
bool activation_allows_event(const AppliedActivations& activations, std::string_view camera_id,
                             std::string_view detector_code);

}  // namespace corvane::edge
