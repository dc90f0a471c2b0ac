#include "core/lumetra/cloud_api/lumetra_hub_api.hpp"

#include <utility>

#include <fmt/core.h>

#include "core/base/text.hpp"
#include "core/logging/logging.hpp"
#include "core/net/http_client.hpp"
#include "core/net/url.hpp"

namespace corvane::lumetra {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

const logging::Logger kLog{"corvane_core::lumetra::hub_api"};

constexpr std::size_t kUploadDetailChars = 200;
// An upload's refusal shows 200 characters; more of its reply is never kept.
constexpr std::size_t kUploadReplyKept = 64 * 1024;
constexpr std::string_view kLiveSignalPath = "/api/wms/lumetra/sessions/live/signal";
constexpr const char* kOpenStatuses = "in.(awaiting_hub,connecting,active)";

std::string request_filter(const std::string& request_id, const std::string& hub_id) {
  return fmt::format("?id=eq.{}&hub_id=eq.{}", net::percent_encode(request_id), net::percent_encode(hub_id));
}

}  // namespace

asio::awaitable<Result<json>> post_live_view_status(HubApiTarget target, std::string session_id, std::string status,
                                                    std::optional<std::string> error,
                                                    std::optional<std::uint64_t> bytes_sent,
                                                    std::optional<std::string> ice_path) {
  json body = {{"sessionId", std::move(session_id)}, {"status", std::move(status)}};
  if (error) body["error"] = std::move(*error);
  if (bytes_sent) body["bytesSent"] = *bytes_sent;
  if (ice_path) body["icePath"] = std::move(*ice_path);
  co_return co_await hub_authenticated_post(std::move(target), "/api/wms/lumetra/sessions/live/status", std::move(body),
                                            false);
}

asio::awaitable<Result<json>> fetch_live_signals(HubApiTarget target, std::string session_id, std::uint64_t after) {
  co_return co_await hub_authenticated_get(std::move(target), fmt::format("{}?sessionId={}&after={}", kLiveSignalPath,
                                                                          net::percent_encode(session_id), after));
}

asio::awaitable<Result<json>> post_live_signal(HubApiTarget target, std::string session_id, std::string kind,
                                               json payload) {
  // A plain json object keeps its members in key order: kind, payload, sessionId.
  json body = {{"kind", std::move(kind)}, {"payload", std::move(payload)}, {"sessionId", std::move(session_id)}};
  co_return co_await hub_authenticated_post(std::move(target), std::string(kLiveSignalPath), std::move(body), false);
}

asio::awaitable<Result<json>> post_live_session_status(HubApiTarget target, std::string session_id, std::string outcome,
                                                       std::optional<std::string> fail_code,
                                                       std::optional<std::string> end_reason,
                                                       std::optional<json> fail_detail) {
  // A plain json object keeps its members in key order, which is the order the body is read in.
  json body = {{"session_id", std::move(session_id)},
               {"outcome", std::move(outcome)},
               {"fail_code", fail_code ? json(std::move(*fail_code)) : json(nullptr)},
               {"end_reason", end_reason ? json(std::move(*end_reason)) : json(nullptr)}};
  if (fail_detail) body["fail_detail"] = std::move(*fail_detail);
  co_return co_await hub_authenticated_post(std::move(target), "/api/wms/vision/live-sessions/hub/status",
                                            std::move(body), true);
}

asio::awaitable<Result<std::vector<json>>> list_vision_live_sessions(HubApiTarget target,
                                                                     std::vector<std::string> ids) {
  json body = {{"ids", json::array()}};
  for (std::string& id : ids) body["ids"].push_back(std::move(id));
  Result<json> reply = co_await hub_authenticated_post(std::move(target), "/api/wms/vision/live-sessions/hub/list",
                                                       std::move(body), true);
  if (!reply) co_return std::unexpected(reply.error());
  std::vector<json> sessions;
  const auto list = reply->find("sessions");
  if (list != reply->end() && list->is_array()) {
    sessions.reserve(list->size());
    for (json& element : *list) sessions.push_back(std::move(element));
  }
  co_return sessions;
}

asio::awaitable<Result<json>> claim_vision_live_rows(HubApiTarget target) {
  co_return co_await hub_authenticated_post(std::move(target), "/api/wms/vision/live-sessions/hub/claim",
                                            json::object(), true);
}

