#pragma once
// What the recorder, its supervisor, the frame pipe, the cloud sync and the local API all ask of the
// `lumetra` section: its cameras, one camera's own settings view, the recordings' folders, which
// cloud camera a segment belongs to, the stored RTSP credentials of a camera, the fingerprint that
// restarts a recorder when its settings change, and a few small rules beside them. Pure: no locks,
// no input or output (the data folder reads the environment).
//
// The section describes either one camera (its own `source_type`, `device`, `camera_id`, ... keys)
// or a `cameras` list; effective_camera_list turns both into one list whose first entry is the
// primary camera.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/capture/capture_backend.hpp"
#include "core/capture/capture_device.hpp"
#include "core/capture/rtsp_url.hpp"
#include "core/config/camera_secrets.hpp"
#include "core/config/env_inputs.hpp"
#include "core/config/hub_config.hpp"
#include "core/config/lumetra_section.hpp"

namespace corvane::lumetra {

// Key of the camera made from a section's own `camera_id`: this prefix and the trimmed id.
inline constexpr std::string_view kCloudCameraKeyPrefix = "cloud:";
// Key of the camera made from a section that names only a `device`.
inline constexpr std::string_view kLegacyCameraKey = "legacy-unbound";

// The recordings' data folder (the rule lives in the configuration area, where the environment
// collection shares it).
using config::lumetra_data_dir;

// The section's cameras, first match wins: a copy of `cameras` when it is not empty; else, when
// `camera_id` is not blank, one entry keyed "cloud:<trimmed id>" with the trimmed id; else, when
// `device` is not blank, one entry keyed "legacy-unbound" without an id; else none. The single
// entry takes the section's source type, device (as `device_ref`), size, rate and switches as
// stored. Blank means empty after trimming Unicode white space.
std::vector<config::LocalCameraEntry> effective_camera_list(const config::LumetraSection& section);

// The section as one camera's recorder sees it: the camera's source type, device, id, size, rate
// and switches in place of the section's own, `cameras` emptied; every shared field (enabled, live
// bit rate, segments folder, disk cap, ring hours, segment length, inference) kept.
config::LumetraSection camera_settings_for(const config::LocalCameraEntry& entry,
                                           const config::LumetraSection& section);

// The capture backend's input from the section's device, size, rate and auto switch, with the
// given credentials and detected device.
capture::CaptureInputConfig capture_input_config_for(const config::LumetraSection& section,
                                                     std::optional<capture::RtspCredentials> credentials,
                                                     std::optional<std::string> detected_device);

// The camera's sub-folder name in a multi-camera configuration: its cloud id when not blank (as
// stored), else its key, with every character other than ASCII letters, digits and "-" made "_".
// Without a `cameras` list the single camera records in the data folder itself.
std::string camera_folder_name(const config::LocalCameraEntry& entry);

// The cloud camera id that a segment belongs to. A name "<folder>/<file>" belongs to the first
// camera of effective_camera_list whose folder name is exactly <folder>; a plain file name belongs
// to the section's `camera_id` (as stored) when not blank, else to the first camera's. None when no
// camera matches or the matching one has no id.
std::optional<std::string> segment_camera_id(const config::LumetraSection& section, std::string_view segment_name);

// "<source_type>|<device>|<data
// dir>|<w>x<h>@<fps>|<segment_seconds>|<enabled>|auto:<capture_auto>|live:<live_enabled>@<kbps>", texts as stored. A
// change in any of these restarts the recorder; the disk cap and ring hours are not in it.
std::string settings_fingerprint(const config::LumetraSection& section);

// The pack camera's stored credentials (the rule lives with the credential lists).
using config::find_rtsp_secret_entry;

// Whether the source type names the RTSP capture backend (trimmed, exactly "rtsp").
bool is_rtsp_source_type(std::string_view source_type);

// Wait before the recorder's next start after `attempt` failed starts: 3 s for attempts 0 and 1,
// then doubling (6, 12, 24, 48) and 60 s from attempt 6 on.
std::chrono::seconds recorder_restart_delay(std::uint64_t attempt);

// The camera key of a listed capture device: its non-empty `stable_id`, else its non-empty
// `local_key`, else the key of the identity entry with the device's descriptor (`id`) and label
// whose port path is empty or the device's (a device with an empty port path matches any). When
// several match and the device has a non-empty port path, the first with exactly that port path
// wins (when there is one), else the first match. None when nothing matches.
std::optional<std::string> lumetra_camera_key(std::span<const config::CameraIdentityEntry> identities,
                                              const capture::CaptureDevice& device);

// The text under `object[key]["ref"]` as stored, when it is a text that is not blank; none for any
// other shape.
std::optional<std::string> nested_ref_text_for_tests(const nlohmann::json& object, std::string_view key);

}  // namespace corvane::lumetra
