#pragma once
// Records of the cloud's live-view session claim reply. They are only read, from the already
// parsed reply, in object or array form; one element that does not read fails its whole list.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"

namespace corvane::records {

struct ClaimedLiveSession {
  std::string session_id;
  std::optional<std::string> camera_id;
  std::optional<std::string> station_id;
  std::string expires_at;
  std::vector<nlohmann::json> ice_servers;  // each element as received

  bool operator==(const ClaimedLiveSession&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<ClaimedLiveSession>);

// The `sessions` list of a live claim reply. A missing member reads as null ("invalid type: null,
// expected a sequence").
Result<std::vector<ClaimedLiveSession>> read_claimed_live_sessions(const nlohmann::json& reply);

}  // namespace corvane::records
