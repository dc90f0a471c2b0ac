#include "core/lumetra/cloud_api/lumetra_cloud.hpp"

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "core/base/json_reader.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"
#include "core/cloud/claim.hpp"
#include "core/env/identity.hpp"
#include "core/logging/logging.hpp"
#include "core/net/header_value.hpp"
#include "core/net/http_status.hpp"
#include "core/net/text_charset.hpp"

namespace corvane::lumetra {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

const logging::Logger kLog{"corvane_core::lumetra::cloud"};

constexpr std::size_t kTableDetailChars = 300;
constexpr std::size_t kHubDetailChars = 200;
// The machine channel's replies (receipts, claims, signed links, polls) are small and parsed
// whole; a larger one is a read failure.
constexpr std::size_t kHubReplyCap = 1024 * 1024;

// A reply that broke after its head (dropped, short, over the cap) is a read failure; everything
// else, a time-out while the body came included, is a failed request.
bool broke_after_head(const net::HttpError& error) { return error.head_arrived && !error.is_timeout(); }

net::HttpRequest request_for(std::string method, std::string url, std::chrono::milliseconds timeout,
                             std::shared_ptr<net::HttpPool> pool) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.connect_timeout = timeout;
  request.total_timeout = timeout;
  request.max_body_bytes = kLumetraReplyCap;
  request.pool = std::move(pool);
  return request;
}

// An optional text as the log lines show it: None, or Some("…") with quotes, backslashes and
// control characters escaped.
std::string optional_debug(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (const char c : *text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += "\")";
  return out;
}

bool hub_headers_usable(const HubApiTarget& target) {
  return net::is_field_value(target.bearer) && net::is_field_value(target.hub_id);
}

// The machine channel's reading of a reply, shared by its POST and GET.
Result<json> hub_reply(const net::HttpResult& result) {
  if (!result) {
    if (broke_after_head(result.error())) return failf("机器通道响应读取失败：{}", result.error().text);
    return failf("机器通道请求失败：{}", result.error().text);
  }
  const net::HttpResponse& response = *result;
  // A refusal keeps its status, also when its body cannot be read.
  const int refused = net::is_2xx(response.status) ? 0 : response.status;
  Result<std::string> text = net::body_text_utf8(response.body, response.header("Content-Type").value_or(""));
  if (!text) {
    return std::unexpected(
        Error{.text = fmt::format("机器通道响应读取失败：{}", text.error().text), .status = refused});
  }
  if (refused != 0) {
    return std::unexpected(Error{.text = fmt::format("机器通道被拒 {}：{}", net::status_display(response.status),
                                                     cloud::reply_detail(*text, kHubDetailChars)),
                                 .status = refused,
                                 .peer_code = cloud::reply_code(*text)});
  }
  Result<json> parsed = codec::parse_json(*text);
  if (!parsed) return failf("机器通道响应解析失败：{}", parsed.error().text);
  const json& reply = *parsed;
  const bool acknowledged =
      reply.is_object() && reply.contains("ok") && reply["ok"].is_boolean() && reply["ok"].get<bool>();
  if (!acknowledged) {
    return std::unexpected(
        Error{.text = fmt::format("机器通道回执异常：{}", cloud::reply_detail(*text, kHubDetailChars)),
              .peer_code = cloud::reply_code(*text)});
  }
  return std::move(*parsed);
}

// A table call that got no usable reply.
std::unexpected<Error> transfer_failure(const net::HttpError& error) {
  if (broke_after_head(error)) return failf("读取响应失败：{}", error.text);
  return failf("HTTP 请求失败：{}", error.text);
}

// A table read: its rows are read as they come, within the row reader's bounds, and what had to be
// left out is logged. A reply that is JSON but no list gives null.
asio::awaitable<Result<json>> read_table_rows(net::HttpRequest request, std::string_view table) {
  const std::size_t bound = std::min(request.max_body_bytes, cloud::kMaxCloudRowListBytes);
  auto reply = co_await cloud::read_row_list(std::move(request));
  if (!reply) co_return transfer_failure(reply.error());
  if (!net::is_2xx(reply->status)) {
    if (reply->body_cut) co_return failf("读取响应失败：response body exceeds {} bytes", bound);
    co_return failf("Supabase {}: {}", net::status_display(reply->status),
                    cloud::reply_detail(reply->refusal, kTableDetailChars));
  }
  if (!reply->rows) co_return failf("响应 JSON 解析失败：{}", reply->rows.error().text);
  for (const std::string& line : cloud::left_out_texts(table, *reply->rows)) kLog.warn("lumetra: {}", line);
  co_return std::move(reply->rows->rows);
}

}  // namespace

