#pragma once
// Root lists of config.toml about cameras: the identity map of capture devices and the three lists
// of stored RTSP credentials (`lumetra_rtsp_secrets`, `vision_rtsp_secrets`,
// `vision_nvr_rtsp_secrets`). The reader keeps every entry in file order, duplicates included; the
// credential operations keep one entry per id.
#include <optional>
#include <string>

#include "core/base/record_codec.hpp"
#include "core/base/secret_text.hpp"

namespace corvane::config {

struct CameraIdentityEntry {
  std::string descriptor;               // how the capture device is recognised; required
  std::string port_path;                // empty when the device reports none
  std::string label;                    // required
  std::string local_key;                // "map:<uuid>" for entries the discovery makes; required
  std::optional<std::string> capability_override;

  bool operator==(const CameraIdentityEntry&) const = default;
};

struct RtspSecretEntry {
  std::string camera_id;                // camera id, source id or lower-case recorder host; required
  std::string username;
  SecretText password;                  // plain in memory, sealed in the file; required

  bool operator==(const RtspSecretEntry&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<CameraIdentityEntry>);
const codec::RecordInfo& describe(codec::Tag<RtspSecretEntry>);

}  // namespace corvane::config