asio::awaitable<Result<std::vector<KeyframeDownloadItem>>> sign_keyframe_download(HubApiTarget target,
                                                                                  std::string window_id) {
  json body = {{"windowId", std::move(window_id)}};
  Result<json> reply = co_await hub_authenticated_post(std::move(target), "/api/wms/lumetra/keyframes/sign-download",
                                                       std::move(body), false);
  if (!reply) co_return std::unexpected(reply.error());
  auto items = read_keyframe_download_items(*reply);
  if (!items) co_return failf("快照图下载签发响应解析失败：{}", items.error().text);
  co_return std::move(*items);
}

asio::awaitable<std::expected<std::string, SnapshotFetchError>> fetch_snapshot_image(HubApiTarget target,
                                                                                     std::string url) {
  net::HttpRequest request = hub_target_request(target, "GET", std::move(url));
  request.max_body_bytes = kSnapshotImageCap;
  net::HttpResult result = co_await net::http_send(std::move(request));
  if (!result) {
    const net::HttpError& error = result.error();
    if (!error.head_arrived)
      co_return std::unexpected(SnapshotFetchError{"快照图拉取请求失败（网络异常）", std::nullopt});
    const auto status = static_cast<std::uint16_t>(error.status);
    if (!net::is_2xx(error.status)) {
      co_return std::unexpected(SnapshotFetchError{fmt::format("快照图拉取被拒（HTTP {}）", error.status), status});
    }
    co_return std::unexpected(SnapshotFetchError{"快照图拉取响应读取失败", status});
  }
  if (!net::is_2xx(result->status)) {
    co_return std::unexpected(SnapshotFetchError{fmt::format("快照图拉取被拒（HTTP {}）", result->status),
                                                 static_cast<std::uint16_t>(result->status)});
  }
  co_return std::move(result->body);
}

asio::awaitable<Status> put_signed_keyframe(HubApiTarget target, std::string url, std::string bytes,
                                            std::string content_type) {
  net::HttpRequest request = hub_target_request(target, "PUT", std::move(url));
  request.headers = {{"Content-Type", std::move(content_type)}};
  request.body = std::move(bytes);
  request.max_body_bytes = kUploadReplyKept;
  request.cut_body_at_cap = true;
  net::HttpResult result = co_await net::http_send(std::move(request));
  int status = 0;
  std::string reply;
  if (result) {
    status = result->status;
    reply = std::move(result->body);
  } else if (result.error().head_arrived) {
    status = result.error().status;  // the reply broke: its text counts as empty
  } else {
    co_return failf("快照直传失败：{}", result.error().text);
  }
  if (net::is_2xx(status)) co_return ok();
  const std::string valid = text::to_valid_utf8(reply);
  co_return failf("快照直传被拒 {}：{}", net::status_display(status), text::first_chars(valid, kUploadDetailChars));
}

asio::awaitable<void> update_pack_video_request(LumetraRestClient rest, std::string request_id, std::string hub_id,
                                                json body) {
  const std::string query = request_filter(request_id, hub_id) + "&status=" + kOpenStatuses;
  Result<json> written = co_await lumetra_rest_call(std::move(rest), "PATCH", "pack_video_fetch_requests", query,
                                                    std::string("return=representation"), std::move(body));
  if (!written) kLog.warn("lumetra: 播放会话 {} 状态回写失败：{}", request_id, written.error().text);
}

asio::awaitable<Result<std::optional<json>>> fetch_pack_video_requests(LumetraRestClient rest, std::string request_id,
                                                                       std::string hub_id) {
  const std::string filter = request_filter(request_id, hub_id);
  Result<json> rows =
      co_await lumetra_rest_call(rest, "GET", "pack_video_fetch_requests",
                                 filter + "&select=id,window_id,mode,status,created_at", std::nullopt, std::nullopt);
  // A backend from before the `mode` column refuses the first selection.
  if (!rows) {
    rows = co_await lumetra_rest_call(rest, "GET", "pack_video_fetch_requests",
                                      filter + "&select=id,window_id,status,created_at", std::nullopt, std::nullopt);
  }
  if (!rows) co_return std::unexpected(rows.error());
  if (!rows->is_array() || rows->empty()) co_return std::optional<json>();
  co_return std::optional<json>(std::move(rows->front()));
}

}  // namespace corvane::lumetra
