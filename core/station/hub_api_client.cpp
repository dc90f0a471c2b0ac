#include "core/station/hub_api_client.hpp"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "core/base/instant.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"
#include "core/env/identity.hpp"
#include "core/net/header_value.hpp"
#include "core/net/http_client.hpp"
#include "core/net/url.hpp"

namespace corvane::station {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxReplyBytes = 1024 * 1024;
constexpr std::size_t kBodyShownChars = 200;

// Credentials the call sent, which a peer echoing the request must not carry into our texts.
// Short values would mask ordinary words.
void mask(std::string& text, std::string_view secret) {
  if (secret.size() < 4) return;
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
    text.replace(pos, secret.size(), "***");
  }
}

// The body as error texts show it: masked first, so that the cut never leaves part of a secret.
std::string body_shown(std::string_view body, std::initializer_list<std::string_view> secrets = {}) {
  std::string valid = text::to_valid_utf8(body);
  for (const std::string_view secret : secrets) mask(valid, secret);
  return std::string(text::first_chars(valid, kBodyShownChars));
}

std::string body_shown(std::string_view body, const ws::HubRowTarget& target) {
  return body_shown(body, {target.token, target.device_proof});
}

bool is_blank(std::string_view text) { return text::trim_json_space(text).empty(); }
bool is_auth_refusal(int status) { return status == 401 || status == 403; }

// The API base the row headers may go to (trailing "/" removed), or the refusal: the device proof
// must only reach the maker's hosts.
Result<std::string> row_call_base(const ws::HubRowTarget& target) {
  std::optional<std::string> base = env::normalize_api_base(target.api_base);
  if (!base) return fail("api_base 未通过校验，未发送设备自证");
  return std::string(text::trim_trailing_slashes(*base));
}

// The hub API headers in wire order, or the refusal text; x-hub-id only when asked.
Result<net::HttpHeaders> checked_hub_headers(std::string_view token, std::string_view row_id,
                                             std::string_view device_proof, bool with_hub_id) {
  if (!net::is_field_value(token)) return fail("通道凭证头非法");
  if (!net::is_field_value(row_id)) return fail("Hub 行 id 头非法");
  if (!net::is_field_value(device_proof)) return fail("设备自证头非法");
  net::HttpHeaders headers;
  if (!token.empty()) headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
  if (with_hub_id) headers.emplace_back("x-hub-id", std::string(row_id));
  headers.emplace_back("x-hub-row-id", std::string(row_id));
  headers.emplace_back("x-hub-device-proof", std::string(device_proof));
  headers.emplace_back("Content-Type", "application/json");
  return headers;
}

// The binding-row calls send no x-hub-id.
Result<net::HttpHeaders> row_headers(const ws::HubRowTarget& target) {
  return checked_hub_headers(target.token, target.row_id, target.device_proof, false);
}

net::HttpRequest base_request(std::string method, std::string url, net::HttpHeaders headers, std::string body,
                              const HubApiOptions& options) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.connect_timeout = options.timeout;
  request.total_timeout = options.timeout;
  request.max_body_bytes = kMaxReplyBytes;
  return request;
}

std::string row_action_url(const std::string& base, const ws::HubRowTarget& target, std::string_view action) {
  return fmt::format("{}/api/corvanes/{}/{}", base, net::percent_encode(target.row_id), action);
}

// ---- The roster reply ----

// The value of the first of the two keys the object holds, or null.
const json* first_present(const json& object, const char* first, const char* second) {
  if (!object.is_object()) return nullptr;
  if (const auto it = object.find(first); it != object.end()) return &*it;
  if (const auto it = object.find(second); it != object.end()) return &*it;
  return nullptr;
}

// A whole number within the signed 64-bit range, else the default.
std::int64_t config_value(const json& config, const char* key, std::int64_t fallback) {
  if (!config.is_object()) return fallback;
  const auto it = config.find(key);
  if (it == config.end()) return fallback;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(value)
               : fallback;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return fallback;
}

