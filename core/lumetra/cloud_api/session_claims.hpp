#pragma once
// Records of the cloud's pack-video session claim reply (viewing and download sessions) and of the
// keyframe signing reply. They are read from the already parsed reply (a repeated key keeps its
// last value), in object or positional array form; unknown keys are skipped; one element that does
// not read fails its whole list. Times stay texts until a user reads them with
// parse_optional_rfc3339.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"

namespace corvane::lumetra {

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
  std::optional<std::string> mode;           // "download" runs as a download, anything else as a stream
  std::optional<std::string> download_kind;  // "event", "evidence"; absent counts as "window"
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

// The signed URL is a credential of its own: never log it.
struct KeyframeDownloadItem {
  std::string keyframe_id;
  std::string object_key;
  std::string download_url;
  std::optional<std::string> expires_at;  // also absent when a positional item ends after the URL

  bool operator==(const KeyframeDownloadItem&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<KeyframeDownloadItem>);

// The `sessions` list of a claim reply. A missing member reads as null ("invalid type: null,
// expected a sequence").
Result<std::vector<ClaimedSession>> read_claimed_sessions(const nlohmann::json& reply);

// The `items` list of a keyframe signing reply.
Result<std::vector<KeyframeDownloadItem>> read_keyframe_download_items(const nlohmann::json& reply);

// The UTC time of an RFC 3339 text: date, "T", "t" or a blank, time with an optional fraction,
// "Z" or a numeric offset. Second 60 (a leap second) reads as the first instant of the next
// minute. Absent or unreadable text (no offset included) gives none.
std::optional<WallTime> parse_optional_rfc3339(const std::optional<std::string>& text);

// The same for a JSON value: a string that reads as above, otherwise none.
std::optional<WallTime> keyframe_job_time(const nlohmann::json& value);

}  // namespace corvane::lumetra
