#include "core/lumetra/cloud_api/session_claims.hpp"

#include <chrono>

#include "core/base/instant.hpp"

namespace corvane::lumetra {
namespace {

// A member of the reply, or null when the reply has none (or is not an object).
const nlohmann::json& member_of(const nlohmann::json& reply, const char* name) {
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
  std::string_view base = relay.url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string address(base);
  address += "/relay?token=";
  address += relay.hub_token;
  return address;
}

const codec::RecordInfo& describe(codec::Tag<ClaimedSession>) {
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
  static const codec::RecordInfo info = codec::record<KeyframeDownloadItem>("KeyframeDownloadItem")
                                            .field("keyframeId", &KeyframeDownloadItem::keyframe_id)
                                            .field("objectKey", &KeyframeDownloadItem::object_key)
                                            .field("downloadUrl", &KeyframeDownloadItem::download_url)
                                            // A positional item may end after the URL.
                                            .field("expiresAt", &KeyframeDownloadItem::expires_at, codec::kDefault);
  return info;
}

Result<std::vector<ClaimedSession>> read_claimed_sessions(const nlohmann::json& reply) {
  return codec::from_json_value<std::vector<ClaimedSession>>(member_of(reply, "sessions"));
}

Result<std::vector<KeyframeDownloadItem>> read_keyframe_download_items(const nlohmann::json& reply) {
  return codec::from_json_value<std::vector<KeyframeDownloadItem>>(member_of(reply, "items"));
}

std::optional<WallTime> parse_optional_rfc3339(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // A leap second (second 60) is read as second 59 plus one second: the next minute's first
  // instant, or that instant plus the fraction written.
  constexpr std::size_t kSecondAt = 17;  // "YYYY-MM-DD?HH:MM:" then the two second digits
  const std::string& written = *text;
  if (written.size() > kSecondAt + 1 && written.compare(kSecondAt, 2, "60") == 0) {
    std::string as_59 = written;
    as_59[kSecondAt + 1] = '9';
    as_59[kSecondAt] = '5';
    auto parsed = parse_rfc3339(as_59);
    if (!parsed) return std::nullopt;
    return *parsed + std::chrono::seconds{1};
  }
  auto parsed = parse_rfc3339(written);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::optional<WallTime> keyframe_job_time(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return parse_optional_rfc3339(value.get<std::string>());
}

}  // namespace corvane::lumetra
