#pragma once
// The hub API calls on one binding row (activation receipts and renames), over the hub's HTTP
// client: a new request per call on the blocking pool, 10 s limit, replies capped at 1 MiB.
// Nothing is retried or logged here; callers decide what a failure means.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/ws/hub_api.hpp"

namespace corvane::station {

// POST {} to {api_base}/api/corvanes/{row}/{action}. Errors: "{action} 请求失败: …",
// "AUTH: {action} 被拒 {status}" (401, 403), "{action} 被拒 {status}: {body}",
// "{action} 回执解析失败: …", and the header refusals "通道凭证头非法", "Hub 行 id 头非法",
// "设备自证头非法" (nothing is sent then).
boost::asio::awaitable<Result<nlohmann::json>> post_hub_row_receipt(ws::HubRowTarget target, std::string action);

// PATCH {"display_name": name or null} to {api_base}/api/wms/corvanes/{row}. Errors:
// "改名请求失败（网络不可达，本地未改动）: …", "改名响应解析失败: …", "改名被拒 {status}: {reason}",
// and the header refusals.
boost::asio::awaitable<Result<nlohmann::json>> rename_hub_in_cloud(ws::HubRowTarget target,
                                                                   std::optional<std::string> display_name);

// The two calls above behind the interface the local API takes.
std::shared_ptr<ws::HubApi> make_hub_api_client();

}  // namespace corvane::station
