#include "core/records/detector_activations.hpp"

#include "core/base/atomic_file.hpp"

namespace corvane::edge {

const codec::RecordInfo& describe(codec::Tag<AppliedActivation>) {
  static const codec::RecordInfo info = codec::record<AppliedActivation>("AppliedActivation")
                                            .field("camera_id", &AppliedActivation::camera_id)
                                            .field("pack_code", &AppliedActivation::pack_code)
                                            .field("version", &AppliedActivation::version)
                                            .field("detector_code", &AppliedActivation::detector_code)
                                            .field("params", &AppliedActivation::params);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<AppliedActivations>) {
  // The two optional texts may be left off the array form; the next required element is still due.
  static const codec::RecordInfo info =
      codec::record<AppliedActivations>("AppliedActivations")
          .field("hub_id", &AppliedActivations::hub_id)
          .field("organization_id", &AppliedActivations::organization_id, codec::kDefault)
          .field("manifest_hash", &AppliedActivations::manifest_hash)
          .field("activation_source", &AppliedActivations::activation_source, codec::kDefault)
          .field("applied_at", &AppliedActivations::applied_at)
          .field("items", &AppliedActivations::items);
  return info;
}

std::optional<AppliedActivations> load_detector_activations(const std::filesystem::path& pack_folder) {
  auto bytes = read_file_bytes(pack_folder / kActivationsFileName);
  if (!bytes) return std::nullopt;
  auto activations = codec::read_json<AppliedActivations>(*bytes);
  if (!activations) return std::nullopt;
  return std::move(*activations);
}

bool activations_in_effect(const AppliedActivations& activations) {
  return activations.activation_source == "manifest";
}

std::optional<AppliedActivations> load_activations_in_effect(const std::filesystem::path& pack_folder) {
  auto activations = load_detector_activations(pack_folder);
  if (!activations || !activations_in_effect(*activations)) return std::nullopt;
  return activations;
}

std::vector<std::pair<std::string, nlohmann::json>> detectors_for_camera(const AppliedActivations& activations,
                                                                         std::string_view camera_id) {
  std::vector<std::pair<std::string, nlohmann::json>> detectors;
  for (const auto& item : activations.items) {
    if (item.camera_id == camera_id) detectors.emplace_back(item.detector_code, item.params);
  }
  return detectors;
}

bool activation_allows_event(const AppliedActivations& activations, std::string_view camera_id,
                             std::string_view detector_code) {
  for (const auto& item : activations.items) {
    if (item.camera_id == camera_id && item.detector_code == detector_code) return true;
  }
  return false;
}

}  // namespace corvane::edge
