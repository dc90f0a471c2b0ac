#include "core/lumetra/cameras/camera_status.hpp"

namespace corvane::lumetra {

const codec::RecordInfo& describe(codec::Tag<LumetraCameraStatus>) {
  using R = LumetraCameraStatus;
  static const codec::RecordInfo info =
      codec::record<R>("LumetraCameraStatus")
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

}  // namespace corvane::lumetra
