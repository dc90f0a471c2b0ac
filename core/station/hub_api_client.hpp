#pragma once
// The hub API calls on the hub's binding rows (roster, row actions, activation receipts, renames)
// and the JSON posts of enrolment and claim, over the hub's HTTP client: a new request per call on
// the blocking pool, a 10 s limit by default, replies capped at 1 MiB. Nothing is retried or
// logged here; callers decide what a failure means.
//
// Texts shared by the row calls (nothing is sent then): "api_base 未通过校验，未发送设备自证" for an
// API base env::normalize_api_base refuses, and the header refusals "通道凭证头非法" (token),
// "Hub 行 id 头非法" (row id) and "设备自证头非法" (device proof). A status shows as "403 Forbidden"; a
// body shows as its first 200 characters, with the call's token and proof masked.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/net/http_client.hpp"
#include "core/ws/hub_api.hpp"

namespace corvane::station {

struct HubApiOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds{10}};  // of each request as a whole
};

// GET {api_base}/api/corvanes/roster?hub_local_id={id}[&row_ids={id},{id}...], read and checked.
// Errors: "roster 请求失败: …", "roster 响应读取失败: …", "AUTH: roster 被拒 {status}" (401, 403),
// "roster 被拒 {status}: {body}", "roster JSON 解析失败: …", "roster 响应缺 rows 数组", "roster 行缺 id",
// "roster 响应缺 count", "roster 响应缺 snapshot_at", "roster snapshot_at 解析失败: …",
// "roster 行数断言失败：count={n} 实收 {rows} 行", "roster 行 id 重复：{id}", "roster 行状态不自洽：{id} = {state}".
boost::asio::awaitable<Result<ws::RosterReply>> fetch_roster(ws::HubRowTarget target, std::string hub_local_id,
                                                             std::vector<std::string> row_ids,
                                                             HubApiOptions options = {});

// POST the body to {api_base}/api/corvanes/{row}/{action}; any 2xx is success. Errors:
// "{action} 请求失败: …", "AUTH: {action} 被拒 {status}" (401, 403), "{action} 被拒 {status}: {body}".
boost::asio::awaitable<Status> post_hub_row_action(ws::HubRowTarget target, std::string action, nlohmann::json body,
                                                   HubApiOptions options = {});
// The same with {} as the body.
boost::asio::awaitable<Status> send_hub_row_action(ws::HubRowTarget target, std::string action,
                                                   HubApiOptions options = {});

// POST {} to {api_base}/api/corvanes/{row}/{action}. Errors: "{action} 请求失败: …",
// "AUTH: {action} 被拒 {status}" (401, 403), "{action} 被拒 {status}: {body}", "{action} 回执解析失败: …".
boost::asio::awaitable<Result<nlohmann::json>> post_hub_row_receipt(ws::HubRowTarget target, std::string action,
                                                                    HubApiOptions options = {});

// POST the body to {api_base}/{path} with Authorization (when the token is not empty) and
// Content-Type only; the reply (null when blank). Errors: "{path} 请求失败: …", "{path} 响应读取失败: …",
// "{path} 被拒 {status}: {body}" (401 and 403 too), "{path} 响应解析失败: …", "通道凭证头非法".
boost::asio::awaitable<Result<nlohmann::json>> post_hub_row_action_json(std::string api_base, std::string token,
                                                                        std::string path, nlohmann::json body,
                                                                        HubApiOptions options = {});

// PATCH {"display_name": name or null} to {api_base}/api/wms/corvanes/{row}. Errors:
// "改名请求失败（网络不可达，本地未改动）: …", "改名响应解析失败: …", "改名被拒 {status}: {reason}".
boost::asio::awaitable<Result<nlohmann::json>> rename_hub_in_cloud(ws::HubRowTarget target,
                                                                   std::optional<std::string> display_name,
                                                                   HubApiOptions options = {});

// The headers of the hub API calls made for one binding (upgrades, log pulls, the updater):
// Authorization "Bearer {token}" (only with a token), x-hub-id and x-hub-row-id (both the row id),
// x-hub-device-proof and Content-Type "application/json", in that order. Values are checked in that
// order; the first unfit one fails with "通道凭证头非法", "Hub 行 id 头非法" or "设备自证头非法".
Result<net::HttpHeaders> build_hub_auth_headers(std::string_view token, std::string_view hub_row_id,
                                                std::string_view device_proof);

// A reply body as the error texts show it: valid UTF-8, the call's token and device proof masked,
// its first 200 characters.
std::string reply_body_shown(std::string_view body, std::string_view token, std::string_view device_proof);

// The calls above behind the interface the local API and the cloud link take.
std::shared_ptr<ws::HubApi> make_hub_api_client(HubApiOptions options = {});

}  // namespace corvane::station
