#pragma once
// Root lists of config.toml about cameras: the identity map of capture devices and the three lists
// of stored RTSP credentials (`lumetra_rtsp_secrets`, `vision_rtsp_secrets`,
// `vision_nvr_rtsp_secrets`). The reader keeps every entry in file order, duplicates included; the
// credential operations keep one entry per id.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/record_codec.hpp"
#include "core/base/secret_text.hpp"

namespace corvane::config {

struct CameraIdentityEntry {
  std::string descriptor;  // how the capture device is recognised; required
  std::string port_path;   // empty when the device reports none
  std::string label;       // required
  std::string local_key;   // "map:<uuid>" for entries the discovery makes; required
  std::optional<std::string> capability_override;

  bool operator==(const CameraIdentityEntry&) const = default;
};

struct RtspSecretEntry {
  std::string camera_id;  // camera id, source id or lower-case recorder host; required
  std::string username;
  SecretText password;  // plain in memory, sealed in the file; required

  bool operator==(const RtspSecretEntry&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<CameraIdentityEntry>);
const codec::RecordInfo& describe(codec::Tag<RtspSecretEntry>);

struct HubConfig;

// The key of a recorder host in `vision_nvr_rtsp_secrets`: Unicode white space trimmed, then lower
// case (the C.UTF-8 mapping).
std::string normalize_nvr_host(std::string_view host);

// ---- Operations on one credential list (none of them saves) ----

// Replaces user name and password of the first entry whose id equals `camera_id` byte for byte, or
// appends a new entry at the end.
void set_rtsp_secret(std::vector<RtspSecretEntry>& list, std::string_view camera_id, std::string username,
                     std::string password);
// Removes every entry whose id equals `camera_id` byte for byte, keeping the others in order;
// whether the list became shorter.
bool remove_rtsp_secret(std::vector<RtspSecretEntry>& list, std::string_view camera_id);

// ---- The pack camera's credentials (`lumetra_rtsp_secrets`) ----

// The first entry whose id equals `camera_id` exactly (case and blanks count); null when none.
// Points into `config`.
const RtspSecretEntry* find_rtsp_secret_entry(const HubConfig& config, std::string_view camera_id);
// Whether that entry exists and its password could be opened: a password sealed elsewhere counts as
// missing.
bool has_rtsp_secret(const HubConfig& config, std::string_view camera_id);
void set_rtsp_secret(HubConfig& config, std::string_view camera_id, std::string username, std::string password);
bool remove_rtsp_secret(HubConfig& config, std::string_view camera_id);

// The camera a credential request is about: `params.camera_id` trimmed when that is a text not
// empty after trimming; else the configured `lumetra.camera_id` trimmed, when not blank; else none.
std::optional<std::string> resolve_camera_param(const HubConfig& config, const nlohmann::json& params);

// How a requested camera id stands against the one this computer has registered.
enum class CameraIdMatch : std::uint8_t {
  kSame = 0,            // the trimmed registered id equals the requested one
  kNoneRegistered = 1,  // no registered id, or a blank one: the computer may adopt the requested id
  kDifferent = 2,
};
CameraIdMatch compare_camera_id(const std::optional<std::string>& configured, std::string_view given);

// A stored camera login, password in plain text (only for the URL handed to ffmpeg).
struct CameraLogin {
  std::string username;
  std::string password;

  bool operator==(const CameraLogin&) const = default;
};

// The stored login of a vision camera: the first `vision_rtsp_secrets` entry whose id equals
// `camera_id` byte for byte; else, for a recorder host that is not blank, the first
// `vision_nvr_rtsp_secrets` entry with its host key; else none. A password that stayed sealed
// (it could not be opened) counts as no entry.
std::optional<CameraLogin> lookup_rtsp_credentials(const HubConfig& config, std::string_view camera_id,
                                                   const std::optional<std::string>& nvr_host);

// Whether the station holds a usable login for the camera, by the same two look-ups: what the
// cloud's `credential_set` of the camera should say.
bool camera_credential_known(const HubConfig& config, std::string_view camera_id,
                             const std::optional<std::string>& nvr_host);

}  // namespace corvane::config
