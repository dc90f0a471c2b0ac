#pragma once
// Device-signed requests to the hub API's vision-edge endpoints. Each request carries the station's
// hub row id, a millisecond timestamp and an Ed25519 signature, made with the station's device key,
// over "<label>\n<hub row id>\n<timestamp>" (body and path are not signed). No bearer token is sent.
//
// The client only transports: it never retries, never logs and never judges the reply's status.
// The device key is read from a copy of the configuration in each call; its decoded bytes live
// only inside one signing call and are cleansed before it returns.
//
// Threading: vision_edge_post runs on its caller's executor (the HTTP request on the blocking pool);
// it holds the configuration lock only while copying the configuration. Calls share nothing.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace corvane::config {
struct HubConfig;
}
namespace corvane::hub {
class HubState;
}

namespace corvane::vision::discovery {

// Labels (signed, not sent) and paths of the vision-edge requests.
inline constexpr std::string_view kJobResultLabel = "vision-nvr-job-result";
inline constexpr std::string_view kDiscoveryReportLabel = "vision-nvr-discovery-report";
inline constexpr std::string_view kJobClaimLabel = "vision-nvr-job-claim";
inline constexpr std::string_view kJobResultPath = "/api/vision-edge/nvr-jobs/result";
inline constexpr std::string_view kDiscoveryReportPath = "/api/vision-edge/nvr-discovery/report";
inline constexpr std::string_view kJobClaimPath = "/api/vision-edge/nvr-jobs/claim";

// The client's own failures; others are the HTTP client's error texts.
inline constexpr std::string_view kMissingHubRowId = "missing_hub_row_id";
inline constexpr std::string_view kNoApiBase = "no_api_base";
inline constexpr std::string_view kNoDeviceKey = "no_device_key";

struct HubReply {
  std::uint16_t status = 0;
  nlohmann::json body;  // null when the body was cut, unreadable or not JSON
};

using HubReplyResult = std::expected<HubReply, std::string>;

struct VisionEdgeOptions {
  std::chrono::milliseconds total_timeout{std::chrono::seconds{30}};  // connection, sending, reply and body
};

// POSTs `body` as JSON to the API base followed by `path`, signed under `label`. Every HTTP status
// completes as a HubReply; failures before a reply are texts (see above). Checks run in this order:
// hub row id, API base, device key; none of their failures sends anything.
boost::asio::awaitable<HubReplyResult> vision_edge_post(std::shared_ptr<hub::HubState> state, nlohmann::json body,
                                                        std::string label, std::string path,
                                                        VisionEdgeOptions options = {});

// The configured `cloud.api_base` when env::normalize_api_base accepts it, else `default_api_base`
// (the hub state's CloudPart::default_api_base()) when accepted; none otherwise. No trailing "/".
std::optional<std::string> vision_edge_api_base(const config::HubConfig& config, std::string_view default_api_base);

// "<label>\n<hub row id>\n<timestamp ms>", no trailing line feed.
std::string device_signing_text(std::string_view label, std::string_view hub_row_id, std::int64_t timestamp_ms);

// The standard Base64 (88 characters) of the Ed25519 signature of `text` with the device key of
// `edge_console.device_private_key`: canonical Base64 of an Ed25519 PKCS#8 version 2 document whose
// carried public key matches its seed. None when the key is absent, unsealable or not such a document.
std::optional<std::string> sign_device_message(const config::HubConfig& config, std::string_view text);

}  // namespace corvane::vision::discovery
