#pragma once
// Eight small cloud calls of the pack-video feature that live view, the frame pipe, keyframe jobs,
// local playback and the package builder share: four machine-channel endpoints, two transfers on
// signed storage URLs and two operations on `pack_video_fetch_requests`. Each builds one request,
// sends it once over the channels of lumetra_cloud and shapes the reply; none retries or keeps
// state. Only update_pack_video_request logs (its failure); the others leave that to the caller.
// Signed URLs carry their signature: they never reach a log line or a failure text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"
#include "core/lumetra/cloud_api/session_claims.hpp"

namespace corvane::lumetra {

inline constexpr std::size_t kSnapshotImageCap = 32 * 1024 * 1024;

// POST "/api/wms/lumetra/sessions/live/status" without the device proof: `sessionId`, `status`,
// and `error`, `bytesSent`, `icePath` only when given. The reply object, or the channel's text.
boost::asio::awaitable<Result<nlohmann::json>> post_live_view_status(HubApiTarget target, std::string session_id,
                                                                     std::string status,
                                                                     std::optional<std::string> error,
                                                                     std::optional<std::uint64_t> bytes_sent,
                                                                     std::optional<std::string> ice_path);

// GET "/api/wms/lumetra/sessions/live/signal?sessionId={id}&after={after}" (the id percent-encoded):
// the poll reply object as received (its `signals` and `session_status` are read by the caller), or
// the channel's text.
boost::asio::awaitable<Result<nlohmann::json>> fetch_live_signals(HubApiTarget target, std::string session_id,
                                                                  std::uint64_t after);

// POST {"kind", "payload", "sessionId"} (in that order) to "/api/wms/lumetra/sessions/live/signal"
// without the device proof; the reply object, or the channel's text.
boost::asio::awaitable<Result<nlohmann::json>> post_live_signal(HubApiTarget target, std::string session_id,
                                                                std::string kind, nlohmann::json payload);

// POST a live session's outcome ("active" or "failed") to "/api/wms/vision/live-sessions/hub/status"
// with the device proof: `session_id`, `outcome`, `fail_code` and `end_reason` (null when not given),
// and `fail_detail` only when given; members in key order. The reply object, or the channel's text.
boost::asio::awaitable<Result<nlohmann::json>> post_live_session_status(HubApiTarget target, std::string session_id,
                                                                        std::string outcome,
                                                                        std::optional<std::string> fail_code,
                                                                        std::optional<std::string> end_reason,
                                                                        std::optional<nlohmann::json> fail_detail);

// POST {"ids": [...]} to "/api/wms/vision/live-sessions/hub/list" with the device proof; the
// elements of the reply's `sessions` as received (none when it is missing or not an array).
boost::asio::awaitable<Result<std::vector<nlohmann::json>>> list_vision_live_sessions(HubApiTarget target,
                                                                                      std::vector<std::string> ids);

// POST {} to "/api/wms/vision/live-sessions/hub/claim" with the device proof; the reply object
// as received (its `sessions` are read by the caller), or the channel's text.
boost::asio::awaitable<Result<nlohmann::json>> claim_vision_live_rows(HubApiTarget target);

// POST {"windowId"} to "/api/wms/lumetra/keyframes/sign-download"; the reply's `items`. A reply
// whose items do not read fails with "快照图下载签发响应解析失败：{reader's text}".
boost::asio::awaitable<Result<std::vector<KeyframeDownloadItem>>> sign_keyframe_download(HubApiTarget target,
                                                                                         std::string window_id);

struct SnapshotFetchError {
  std::string text;
  std::optional<std::uint16_t> status;  // set when a status line came back

  bool operator==(const SnapshotFetchError&) const = default;
};

// GET a signed image URL (no headers of ours), at most 32 MiB. Failures: "快照图拉取请求失败（网络异常）"
// (no status), "快照图拉取被拒（HTTP {code}）", "快照图拉取响应读取失败" (with the status).
boost::asio::awaitable<std::expected<std::string, SnapshotFetchError>> fetch_snapshot_image(HubApiTarget target,
                                                                                            std::string url);

// PUT the bytes to a signed upload URL with the content type. Any 2xx succeeds without reading the
// reply. Failures: "快照直传失败：{error}", "快照直传被拒 {status}：{first 200 characters}".
boost::asio::awaitable<Status> put_signed_keyframe(HubApiTarget target, std::string url, std::string bytes,
                                                   std::string content_type);

// PATCH the request row (by id and hub, while it is awaiting_hub, connecting or active) with the
// body. A failure is logged as a warning and not returned.
boost::asio::awaitable<void> update_pack_video_request(LumetraRestClient rest, std::string request_id,
                                                       std::string hub_id, nlohmann::json body);

// The request row (id, window_id, mode, status, created_at) by id and hub; none when no row
// matched. A backend whose table has no `mode` is read again without it.
boost::asio::awaitable<Result<std::optional<nlohmann::json>>> fetch_pack_video_requests(LumetraRestClient rest,
                                                                                        std::string request_id,
                                                                                        std::string hub_id);

}  // namespace corvane::lumetra
