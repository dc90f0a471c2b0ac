#include "core/config/camera_secrets.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/text.hpp"
#include "core/config/hub_config.hpp"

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
                                            .field("capability_override", &CameraIdentityEntry::capability_override,
                                                   codec::kDefault | codec::kOmitAbsent);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<RtspSecretEntry>) {
  static const codec::RecordInfo info = codec::record<RtspSecretEntry>("RtspSecretEntry")
                                            .field("camera_id", &RtspSecretEntry::camera_id)
                                            .field("username", &RtspSecretEntry::username, codec::kDefault)
                                            .field("password", &RtspSecretEntry::password);
  return info;
}

std::string normalize_nvr_host(std::string_view host) { return text::to_lower(text::trim_white(host)); }

void set_rtsp_secret(std::vector<RtspSecretEntry>& list, std::string_view camera_id, std::string username,
                     std::string password) {
  const auto found = std::ranges::find(list, camera_id, &RtspSecretEntry::camera_id);
  if (found != list.end()) {
    found->username = std::move(username);
    found->password = SecretText(std::move(password));
    return;
  }
  list.push_back(RtspSecretEntry{std::string(camera_id), std::move(username), SecretText(std::move(password))});
}

bool remove_rtsp_secret(std::vector<RtspSecretEntry>& list, std::string_view camera_id) {
  return std::erase_if(list, [&](const RtspSecretEntry& e) { return e.camera_id == camera_id; }) > 0;
}

const RtspSecretEntry* find_rtsp_secret_entry(const HubConfig& config, std::string_view camera_id) {
  const auto& secrets = config.lumetra_rtsp_secrets;
  const auto found = std::ranges::find(secrets, camera_id, &RtspSecretEntry::camera_id);
  return found == secrets.end() ? nullptr : &*found;
}

bool has_rtsp_secret(const HubConfig& config, std::string_view camera_id) {
  const RtspSecretEntry* entry = find_rtsp_secret_entry(config, camera_id);
  return entry != nullptr && entry->password.plain().has_value();
}

void set_rtsp_secret(HubConfig& config, std::string_view camera_id, std::string username, std::string password) {
  set_rtsp_secret(config.lumetra_rtsp_secrets, camera_id, std::move(username), std::move(password));
}

bool remove_rtsp_secret(HubConfig& config, std::string_view camera_id) {
  return remove_rtsp_secret(config.lumetra_rtsp_secrets, camera_id);
}

std::optional<std::string> resolve_camera_param(const HubConfig& config, const nlohmann::json& params) {
  if (params.is_object()) {
    const auto given = params.find("camera_id");
    if (given != params.end() && given->is_string()) {
      const std::string_view trimmed = text::trim_white(given->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  // Trimmed as the recorder reads it: a padded id would otherwise mismatch itself, a blank one is none.
  const std::optional<std::string>& configured = config.lumetra.camera_id;
  if (!configured) return std::nullopt;
  const std::string_view trimmed = text::trim_white(*configured);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

CameraIdMatch compare_camera_id(const std::optional<std::string>& configured, std::string_view given) {
  if (!configured) return CameraIdMatch::kNoneRegistered;
  const std::string_view trimmed = text::trim_white(*configured);
  if (trimmed.empty()) return CameraIdMatch::kNoneRegistered;
  return trimmed == given ? CameraIdMatch::kSame : CameraIdMatch::kDifferent;
}

std::optional<CameraLogin> lookup_rtsp_credentials(const HubConfig& config, std::string_view camera_id,
                                                   const std::optional<std::string>& nvr_host) {
  for (const RtspSecretEntry& entry : config.vision_rtsp_secrets) {
    if (entry.camera_id == camera_id) return login_of(entry);
  }
  if (!nvr_host || text::trim_white(*nvr_host).empty()) return std::nullopt;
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