std::optional<std::uint64_t> unsigned_value(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::vector<ws::SlotRevokeRequest> revoke_requests(const json& row) {
  std::vector<ws::SlotRevokeRequest> out;
  const auto list = row.find("browser_slot_revoke_requests");
  if (list == row.end() || !list->is_array()) return out;
  for (const json& element : *list) {
    if (!element.is_object()) continue;
    const auto slot = element.find("slot_id");
    if (slot == element.end() || !slot->is_string() || slot->get_ref<const std::string&>().empty()) continue;
    ws::SlotRevokeRequest request{.slot_id = slot->get<std::string>(), .requested_at = std::nullopt};
    if (const auto at = element.find("requested_at"); at != element.end() && at->is_string()) {
      request.requested_at = at->get<std::string>();
    }
    out.push_back(std::move(request));
  }
  return out;
}

ws::DisplayNameChange display_name_change(const json& row) {
  const auto it = row.find("display_name");
  if (it == row.end()) return ws::DisplayNameChange::keep();
  if (it->is_string()) return ws::DisplayNameChange::set(it->get<std::string>());
  return ws::DisplayNameChange::clear();
}

bool known_row_state(std::string_view state) {
  return state == "active" || state == "pending" || state == "revoked" || state == "suspended";
}

// Fields in the order they are read, stopping at the first fault; then the record's checks.
Result<ws::RosterReply> read_roster_reply(const json& reply) {
  const json* roster = &reply;
  if (reply.is_object()) {
    if (const auto data = reply.find("data"); data != reply.end()) roster = &*data;
  }
  const json* rows = first_present(*roster, "rows", "bindings");
  if (!rows || !rows->is_array()) return fail("roster 响应缺 rows 数组");

  ws::RosterReply out;
  out.rows.reserve(rows->size());
  for (const json& row : *rows) {
    const json* id = first_present(row, "id", "hub_row_id");
    if (!id || !id->is_string()) return fail("roster 行缺 id");
    out.rows.push_back(ws::RosterRow{.row_id = id->get<std::string>(),
                                     .state = {},
                                     .browser_slot_revoke_requests = {},
                                     .organization_id = std::nullopt,
                                     .display_name = {}});
  }

  const auto count = roster->find("count");
  const std::optional<std::uint64_t> count_value = count == roster->end() ? std::nullopt : unsigned_value(*count);
  if (!count_value) return fail("roster 响应缺 count");
  out.count = *count_value;

  const auto snapshot = roster->find("snapshot_at");
  if (snapshot == roster->end() || !snapshot->is_string()) return fail("roster 响应缺 snapshot_at");
  auto snapshot_at = parse_rfc3339(snapshot->get_ref<const std::string&>());
  if (!snapshot_at) return failf("roster snapshot_at 解析失败: {}", snapshot_at.error().text);
  out.snapshot_at = *snapshot_at;

  const auto config = roster->find("config");
  const json no_config;
  const json& settings = config == roster->end() ? no_config : *config;
  out.roster_grace_minutes = config_value(settings, "roster_grace_minutes", 10);
  out.pair_pending_ttl_minutes = config_value(settings, "pair_pending_ttl_minutes", 10);
  out.browser_slot_max = config_value(settings, "browser_slot_max", 4);

  for (std::size_t i = 0; i < rows->size(); ++i) {
    const json& row = (*rows)[i];
    ws::RosterRow& row_out = out.rows[i];
    const json* state = first_present(row, "binding_state", "state");
    row_out.state = state && state->is_string() ? state->get<std::string>() : "active";
    row_out.browser_slot_revoke_requests = revoke_requests(row);
    if (const auto org = row.find("organization_id"); org != row.end() && org->is_string()) {
      row_out.organization_id = org->get<std::string>();
    }
    row_out.display_name = display_name_change(row);
  }

  if (out.count != out.rows.size()) {
    return failf("roster 行数断言失败：count={} 实收 {} 行", out.count, out.rows.size());
  }
  std::set<std::string_view> seen;
  for (const ws::RosterRow& row : out.rows) {
    if (!seen.insert(row.row_id).second) return failf("roster 行 id 重复：{}", row.row_id);
    if (!known_row_state(row.state)) return failf("roster 行状态不自洽：{} = {}", row.row_id, row.state);
  }
  return out;
}

std::string roster_url(const std::string& base, std::string_view hub_local_id,
                       const std::vector<std::string>& row_ids) {
  std::string url = fmt::format("{}/api/corvanes/roster?hub_local_id={}", base, net::percent_encode(hub_local_id));
  std::string ids;
  for (const std::string& id : row_ids) {
    const std::string_view trimmed = text::trim_white(id);
    if (trimmed.empty()) continue;
    if (!ids.empty()) ids += ',';
    ids += net::percent_encode(trimmed);
  }
  if (!ids.empty()) url += "&row_ids=" + ids;
  return url;
}

class HubApiClient final : public ws::HubApi {
 public:
  explicit HubApiClient(HubApiOptions options) : options_(options) {}

  boost::asio::awaitable<Result<ws::RosterReply>> fetch_roster(ws::HubRowTarget target, std::string hub_local_id,
                                                               std::vector<std::string> row_ids) override {
    co_return co_await station::fetch_roster(std::move(target), std::move(hub_local_id), std::move(row_ids), options_);
  }
  boost::asio::awaitable<Status> post_hub_row_action(ws::HubRowTarget target, std::string action, json body) override {
    co_return co_await station::post_hub_row_action(std::move(target), std::move(action), std::move(body), options_);
  }
  boost::asio::awaitable<Status> send_hub_row_action(ws::HubRowTarget target, std::string action) override {
    co_return co_await station::send_hub_row_action(std::move(target), std::move(action), options_);
  }
  boost::asio::awaitable<Result<json>> post_hub_row_receipt(ws::HubRowTarget target, std::string action) override {
    co_return co_await station::post_hub_row_receipt(std::move(target), std::move(action), options_);
  }
  boost::asio::awaitable<Result<json>> post_hub_row_action_json(std::string api_base, std::string token,
                                                                std::string path, json body) override {
    co_return co_await station::post_hub_row_action_json(std::move(api_base), std::move(token), std::move(path),
                                                         std::move(body), options_);
  }
  boost::asio::awaitable<Result<json>> rename_hub_in_cloud(ws::HubRowTarget target,
                                                           std::optional<std::string> name) override {
    co_return co_await station::rename_hub_in_cloud(std::move(target), std::move(name), options_);
  }

 private:
  HubApiOptions options_;
};

}  // namespace