LumetraRestClient lumetra_http_client(std::string_view base_url, std::string anon_key, std::string organization_id,
                                      LumetraClientOptions options) {
  return cloud::new_rest_client(base_url, std::move(anon_key), std::move(organization_id),
                                cloud::RestClientOptions{.total_timeout = options.timeout});
}

net::HttpHeaders lumetra_rest_headers(const LumetraRestClient& client) { return cloud::rest_headers(client); }

asio::awaitable<Result<json>> lumetra_rest_call(LumetraRestClient client, std::string method, std::string table,
                                                std::string query, std::optional<std::string> prefer,
                                                std::optional<json> body) {
  if (!net::is_field_value(client.anon_key)) co_return fail("HTTP 请求失败：apikey 含非法字符");
  if (prefer && !net::is_field_value(*prefer)) co_return fail("HTTP 请求失败：请求头含非法字符");
  net::HttpRequest request = request_for(
      std::move(method), fmt::format("{}/rest/v1/{}{}", client.base_url, cloud::without_leading_slashes(table), query),
      client.total_timeout, client.pool);
  request.headers = lumetra_rest_headers(client);
  if (prefer) request.headers.emplace_back("Prefer", std::move(*prefer));
  if (body) request.body = codec::json_text(*body);
  if (request.method == "GET") co_return co_await read_table_rows(std::move(request), table);
  request.max_body_bytes = std::min(request.max_body_bytes, cloud::write_reply_bound(request.body.size()));

  net::HttpResult result = co_await net::http_send(std::move(request));
  if (!result) co_return transfer_failure(result.error());
  const net::HttpResponse& response = *result;
  if (!net::is_2xx(response.status)) {
    co_return failf("Supabase {}: {}", net::status_display(response.status),
                    cloud::reply_detail(response.body, kTableDetailChars));
  }
  if (text::is_blank(response.body)) co_return json(nullptr);
  Result<json> parsed = codec::parse_json(response.body);
  if (!parsed) co_return failf("响应 JSON 解析失败：{}", parsed.error().text);
  co_return std::move(*parsed);
}

asio::awaitable<Result<json>> lumetra_rest_upsert(LumetraRestClient client, std::string table,
                                                  std::string conflict_columns, json body) {
  co_return co_await lumetra_rest_call(std::move(client), "POST", std::move(table), "?on_conflict=" + conflict_columns,
                                       std::string("resolution=merge-duplicates,return=representation"),
                                       std::move(body));
}

asio::awaitable<Result<json>> hub_authenticated_post(HubApiTarget target, std::string path, json body,
                                                     bool send_proof) {
  const bool with_proof = send_proof && target.device_proof && !target.device_proof->empty();
  if (!hub_headers_usable(target) || (with_proof && !net::is_field_value(*target.device_proof))) {
    co_return fail("机器通道请求失败：请求头含非法字符");
  }
  net::HttpRequest request = hub_target_request(target, "POST", target.api_base + path);
  request.headers = {
      {"Authorization", "Bearer " + target.bearer}, {"Content-Type", "application/json"}, {"x-hub-id", target.hub_id}};
  if (with_proof) request.headers.emplace_back("x-hub-device-proof", *target.device_proof);
  request.body = codec::json_text(body);
  request.max_body_bytes = kHubReplyCap;
  co_return hub_reply(co_await net::http_send(std::move(request)));
}

