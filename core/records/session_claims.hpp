#pragma once
// Records of the cloud's session claim reply (viewing and download sessions, live sessions) and of
// the keyframe signing reply. They are only read, from the already parsed reply, in object or array
// form; one element that does not read fails its whole list.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"

namespace corvane::records {

struct B3Watermark {
  std::string text;

  bool operator==(const B3Watermark&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<B3Watermark>);

// The cloud relay of one session. `hub_token` is a per-session credential: never log it.
struct RelayInfo {
  std::string url;
  std::string hub_token;
  std::string expires_at;

  bool operator==(const RelayInfo&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<RelayInfo>);

// The relay address: `url` without its trailing "/", then "/relay?token=" and the token as given
// (the relay expects it unescaped). Holds the credential: never log it.
std::string relay_address(const RelayInfo& relay);

struct ClaimedSession {
  std::string session_id;
  std::optional<std::string> mode;
  std::optional<std::string> download_kind;
  std::string window_id;
  std::optional<std::string> window_opened_at;
  std::optional<std::string> window_closed_at;
  std::optional<std::string> range_start_at;
  std::optional<std::string> range_end_at;
  std::optional<std::string> event_id;
  std::optional<std::string> event_type;
  std::optional<std::string> event_at;
  std::optional<std::string> shipment_no;
  B3Watermark watermark;
  std::optional<RelayInfo> relay;
  std::string expires_at;

  bool operator==(const ClaimedSession&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<ClaimedSession>);

struct KeyframeDownloadItem {
  std::string keyframe_id;
  std::string object_key;
  std::string download_url;
  std::optional<std::string> expires_at;

  bool operator==(const KeyframeDownloadItem&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<KeyframeDownloadItem>);

struct ClaimedLiveSession {
  std::string session_id;
  std::optional<std::string> camera_id;
  std::optional<std::string> station_id;
  std::string expires_at;
  std::vector<nlohmann::json> ice_servers;  // each element as received

  bool operator==(const ClaimedLiveSession&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<ClaimedLiveSession>);

// The `sessions` list of a claim reply ("stream" or "download" mode). A missing member reads as
// null ("invalid type: null, expected a sequence").
Result<std::vector<ClaimedSession>> read_claimed_sessions(const nlohmann::json& reply);

// The `sessions` list of a live claim reply.
Result<std::vector<ClaimedLiveSession>> read_claimed_live_sessions(const nlohmann::json& reply);

// The `items` list of a keyframe signing reply.
Result<std::vector<KeyframeDownloadItem>> read_keyframe_download_items(const nlohmann::json& reply);

}  // namespace corvane::records
