#pragma once
// The roster cycle's reconciliation of the station's camera settings with the cloud rows and the
// listed capture devices: lasting "map:" keys for devices without a stable id (the identity map of
// config.toml), each device's key and capability, the binding plans applied to the `lumetra`
// section's `cameras` (or the one enabled cloud camera adopted by a single-camera section), and
// whether the result must be saved. Pure: works on the record it is given (the cycle's own re-read
// copy of config.toml), no locks, no input or output.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/capture/capture_device.hpp"
#include "core/config/hub_config.hpp"
#include "core/config/lumetra_section.hpp"
#include "core/lumetra/cameras/camera_binding_plan.hpp"
#include "core/lumetra/cameras/pack_camera_row.hpp"

namespace corvane::lumetra {

// Prefix of the keys of the identity map's entries.
inline constexpr std::string_view kIdentityKeyPrefix = "map:";

// Appends an entry (descriptor and label of the device, its port path or "", key "map:" + a new
// UUID v4, no capability override) for each device, in listing order, that has no non-empty stable
// id and whose key lumetra_camera_key does not find; an entry added for one device is seen by the
// devices after it. Returns how many were added.
std::size_t add_missing_identity_entries(std::vector<config::CameraIdentityEntry>& identities,
                                         std::span<const capture::CaptureDevice> devices);

// The devices in the same order, each with the key lumetra_camera_key finds (empty when none). A
// device without any stable id (an empty one is not "without") takes the capability override of
// the first entry that has its key, when that entry has one.
std::vector<capture::CaptureDevice> resolve_device_identities(std::span<const config::CameraIdentityEntry> identities,
                                                              std::span<const capture::CaptureDevice> devices);

// Applies the plans in order to the section's `cameras` (first made from the single-camera
// settings when the list is empty and they describe a camera). A cloud camera ends up bound to
// one entry only; a plan's empty device reference keeps an entry's own; a plan whose entry is not
// found appends one with the section's size, rate and auto switch, live view on.
void apply_binding_plans(config::LumetraSection& section, std::span<const CameraBindPlan> plans);

// What a single-camera section takes over from the one enabled cloud row.
struct CameraAdoption {
  std::string camera_id;
  std::string source_type;
  std::string device;  // the row's source_ref, "" when absent

  bool operator==(const CameraAdoption&) const = default;
};

// The values of the only enabled row; none when no row or several rows are enabled.
std::optional<CameraAdoption> adopt_single_cloud_camera(std::span<const PackCameraRow> rows);

// The outcome of reconcile_camera_config.
struct CameraReconciliation {
  std::vector<capture::CaptureDevice> resolved;  // the devices with their keys and capabilities
  std::vector<CameraBindPlan> plans;
  std::size_t identities_added = 0;
  bool adopted = false;

  // Whether the record changed and must be saved.
  bool changed() const { return !plans.empty() || adopted || identities_added > 0; }
};

// The whole reconciliation on `config`: identity entries, resolution, plans; then the plans
// applied, or (without plans, an empty `cameras` list and a blank `camera_id`) the adoption.
CameraReconciliation reconcile_camera_config(config::HubConfig& config, std::span<const PackCameraRow> rows,
                                             std::span<const capture::CaptureDevice> devices);

}  // namespace corvane::lumetra
