#include "core/station/hub_api_client.hpp"

#include <chrono>
#include <utility>

#include <fmt/core.h>

#include "core/base/json_reader.hpp"
#include "core/logging/utf8.hpp"
#include "core/net/http_client.hpp"
#include "core/net/url.hpp"

namespace corvane::station {
namespace {

constexpr std::chrono::seconds kCallTimeout{10};
constexpr std::size_t kMaxReplyBytes = 1024 * 1024;
constexpr std::size_t kBodyShownChars = 200;

// A byte below 0x20 other than TAB, or DEL, could split or forge a header line.
bool header_value_ok(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != 0x09) || b == 0x7F) return false;
  }
  return true;
}

std::string trim_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

std::string body_shown(std::string_view body) {
  const std::string valid = logging::utf8::to_valid(body);
  return std::string(logging::utf8::first_chars(valid, kBodyShownChars));
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The row headers in wire order, or the refusal text.
Result<net::HttpHeaders> row_headers(const ws::HubRowTarget& target) {
  if (!header_value_ok(target.token)) return fail("通道凭证头非法");
  if (!header_value_ok(target.row_id)) return fail("Hub 行 id 头非法");
  if (!header_value_ok(target.device_proof)) return fail("设备自证头非法");
  net::HttpHeaders headers;
  if (!target.token.empty()) headers.emplace_back("Authorization", "Bearer " + target.token);
  headers.emplace_back("x-hub-row-id", target.row_id);
  headers.emplace_back("x-hub-device-proof", target.device_proof);
  headers.emplace_back("Content-Type", "application/json");
  return headers;
}

net::HttpRequest base_request(std::string method, std::string url, net::HttpHeaders headers, std::string body) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.connect_timeout = kCallTimeout;
  request.total_timeout = kCallTimeout;
  request.max_body_bytes = kMaxReplyBytes;
  return request;
}

class HubApiClient final : public ws::HubApi {
 public:
  boost::asio::awaitable<Result<nlohmann::json>> post_hub_row_receipt(ws::HubRowTarget target,
                                                                      std::string action) override {
    co_return co_await station::post_hub_row_receipt(std::move(target), std::move(action));
  }
  boost::asio::awaitable<Result<nlohmann::json>> rename_hub_in_cloud(ws::HubRowTarget target,
                                                                     std::optional<std::string> name) override {
    co_return co_await station::rename_hub_in_cloud(std::move(target), std::move(name));
  }
};

}  // namespace

boost::asio::awaitable<Result<nlohmann::json>> post_hub_row_receipt(ws::HubRowTarget target, std::string action) {
  auto headers = row_headers(target);
  if (!headers) co_return std::unexpected(headers.error());
  const std::string url = fmt::format("{}/api/corvanes/{}/{}", trim_trailing_slashes(target.api_base),
                                      net::percent_encode(target.row_id), action);
  net::HttpRequest request = base_request("POST", url, std::move(*headers), "{}");
  net::HttpResult result = co_await net::http_send(std::move(request));
  if (!result) co_return failf("{} 请求失败: {}", action, result.error().text);
  const net::HttpResponse& response = *result;
  if (response.status < 200 || response.status > 299) {
    if (response.status == 401 || response.status == 403) {
      co_return failf("AUTH: {} 被拒 {}", action, net::status_display(response.status));
    }
    co_return failf("{} 被拒 {}: {}", action, net::status_display(response.status), body_shown(response.body));
  }
  if (is_blank(response.body)) co_return nlohmann::json(nullptr);
  auto parsed = codec::parse_json(response.body);
  if (!parsed) co_return failf("{} 回执解析失败: {}", action, parsed.error().text);
  co_return std::move(*parsed);
}

boost::asio::awaitable<Result<nlohmann::json>> rename_hub_in_cloud(ws::HubRowTarget target,
                                                                   std::optional<std::string> display_name) {
  auto headers = row_headers(target);
  if (!headers) co_return std::unexpected(headers.error());
  const std::string url =
      fmt::format("{}/api/wms/corvanes/{}", trim_trailing_slashes(target.api_base), net::percent_encode(target.row_id));
  nlohmann::json body = nlohmann::json::object();
  body["display_name"] = display_name ? nlohmann::json(*display_name) : nlohmann::json(nullptr);
  const std::string body_text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  net::HttpRequest request = base_request("PATCH", url, std::move(*headers), body_text);
  net::HttpResult result = co_await net::http_send(std::move(request));
  if (!result) co_return failf("改名请求失败（网络不可达，本地未改动）: {}", result.error().text);
  const net::HttpResponse& response = *result;
  if (response.status >= 200 && response.status <= 299) {
    auto parsed = codec::parse_json(response.body);
    if (!parsed) co_return failf("改名响应解析失败: {}", parsed.error().text);
    co_return std::move(*parsed);
  }
  std::optional<std::string> reason;
  if (auto parsed = codec::parse_json(response.body); parsed && parsed->is_object()) {
    const nlohmann::json& reply = *parsed;
    const auto error = reply.find("error");
    const auto message = reply.find("message");
    if (error != reply.end() && error->is_string()) {
      reason = error->get<std::string>();
    } else if (error != reply.end() && error->is_object() && error->contains("message") &&
               (*error)["message"].is_string()) {
      reason = (*error)["message"].get<std::string>();
    } else if (message != reply.end() && message->is_string()) {
      reason = message->get<std::string>();
    }
  }
  co_return failf("改名被拒 {}: {}", net::status_display(response.status), reason ? *reason : body_shown(response.body));
}

std::shared_ptr<ws::HubApi> make_hub_api_client() { return std::make_shared<HubApiClient>(); }

}  // namespace corvane::station
