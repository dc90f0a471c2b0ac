#pragma once
// The status of one pack camera of the recorder, as the window and the local API receive it inside
// JSON values (to_json_value: members by name).
#include <optional>
#include <string>

#include "core/base/record_codec.hpp"

namespace corvane::lumetra {

// One pack camera of the Lumetra recorder.
struct LumetraCameraStatus {
  std::string local_key;
  std::optional<std::string> camera_id;
  std::string state;
  std::optional<std::string> reason;
  std::optional<std::string> detail;
  std::optional<std::string> station_id;
  std::optional<std::string> last_snapshot_at;
  std::optional<std::string> snapshot_degraded_reason;
  std::optional<std::string> snapshot_reason;

  bool operator==(const LumetraCameraStatus&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<LumetraCameraStatus>);

}  // namespace corvane::lumetra
