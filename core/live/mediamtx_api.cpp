/*
 * Builds, sends and judges HTTP requests to the media server's control API. api_request stamps
 * login, limits and proxy rule on a request; the caller then sends it either through
 * send_for_status, when the reply's head is enough, or through http_send, when the body has to be
 * parsed. Shared state lives in the gateway: the users in use, the paths the read user may open,
 * the list last sent to the server and the armed marks. Changes to the readable paths go into the
 * gateway first and are then sent to the server as a whole list under a lock.
 */
#include "core/live/mediamtx_api.hpp"

#include <chrono>
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/live/live_debug.hpp"
#include "core/live/mediamtx_process.hpp"
#include "core/logging/logging.hpp"
#include "core/net/http_client.hpp"
#include "core/net/url.hpp"

namespace corvane::live {

namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

const logging::Logger kLog{"corvane_core::live_gateway"};

constexpr std::size_t kReplyCap = std::size_t{1} << 20;

std::string api_url(const LiveGateway& gateway, std::string_view rest) {
  return fmt::format("http://127.0.0.1:{}/v3/{}", gateway.endpoints().api_port, rest);
}

// The slash is written as %2F so that the path name stays one URL segment: id "a/b" becomes
// "live%2Fa%2Fb".
std::string live_segment(std::string_view id) { return "live%2F" + net::percent_encode(id); }

// Every request carries the API user's credentials: the server refuses anonymous ones.
net::HttpRequest api_request(const LiveGateway& gateway, std::string method, std::string url, milliseconds limit) {
  net::HttpRequest request;
  // While the gateway holds no users, the request still goes out, just without the header.
  if (const auto users = gateway.mediamtx_users())
    request.headers = {{"Authorization", mediamtx_basic_auth(users->api)}};
  request.method = std::move(method);
  request.url = std::move(url);
  request.connect_timeout = limit;
  request.total_timeout = limit;
  // A proxy set in the environment must not receive these loopback calls, which carry the API
  // login.
  request.ignore_env_proxy = true;
  request.max_body_bytes = kReplyCap;
  return request;
}

milliseconds api_timeout() { return std::chrono::seconds(current_live_debug_params().mediamtx_api_timeout_secs); }
milliseconds probe_timeout() { return milliseconds(current_live_debug_params().mediamtx_probe_timeout_ms); }

struct Prefixes {
  std::string_view failed;
  std::string_view refused;
};

Prefixes prefixes(PathAddKind kind) {
  switch (kind) {
    case PathAddKind::publish: return {"mediamtx 加发布 path 失败：", "mediamtx 加发布 path 被拒："};
    case PathAddKind::pull_source: return {"mediamtx 加拉源 path 失败：", "mediamtx 加拉源 path 被拒："};
    case PathAddKind::fan_out: return {"mediamtx 加扇出 path 失败：", "mediamtx 加扇出 path 被拒："};
  }
  // Reached only with a value outside the enum; it keeps a return on every way through the
  // function.
  return {"mediamtx 加 path 失败：", "mediamtx 加 path 被拒："};
}

// Sends a request whose reply body is never read: the reply's status (a head that arrived counts), or
// the failure's text when none came.
asio::awaitable<std::expected<int, std::string>> send_for_status(net::HttpRequest request) {
  // Failing in the head hook ends the exchange before the body is transferred. A 200 reply
  // therefore comes back as an error with head_arrived set and status 200, which the test below
  // turns back into a plain 200.
  request.on_head = [](const net::HttpResponse&) -> Status { return fail("head only"); };
  const auto reply = co_await net::http_send(std::move(request));
  if (reply) co_return reply->status;
  if (reply.error().head_arrived) co_return reply.error().status;
  co_return std::unexpected(reply.error().text);
}

// `segment` must already be encoded. A non-2xx status becomes error text here, so a caller that
// has to recognise 404 uses lookup_mediamtx_path_named instead.
asio::awaitable<Result<MediamtxPathState>> query(const LiveGateway& gateway, std::string segment) {
  auto request = api_request(gateway, "GET", api_url(gateway, "paths/get/" + segment), api_timeout());
  const auto reply = co_await net::http_send(std::move(request));
  if (!reply) co_return fail(reply.error().text);
  if (!net::is_2xx(reply->status)) co_return fail(net::status_display(reply->status));
  co_return parse_path_state(reply->body);
}

}  // namespace

asio::awaitable<Status> add_mediamtx_path(const LiveGateway& gateway, PathAddKind kind, std::string_view id,
                                          const nlohmann::json& body) {
  auto request = api_request(gateway, "POST", api_url(gateway, "config/paths/add/" + live_segment(id)), api_timeout());
  // Appended, not assigned: an assignment would drop the Authorization header that api_request put
  // in.
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body.dump();
  const auto status = co_await send_for_status(std::move(request));
  const Prefixes text = prefixes(kind);
  if (!status) co_return failf("{}{}", text.failed, status.error());
  if (!net::is_2xx(*status)) co_return failf("{}{}", text.refused, net::status_display(*status));
  co_return ok();
}

asio::awaitable<Status> add_fanout_path(LiveGateway& gateway, std::string_view id, const nlohmann::json& body) {
  const std::string session(id);
  auto added = co_await add_mediamtx_path(gateway, PathAddKind::fan_out, session, body);
  // Marked only after the server took the path, so a failed add leaves the armed state as it was.
  if (added) gateway.mark_push_armed(session);
  co_return added;
}

asio::awaitable<void> delete_mediamtx_path(const LiveGateway& gateway, std::string_view id) {
  auto request =
      api_request(gateway, "DELETE", api_url(gateway, "config/paths/delete/" + live_segment(id)), api_timeout());
  (void)co_await send_for_status(std::move(request));
}