boost::asio::awaitable<Result<ws::RosterReply>> fetch_roster(ws::HubRowTarget target, std::string hub_local_id,
                                                             std::vector<std::string> row_ids, HubApiOptions options) {
  auto base = row_call_base(target);
  if (!base) co_return std::unexpected(base.error());
  auto headers = row_headers(target);
  if (!headers) co_return std::unexpected(headers.error());
  net::HttpRequest request =
      base_request("GET", roster_url(*base, hub_local_id, row_ids), std::move(*headers), "", options);
  net::HttpResult result = co_await net::http_send(std::move(request));
  if (!result) {
    if (result.error().head_arrived) co_return failf("roster 响应读取失败: {}", result.error().text);
    co_return failf("roster 请求失败: {}", result.error().text);
  }
  const net::HttpResponse& response = *result;
  if (is_auth_refusal(response.status))
    co_return failf(ErrorKind::kAuthRefused, "AUTH: roster 被拒 {}", net::status_display(response.status));
  if (!net::is_2xx(response.status)) {
    co_return failf("roster 被拒 {}: {}", net::status_display(response.status), body_shown(response.body, target));
  }
  auto parsed = codec::parse_json(response.body);
  if (!parsed) co_return failf("roster JSON 解析失败: {}", parsed.error().text);
  co_return read_roster_reply(*parsed);
}

boost::asio::awaitable<Status> post_hub_row_action(ws::HubRowTarget target, std::string action, json body,
                                                   HubApiOptions options) {
  auto base = row_call_base(target);
  if (!base) co_return std::unexpected(base.error());
  auto headers = row_headers(target);
  if (!headers) co_return std::unexpected(headers.error());
  net::HttpRequest request =
      base_request("POST", row_action_url(*base, target, action), std::move(*headers), codec::json_text(body), options);
  // Only a refusal's first characters are shown, so a long body is cut rather than failed.
  request.cut_body_at_cap = true;
  net::HttpResult result = co_await net::http_send(std::move(request));
  int status = 0;
  std::string reply_body;  // a body that could not be read counts as empty
  if (result) {
    status = result->status;
    reply_body = std::move(result->body);
  } else if (result.error().head_arrived) {
    status = result.error().status;
  } else {
    co_return failf("{} 请求失败: {}", action, result.error().text);
  }
  if (net::is_2xx(status)) co_return ok();
  if (is_auth_refusal(status))
    co_return failf(ErrorKind::kAuthRefused, "AUTH: {} 被拒 {}", action, net::status_display(status));
  co_return failf("{} 被拒 {}: {}", action, net::status_display(status), body_shown(reply_body, target));
}

boost::asio::awaitable<Status> send_hub_row_action(ws::HubRowTarget target, std::string action, HubApiOptions options) {
  co_return co_await post_hub_row_action(std::move(target), std::move(action), json::object(), options);
}

