#include "core/records/result_records.hpp"

namespace corvane::records {

const codec::RecordInfo& describe(codec::Tag<LumetraCameraStatus>) {
  using R = LumetraCameraStatus;
  static const codec::RecordInfo info = codec::record<R>("LumetraCameraStatus")
      .field("local_key", &R::local_key)
      .field("camera_id", &R::camera_id, codec::kOmitAbsent)
      .field("state", &R::state)
      .field("reason", &R::reason, codec::kOmitAbsent)
      .field("detail", &R::detail, codec::kOmitAbsent)
      .field("station_id", &R::station_id, codec::kOmitAbsent)
      .field("last_snapshot_at", &R::last_snapshot_at, codec::kOmitAbsent)
      .field("snapshot_degraded_reason", &R::snapshot_degraded_reason, codec::kOmitAbsent)
      .field("snapshot_reason", &R::snapshot_reason, codec::kOmitAbsent);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<CaptureDevice>) {
  using R = CaptureDevice;
  static const codec::RecordInfo info = codec::record<R>("CaptureDevice")
      .field("id", &R::id)
      .field("label", &R::label)
      .field("kind", &R::kind)
      .field("stable_id", &R::stable_id, codec::kOmitAbsent)
      .field("local_key", &R::local_key)
      .field("port_path", &R::port_path, codec::kOmitAbsent)
      .field("capability", &R::capability);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<CaptureMode>) {
  using R = CaptureMode;
  static const codec::RecordInfo info = codec::record<R>("CaptureMode")
      .field("width", &R::width)
      .field("height", &R::height)
      .field("fps_max", &R::fps_max)
      .field("pixel_format", &R::pixel_format);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<DiagBundleRequest>) {
  using R = DiagBundleRequest;
  static const codec::RecordInfo info = codec::record<R>("DiagBundleRequest")
      .field("id", &R::id)
      .field("hours", &R::hours)
      .field("note", &R::note, codec::kOmitAbsent)
      .field("requested_at", &R::requested_at, codec::kOmitAbsent);
  return info;
}

}  // namespace corvane::records