namespace {

asio::awaitable<Status> send_readable_paths(LiveGateway& gateway) {
  // Held until the coroutine ends, HTTP exchange included, and taken before the paths are read. An
  // update that had to wait thus reads the list as it stands at its own turn, and an older list
  // cannot arrive after a newer one.
  auto turn = co_await gateway.readable_paths_lock().write();
  const std::optional<MediamtxUsers> users = gateway.mediamtx_users();
  // No server: the next one is given the views then in progress once it is up.
  if (!users) co_return ok();
  std::vector<std::string> paths = gateway.readable_paths();
  // An update that waited for the lock may find that the holder before it already sent the same
  // paths; it then ends without a request.
  if (gateway.readable_paths_sent() == paths) co_return ok();
  auto request = api_request(gateway, "PATCH", api_url(gateway, "config/global/patch"), api_timeout());
  // Login and body come from the one `users` snapshot taken above, so they belong together even if
  // the gateway's users change meanwhile.
  request.headers = {{"Authorization", mediamtx_basic_auth(users->api)}, {"Content-Type", "application/json"}};
  // The list goes out whole, not only the read entry: authInternalUsers is a single value, and
  // leaving out the API or publish user would take away their logins.
  request.body = nlohmann::json{{"authInternalUsers", mediamtx_internal_users(*users, paths)}}.dump();
  const auto status = co_await send_for_status(std::move(request));
  if (!status) co_return fail(status.error());
  if (!net::is_2xx(*status)) co_return fail(net::status_display(*status));
  // Reached only after a 2xx reply. After a failure the old mark stays, so the comparison above
  // still sees the difference next time.
  gateway.mark_readable_paths_sent(*users, std::move(paths));
  co_return ok();
}

}  // namespace

asio::awaitable<void> update_readable_paths(LiveGateway& gateway) {
  if (const Status sent = co_await send_readable_paths(gateway); !sent) {
    kLog.warn("live: mediamtx 读用户的可读 path 未能更新（{}），下次更新时重试", sent.error().text);
  }
}

asio::awaitable<void> allow_reading(LiveGateway& gateway, std::string_view session_id, std::vector<std::string> paths) {
  // All paths are entered before the one update, so a single request carries them together.
  for (std::string& path : paths) gateway.allow_read(session_id, std::move(path));
  co_await update_readable_paths(gateway);
}

asio::awaitable<bool> mediamtx_path_present(const LiveGateway& gateway, std::string_view id) {
  auto request = api_request(gateway, "GET", api_url(gateway, "paths/get/" + live_segment(id)), probe_timeout());
  const auto status = co_await send_for_status(std::move(request));
  // False also covers a time-out or a refused login, so it does not prove that the path is
  // missing.
  co_return status&& net::is_2xx(*status);
}

MediamtxPathState parse_path_state(std::string_view body) {
  MediamtxPathState state;
  // Text that is not JSON becomes null and ends in the default state. A body of
  // {"ready":true,"bytesReceived":-5} gives ready true, 0 bytes and 0 readers.
  const auto json = codec::parse_json(body).value_or(nullptr);
  if (!json.is_object()) return state;
  if (const auto it = json.find("ready"); it != json.end() && it->is_boolean()) state.ready = it->get<bool>();
  if (const auto it = json.find("bytesReceived"); it != json.end()) {
    if (it->is_number_unsigned()) {
      state.bytes_received = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      state.bytes_received = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  if (const auto it = json.find("readers"); it != json.end() && it->is_array()) state.readers = it->size();
  return state;
}

asio::awaitable<Result<MediamtxPathState>> query_mediamtx_path(const LiveGateway& gateway, std::string_view id) {
  co_return co_await query(gateway, live_segment(id));
}

asio::awaitable<Result<MediamtxPathState>> query_mediamtx_path_named_for_tests(const LiveGateway& gateway,
                                                                               std::string_view path_name) {
  co_return co_await query(gateway, net::percent_encode(path_name));
}

asio::awaitable<MediamtxPathLookup> lookup_mediamtx_path_named(const LiveGateway& gateway, std::string_view path_name) {
  auto request =
      api_request(gateway, "GET", api_url(gateway, "paths/get/" + net::percent_encode(path_name)), api_timeout());
  const auto reply = co_await net::http_send(std::move(request));
  MediamtxPathLookup lookup;
  if (!reply) co_return lookup;
  // Only a 404 counts as missing; a time-out, a refusal or a server error keeps the initial
  // `unknown`.
  if (reply->status == 404) {
    lookup.outcome = MediamtxPathLookup::Outcome::missing;
  } else if (net::is_2xx(reply->status) && nlohmann::json::accept(reply->body)) {
    lookup.outcome = MediamtxPathLookup::Outcome::found;
    lookup.state = parse_path_state(reply->body);
  }
  co_return lookup;
}

asio::awaitable<Result<std::vector<std::string>>> list_mediamtx_paths(const LiveGateway& gateway) {
  auto request = api_request(gateway, "GET", api_url(gateway, "paths/list"), api_timeout());
  const auto reply = co_await net::http_send(std::move(request));
  if (!reply) co_return fail(reply.error().text);
  if (!net::is_2xx(reply->status)) co_return fail(net::status_display(reply->status));
  std::vector<std::string> names;
  const auto json = codec::parse_json(reply->body).value_or(nullptr);
  // A 2xx body without an `items` array gives an empty list, not an error; entries without a text
  // name are skipped below.
  if (!json.is_object()) co_return names;
  const auto items = json.find("items");
  if (items == json.end() || !items->is_array()) co_return names;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    const auto name = item.find("name");
    if (name != item.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  co_return names;
}

}  // namespace corvane::live