boost::asio::awaitable<Result<json>> post_hub_row_receipt(ws::HubRowTarget target, std::string action,
                                                          HubApiOptions options) {
  auto base = row_call_base(target);
  if (!base) co_return std::unexpected(base.error());
  auto headers = row_headers(target);
  if (!headers) co_return std::unexpected(headers.error());
  net::HttpRequest request =
      base_request("POST", row_action_url(*base, target, action), std::move(*headers), "{}", options);
  net::HttpResult result = co_await net::http_send(std::move(request));
  if (!result) co_return failf("{} 请求失败: {}", action, result.error().text);
  const net::HttpResponse& response = *result;
  if (!net::is_2xx(response.status)) {
    if (is_auth_refusal(response.status)) {
      co_return failf(ErrorKind::kAuthRefused, "AUTH: {} 被拒 {}", action, net::status_display(response.status));
    }
    co_return failf("{} 被拒 {}: {}", action, net::status_display(response.status), body_shown(response.body, target));
  }
  if (is_blank(response.body)) co_return json(nullptr);
  auto parsed = codec::parse_json(response.body);
  if (!parsed) co_return failf("{} 回执解析失败: {}", action, parsed.error().text);
  co_return std::move(*parsed);
}

boost::asio::awaitable<Result<json>> post_hub_row_action_json(std::string api_base, std::string token, std::string path,
                                                              json body, HubApiOptions options) {
  if (!net::is_field_value(token)) co_return fail("通道凭证头非法");
  net::HttpHeaders headers;
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  headers.emplace_back("Content-Type", "application/json");
  const std::string url = fmt::format("{}/{}", text::trim_trailing_slashes(api_base), path);
  net::HttpRequest request = base_request("POST", url, std::move(headers), codec::json_text(body), options);
  net::HttpResult result = co_await net::http_send(std::move(request));
  if (!result) {
    if (result.error().head_arrived) co_return failf("{} 响应读取失败: {}", path, result.error().text);
    co_return failf("{} 请求失败: {}", path, result.error().text);
  }
  const net::HttpResponse& response = *result;
  if (!net::is_2xx(response.status)) {
    co_return failf("{} 被拒 {}: {}", path, net::status_display(response.status), body_shown(response.body, {token}));
  }
  if (is_blank(response.body)) co_return json(nullptr);
  auto parsed = codec::parse_json(response.body);
  if (!parsed) co_return failf("{} 响应解析失败: {}", path, parsed.error().text);
  co_return std::move(*parsed);
}

boost::asio::awaitable<Result<json>> rename_hub_in_cloud(ws::HubRowTarget target,
                                                         std::optional<std::string> display_name,
                                                         HubApiOptions options) {
  auto base = row_call_base(target);
  if (!base) co_return std::unexpected(base.error());
  auto headers = row_headers(target);
  if (!headers) co_return std::unexpected(headers.error());
  const std::string url = fmt::format("{}/api/wms/corvanes/{}", *base, net::percent_encode(target.row_id));
  json body = json::object();
  body["display_name"] = display_name ? json(*display_name) : json(nullptr);
  const std::string body_text = body.dump(-1, ' ', false, json::error_handler_t::replace);
  net::HttpRequest request = base_request("PATCH", url, std::move(*headers), body_text, options);
  net::HttpResult result = co_await net::http_send(std::move(request));
  if (!result) co_return failf("改名请求失败（网络不可达，本地未改动）: {}", result.error().text);
  const net::HttpResponse& response = *result;
  if (net::is_2xx(response.status)) {
    auto parsed = codec::parse_json(response.body);
    if (!parsed) co_return failf("改名响应解析失败: {}", parsed.error().text);
    co_return std::move(*parsed);
  }
  std::optional<std::string> reason;
  if (auto parsed = codec::parse_json(response.body); parsed && parsed->is_object()) {
    const json& reply = *parsed;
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
  co_return failf("改名被拒 {}: {}", net::status_display(response.status),
                  reason ? *reason : body_shown(response.body, target));
}

Result<net::HttpHeaders> build_hub_auth_headers(std::string_view token, std::string_view hub_row_id,
                                                std::string_view device_proof) {
  return checked_hub_headers(token, hub_row_id, device_proof, true);
}

std::string reply_body_shown(std::string_view body, std::string_view token, std::string_view device_proof) {
  return body_shown(body, {token, device_proof});
}

std::shared_ptr<ws::HubApi> make_hub_api_client(HubApiOptions options) {
  return std::make_shared<HubApiClient>(options);
}

}  // namespace corvane::station
