#include "core/config/camera_secrets.hpp"

namespace corvane::config {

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

}  // namespace corvane::config