asio::awaitable<Result<json>> hub_authenticated_get(HubApiTarget target, std::string path) {
  if (!hub_headers_usable(target)) co_return fail("机器通道请求失败：请求头含非法字符");
  net::HttpRequest request = hub_target_request(target, "GET", target.api_base + path);
  request.max_body_bytes = kHubReplyCap;
  request.headers = {{"Authorization", "Bearer " + target.bearer}, {"x-hub-id", target.hub_id}};
  co_return hub_reply(co_await net::http_send(std::move(request)));
}

net::HttpRequest hub_target_request(const HubApiTarget& target, std::string method, std::string url) {
  return request_for(std::move(method), std::move(url), target.timeout, target.pool);
}

std::optional<HubApiTarget> resolve_wms_api_base(const config::CloudSection& cloud, std::optional<std::string> brand,
                                                 const ResolveOptions& options) {
  if (!cloud.hub_row_id || text::trim_ascii_space(*cloud.hub_row_id).empty() || cloud.supabase_anon_key.empty())
    return std::nullopt;
  const auto derived = [&]() -> std::optional<std::string> {
    return env::normalize_api_base(options.derived_base ? *options.derived_base : cloud::built_in_default_api_base());
  };
  const std::string brand_shown = optional_debug(brand);

  std::optional<std::string> chosen;
  const std::string stored = cloud.api_base ? std::string(text::trim_ascii_space(*cloud.api_base)) : std::string();
  if (!stored.empty()) {
    if (std::optional<std::string> normalized = env::normalize_api_base(*cloud.api_base); !normalized) {
      chosen = derived();
      if (!chosen) return std::nullopt;
      kLog.warn("lumetra: 存量 api_base 未过校验（host {}），机器通道回落推导基址 {}（品牌 {}）",
                api_base_host(*cloud.api_base), *chosen, brand_shown);
    } else if (env::api_base_matches_brand(brand ? std::optional<std::string_view>(*brand) : std::nullopt,
                                           *normalized)) {
      chosen = std::move(normalized);
    } else {
      chosen = derived();
      if (!chosen) return std::nullopt;
      kLog.warn("lumetra: 存量 api_base 品牌与本 Hub 不一致（host {}），机器通道回落推导基址 {}（品牌 {}）",
                api_base_host(*normalized), *chosen, brand_shown);
    }
  } else {
    chosen = derived();
    if (!chosen) return std::nullopt;
    kLog.info("lumetra: 云端未下发 api_base，机器通道启用推导基址 {}（品牌 {}）", *chosen, brand_shown);
  }

  HubApiTarget target;
  target.api_base = std::move(*chosen);
  target.bearer = cloud.supabase_anon_key;
  target.hub_id = *cloud.hub_row_id;
  target.timeout = options.timeout;
  target.pool = std::make_shared<net::HttpPool>();
  return target;
}

std::string api_base_host(std::string_view api_base) {
  std::string_view rest = api_base;
  if (const std::size_t sep = rest.find("://"); sep != std::string_view::npos) rest.remove_prefix(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  rest = rest.substr(0, rest.find(':'));
  const std::string host = text::ascii_lower(text::trim_ascii_space(rest));
  return host.empty() ? std::string("(无法解析)") : host;
}

std::optional<std::string> first_row_id(const json& reply) {
  if (!reply.is_array() || reply.empty()) return std::nullopt;
  const json& row = reply.front();
  if (!row.is_object()) return std::nullopt;
  const auto id = row.find("id");
  if (id == row.end() || !id->is_string()) return std::nullopt;
  const std::string& text = id->get_ref<const std::string&>();
  if (text::trim_ascii_space(text).empty()) return std::nullopt;
  return text;
}

LumetraCloudContext build_lumetra_cloud_context(const config::CloudSection& cloud, std::optional<std::string> brand,
                                                const ResolveOptions& options) {
  LumetraCloudContext context;
  context.rest = lumetra_http_client(cloud.supabase_url, cloud.supabase_anon_key, cloud.organization_id,
                                     LumetraClientOptions{.timeout = options.timeout});
  context.hub_row_id = cloud.hub_row_id.value_or(std::string());
  context.hub_api = resolve_wms_api_base(cloud, std::move(brand), options);
  return context;
}

}  // namespace corvane::lumetra
