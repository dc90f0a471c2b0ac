/*
 * Turns the `sessions` member of an already parsed reply into records by handing it to the codec,
 * which follows the field table given by describe.
 */
#include "core/records/live_session_claims.hpp"

namespace corvane::records {

const codec::RecordInfo& describe(codec::Tag<ClaimedLiveSession>) {
  static const codec::RecordInfo info = codec::record<ClaimedLiveSession>("ClaimedLiveSession")
                                            .field("session_id", &ClaimedLiveSession::session_id)
                                            .field("camera_id", &ClaimedLiveSession::camera_id)
                                            .field("station_id", &ClaimedLiveSession::station_id)
                                            .field("expires_at", &ClaimedLiveSession::expires_at)
                                            .field("ice_servers", &ClaimedLiveSession::ice_servers, codec::kDefault);
  return info;
}

Result<std::vector<ClaimedLiveSession>> read_claimed_live_sessions(const nlohmann::json& reply) {
  // Used both for a missing member and for a reply that is not an object, so either one reaches
  // the codec as null and fails there instead of reading as an empty list.
  static const nlohmann::json kNull;
  const nlohmann::json* sessions = &kNull;
  if (reply.is_object()) {
    if (const auto found = reply.find("sessions"); found != reply.end()) sessions = &*found;
  }
  return codec::from_json_value<std::vector<ClaimedLiveSession>>(*sessions);
}

}  // namespace corvane::records
