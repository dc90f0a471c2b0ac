#pragma once
// Which local camera entry serves which cloud pack camera: compares the `lumetra` section's
// cameras, the cloud's pack camera rows and the listed capture devices and gives the changes the
// roster cycle is to apply, in order. Pure: works on its arguments only, reads and changes nothing
// else. Texts compare byte for byte; "trimmed" removes Unicode white space at both ends.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/capture/capture_device.hpp"
#include "core/config/lumetra_section.hpp"
#include "core/lumetra/cameras/pack_camera_row.hpp"

namespace corvane::lumetra {

// One binding change.
struct CameraBindPlan {
  std::string local_key;                 // key the binding is to use
  std::string camera_id;                 // the cloud row's id
  std::string source_type;               // the cloud row's source type
  std::string device_ref;                // device reference to store; may be empty
  std::optional<std::string> stable_id;  // identity to write back to a row that has none
  std::optional<std::string> replaces;   // key of the legacy entry this binding takes over

  bool operator==(const CameraBindPlan&) const = default;
};

// The device a cloud row names: by the row's stable identity (first device with the same one),
// else by its trimmed `source_ref` equal to exactly one device's `id` or `label`; none otherwise.
std::optional<std::size_t> match_capture_device(const PackCameraRow& row,
                                                std::span<const capture::CaptureDevice> devices);

// The binding changes for the section's cameras (effective_camera_list), the cloud rows in the
// cloud's order and the devices in listing order; empty when nothing changes.
std::vector<CameraBindPlan> plan_camera_bindings(const config::LumetraSection& section,
                                                 std::span<const PackCameraRow> rows,
                                                 std::span<const capture::CaptureDevice> devices);

}  // namespace corvane::lumetra
