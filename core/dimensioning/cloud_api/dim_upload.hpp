#pragma once
// The station's posts to the hub API's dimensioning endpoints: one JSON body per request with the
// station's device token, through the hub's HTTP client (a fresh handle per request on the blocking
// pool). Nothing is logged here and nothing is retried; the caller decides what a failure means.
// The device token never appears in a returned text.
#include <chrono>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/config/hub_config.hpp"

namespace corvane::dimensioning {

// The failure of a post: the text for users and logs, and whether a retry can change it.
struct DimUploadError {
  std::string message;
  bool permanent = false;

  bool operator==(const DimUploadError&) const = default;
};

// The reply's `data` (null when it has none), or the failure.
using DimUploadResult = std::expected<nlohmann::json, DimUploadError>;

inline constexpr std::chrono::seconds kDimRequestTimeout{30};

// Shared by every request of this area (posts and evidence puts); tests shorten the limit.
struct DimRequestOptions {
  std::chrono::milliseconds total_timeout = kDimRequestTimeout;
};

// POST to "{api base}/api/dim/measurements". The base is resolve_dim_api_base's with its trailing
// "/" removed. Failures, in the order tested: "云端地址未配置（dimensioning.api_base / cloud.api_base）",
// "Hub 设备令牌未配置（dimensioning.device_token）" (absent, blank, or sealed text that could not be
// opened), "HTTP 客户端初始化失败：…", "上行失败（网络）：…" (no answer, time-out, or a token holding
// a control character: then nothing is sent), "云端拒收（HTTP 401 Unauthorized，x）" where x is the
// reply's string `error` or "unknown". Only a refusal with a status from 400 to 499 other than 408
// and 429 is permanent. Success needs a status from 200 to 299 and a body whose `ok` is true; a body
// that is not JSON, is cut at 1 MiB or breaks off after the head counts as null.
// `config` must stay alive until the call is done.
boost::asio::awaitable<DimUploadResult> upload_measurement_queue(const config::HubConfig& config, nlohmann::json body,
                                                                 DimRequestOptions options = {});

// The same to "{api base}/api/dim/calibrations", with the transport text "回存失败（网络）：…".
boost::asio::awaitable<DimUploadResult> post_dim_calibrations(const config::HubConfig& config, nlohmann::json body,
                                                              DimRequestOptions options = {});

}  // namespace corvane::dimensioning
