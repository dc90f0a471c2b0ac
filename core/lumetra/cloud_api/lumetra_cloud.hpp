#pragma once
// The two cloud channels of the pack-video feature and their bundle:
//   - the table client of the hosted backend (`/rest/v1/`), authenticated with the anon key;
//   - the machine channel to the maker's hub API (`HubApiTarget`), under an API base chosen and
//     checked here from the `cloud` section and the hub's brand.
// Both answer with a JSON value or a failure text; a refusal of the machine channel also carries its
// status in the error's `status` and its reply's `code` member in `peer_code`, as does a reply that
// is not acknowledged.
// Nothing here retries or logs a call; callers decide. The API base resolution logs its choice.
//
// Failure texts of the table call: "HTTP 请求失败：…" (nothing usable came back, or an anon key
// that cannot be a header value: "apikey 含非法字符"), "读取响应失败：…" (the reply broke after its
// head, or a write's reply passed cloud::write_reply_bound), "Supabase {status}: {first 300
// characters}", "响应 JSON 解析失败：…".
// Of the machine channel: "机器通道请求失败：…" (also "请求头含非法字符"), "机器通道响应读取失败：…",
// "机器通道被拒 {status}：{first 200 characters}", "机器通道响应解析失败：…",
// "机器通道回执异常：{first 200 characters}" (the reply is not an object whose `ok` is true).
// Keys, tokens, proofs and URLs with signatures never appear in a text or a log line.
//
// Threading: the clients are values holding no mutable state; copies share one connection pool
// and may be used by any number of tasks at once.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/cloud/rest_client.hpp"
#include "core/config/hub_config.hpp"
#include "core/net/http_client.hpp"

namespace corvane::lumetra {

inline constexpr std::chrono::milliseconds kLumetraCallTimeout{std::chrono::seconds{30}};
inline constexpr std::size_t kLumetraReplyCap = 64 * 1024 * 1024;

struct LumetraClientOptions {
  std::chrono::milliseconds timeout = kLumetraCallTimeout;  // each call as a whole
};

// The backend's table client: the backend URL without trailing "/", the anon key, the
// organisation (for row builders; the calls do not send it), the time-out and a shared pool.
using LumetraRestClient = cloud::RestClient;

// The machine channel of one hub.
struct HubApiTarget {
  std::string api_base;                     // checked, no trailing "/"
  std::string bearer;                       // the anon key
  std::string hub_id;                       // the hub row id as stored, sent as x-hub-id
  std::optional<std::string> device_proof;  // sent only when a call asks for it
  std::chrono::milliseconds timeout = kLumetraCallTimeout;
  std::shared_ptr<net::HttpPool> pool;  // shared by the copies
};

struct LumetraCloudContext {
  LumetraRestClient rest;
  std::string hub_row_id;               // "" when the section has none
  std::optional<HubApiTarget> hub_api;  // none when no API base could be resolved
};

LumetraRestClient lumetra_http_client(std::string_view base_url, std::string anon_key, std::string organization_id,
                                      LumetraClientOptions options = {});

// apikey, Authorization "Bearer <key>", Content-Type "application/json", in that order.
net::HttpHeaders lumetra_rest_headers(const LumetraRestClient& client);

// `method` `{base}/rest/v1/{table}{query}`: the table's leading "/" dropped, the query as given
// (empty or starting "?"; filter values percent-encoded by the caller). `Prefer` only when given.
// A GET's rows are read as cloud::postgrest_row_list reads them (its bounds; what is left out is
// logged, a reply that is no list gives null); any other method's reply is read up to
// cloud::write_reply_bound. A 2xx reply that is empty or white space gives null.
boost::asio::awaitable<Result<nlohmann::json>> lumetra_rest_call(LumetraRestClient client, std::string method,
                                                                 std::string table, std::string query,
                                                                 std::optional<std::string> prefer,
                                                                 std::optional<nlohmann::json> body);

// POST `?on_conflict={columns}` with `Prefer: resolution=merge-duplicates,return=representation`.
boost::asio::awaitable<Result<nlohmann::json>> lumetra_rest_upsert(LumetraRestClient client, std::string table,
                                                                   std::string conflict_columns, nlohmann::json body);

// POST the body to `{api_base}{path}` (the path starts with "/") with Authorization, Content-Type
// and x-hub-id, and x-hub-device-proof when `send_proof` and the target holds a non-empty proof.
// Success is the whole reply object; replies capped at 1 MiB, as the GET's.
boost::asio::awaitable<Result<nlohmann::json>> hub_authenticated_post(HubApiTarget target, std::string path,
                                                                      nlohmann::json body, bool send_proof);

// GET `{api_base}{path}` (the path starts with "/" and may carry a query) with Authorization and
// x-hub-id only (never the device proof); replies capped at 1 MiB, read in the charset their
// Content-Type names (UTF-8 when none). Failure texts and success as for hub_authenticated_post.
boost::asio::awaitable<Result<nlohmann::json>> hub_authenticated_get(HubApiTarget target, std::string path);

// A bare request on the target's HTTP client (its pool and time-out, replies capped at 64 MiB), for
// transfers that carry no channel headers.
net::HttpRequest hub_target_request(const HubApiTarget& target, std::string method, std::string url);

struct ResolveOptions {
  // The derived API base; none: the build's default API base.
  std::optional<std::string> derived_base;
  std::chrono::milliseconds timeout = kLumetraCallTimeout;
};

// The machine channel for the section and the brand (the `brand` key of the hub section): none
// when `hub_row_id` is absent or blank or the anon key is empty. The stored `api_base` is used
// when the API-base rules accept it and it fits the brand; otherwise the derived base, with a
// warning (or an information line when nothing is stored). The target holds no device proof.
std::optional<HubApiTarget> resolve_wms_api_base(const config::CloudSection& cloud, std::optional<std::string> brand,
                                                 const ResolveOptions& options = {});

// The lower-case host of an API base text for log lines (user information and port dropped);
// "(无法解析)" when nothing is left.
std::string api_base_host(std::string_view api_base);

// The `id` of the first row of a representation reply, when it is a non-blank text (untrimmed).
std::optional<std::string> first_row_id(const nlohmann::json& reply);

// The bundle every pack-video cloud step receives. Never fails.
LumetraCloudContext build_lumetra_cloud_context(const config::CloudSection& cloud, std::optional<std::string> brand,
                                                const ResolveOptions& options = {});

}  // namespace corvane::lumetra
