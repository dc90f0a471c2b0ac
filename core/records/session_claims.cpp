/*
 * Maps already parsed claim and signing replies onto records. Each read function picks one list
 * member with member_of and hands it to the codec, which builds the elements from the field tables
 * given by describe; a nested record, such as the watermark or the relay, is read through its own
 * table. relay_address then joins the parts of a claimed relay into one address.
 */
#include "core/records/session_claims.hpp"

namespace corvane::records {
namespace {

// A member of the reply, or null when the reply has none (or is not an object).
const nlohmann::json& member_of(const nlohmann::json& reply, const char* name) {
  // Static because the function returns a reference, which must stay valid after the call. The
  // other return leads into `reply`, so it holds only as long as the caller keeps the reply.
  static const nlohmann::json kNull;
  if (!reply.is_object()) return kNull;
  const auto found = reply.find(name);
  return found == reply.end() ? kNull : *found;
}

}  // namespace

const codec::RecordInfo& describe(codec::Tag<B3Watermark>) {
  static const codec::RecordInfo info = codec::record<B3Watermark>("B3Watermark").field("text", &B3Watermark::text);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<RelayInfo>) {
  static const codec::RecordInfo info = codec::record<RelayInfo>("RelayInfo")
      .field("url", &RelayInfo::url)
      .field("hub_token", &RelayInfo::hub_token)
      .field("expires_at", &RelayInfo::expires_at);
  return info;
}

std::string relay_address(const RelayInfo& relay) {
  // A view, so dropping slashes leaves the record untouched. Every trailing slash goes: "base//"
  // with token "t1" gives "base/relay?token=t1".
  std::string_view base = relay.url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string address(base);
  address += "/relay?token=";
  address += relay.hub_token;
  return address;
}

const codec::RecordInfo& describe(codec::Tag<ClaimedSession>) {
  // The order of the fields is also the order of the elements in the array form, so moving or
  // inserting one shifts what later positions mean. `relay` is optional and needs a check before
  // it is passed to relay_address.
  static const codec::RecordInfo info = codec::record<ClaimedSession>("ClaimedSession")
      .field("session_id", &ClaimedSession::session_id)
      .field("mode", &ClaimedSession::mode)
      .field("download_kind", &ClaimedSession::download_kind)
      .field("window_id", &ClaimedSession::window_id)
      .field("window_opened_at", &ClaimedSession::window_opened_at)
      .field("window_closed_at", &ClaimedSession::window_closed_at)
      .field("range_start_at", &ClaimedSession::range_start_at)
      .field("range_end_at", &ClaimedSession::range_end_at)
      .field("event_id", &ClaimedSession::event_id)
      .field("event_type", &ClaimedSession::event_type)
      .field("event_at", &ClaimedSession::event_at)
      .field("shipment_no", &ClaimedSession::shipment_no)
      .field("watermark", &ClaimedSession::watermark)
      .field("relay", &ClaimedSession::relay)
      .field("expires_at", &ClaimedSession::expires_at);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<KeyframeDownloadItem>) {
  // These keys are in camel case, unlike those of the other records here, and must match the
  // reply's spelling.
  static const codec::RecordInfo info = codec::record<KeyframeDownloadItem>("KeyframeDownloadItem")
      .field("keyframeId", &KeyframeDownloadItem::keyframe_id)
      .field("objectKey", &KeyframeDownloadItem::object_key)
      .field("downloadUrl", &KeyframeDownloadItem::download_url)
      .field("expiresAt", &KeyframeDownloadItem::expires_at);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<ClaimedLiveSession>) {
  // Only `ice_servers` carries kDefault, so a session without that list still reads, with no
  // servers.
  static const codec::RecordInfo info = codec::record<ClaimedLiveSession>("ClaimedLiveSession")
      .field("session_id", &ClaimedLiveSession::session_id)
      .field("camera_id", &ClaimedLiveSession::camera_id)
      .field("station_id", &ClaimedLiveSession::station_id)
      .field("expires_at", &ClaimedLiveSession::expires_at)
      .field("ice_servers", &ClaimedLiveSession::ice_servers, codec::kDefault);
  return info;
}

Result<std::vector<ClaimedSession>> read_claimed_sessions(const nlohmann::json& reply) {
  return codec::from_json_value<std::vector<ClaimedSession>>(member_of(reply, "sessions"));
}

Result<std::vector<ClaimedLiveSession>> read_claimed_live_sessions(const nlohmann::json& reply) {
  return codec::from_json_value<std::vector<ClaimedLiveSession>>(member_of(reply, "sessions"));
}

Result<std::vector<KeyframeDownloadItem>> read_keyframe_download_items(const nlohmann::json& reply) {
  return codec::from_json_value<std::vector<KeyframeDownloadItem>>(member_of(reply, "items"));
}

}  // namespace corvane::records
