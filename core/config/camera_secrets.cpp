#include "core/config/camera_secrets.hpp"

#include "core/config/hub_config.hpp"
#include "core/env/env_text.hpp"
#include "core/logging/utf8.hpp"

namespace corvane::config {
namespace {

std::optional<CameraLogin> login_of(const RtspSecretEntry& entry) {
  const std::optional<std::string_view> password = entry.password.plain();
  if (!password) return std::nullopt;
  return CameraLogin{entry.username, std::string(*password)};
}

}  // namespace

const codec::RecordInfo& describe(codec::Tag<CameraIdentityEntry>) {
  static const codec::RecordInfo info = codec::record<CameraIdentityEntry>("CameraIdentityEntry")
      .field("descriptor", &CameraIdentityEntry::descriptor)
      .field("port_path", &CameraIdentityEntry::port_path, codec::kDefault)
      .field("label", &CameraIdentityEntry::label)
      .field("local_key", &CameraIdentityEntry::local_key)
      .field("capability_override", &CameraIdentityEntry::capability_override, codec::kDefault | codec::kOmitAbsent);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<RtspSecretEntry>) {
  static const codec::RecordInfo info = codec::record<RtspSecretEntry>("RtspSecretEntry")
      .field("camera_id", &RtspSecretEntry::camera_id)
      .field("username", &RtspSecretEntry::username, codec::kDefault)
      .field("password", &RtspSecretEntry::password);
  return info;
}

std::string normalize_nvr_host(std::string_view host) { return logging::utf8::to_lower(env::trim_space(host)); }

std::optional<CameraLogin> lookup_rtsp_credentials(const HubConfig& config, std::string_view camera_id,
                                                   const std::optional<std::string>& nvr_host) {
  for (const RtspSecretEntry& entry : config.vision_rtsp_secrets) {
    if (entry.camera_id == camera_id) return login_of(entry);
  }
  if (!nvr_host || env::trim_space(*nvr_host).empty()) return std::nullopt;
  const std::string key = normalize_nvr_host(*nvr_host);
  for (const RtspSecretEntry& entry : config.vision_nvr_rtsp_secrets) {
    if (entry.camera_id == key) return login_of(entry);
  }
  return std::nullopt;
}

bool camera_credential_known(const HubConfig& config, std::string_view camera_id,
                             const std::optional<std::string>& nvr_host) {
  return lookup_rtsp_credentials(config, camera_id, nvr_host).has_value();
}

}  // namespace corvane::config
