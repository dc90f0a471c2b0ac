/*
 * Turns a JSON body into one authorised POST, and its outcome into either the reply's `data` or a
 * DimUploadError. Both public calls just pick an Endpoint and hand over to post_dim_json, which
 * checks configuration, token and client first, so a failed check sends nothing. What comes back
 * is reduced to a status and a JSON value, and judge is the one place that can report success or a
 * permanent refusal. The measurement flush uses that permanent flag to choose between a dead
 * letter and another try.
 */
#include "core/dimensioning/cloud_api/dim_upload.hpp"

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "core/base/json_reader.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"
#include "core/dimensioning/rules/calibration_state.hpp"
#include "core/net/header_value.hpp"
#include "core/net/http_client.hpp"

namespace corvane::dimensioning {
namespace {

constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

// Both views point at string literals, so the copy a suspended coroutine holds stays valid.
struct Endpoint {
  std::string_view path;
  std::string_view transport_prefix;
};
constexpr Endpoint kMeasurements{"/api/dim/measurements", "上行失败（网络）："};
constexpr Endpoint kCalibrations{"/api/dim/calibrations", "回存失败（网络）："};

// For failures without an answer to judge: `permanent` is false, so the flush leaves the
// measurement queued.
DimUploadError transient(std::string message) { return DimUploadError{std::move(message), false}; }

// The reply body as JSON; null when cut, empty or not JSON.
nlohmann::json reply_value(const net::HttpResponse& response) {
  if (response.body_cut) return nullptr;
  auto parsed = codec::parse_json(response.body);
  return parsed ? std::move(*parsed) : nlohmann::json(nullptr);
}

// An `ok` that is missing, false or not a boolean fails even on a 2xx. For example, 200 with
// {"ok":false,"error":"x"} gives reason x and permanent false; 422 gives permanent true, 429
// false.
DimUploadResult judge(int status, const nlohmann::json& body) {
  if (net::is_2xx(status) && body.is_object()) {
    const auto ok = body.find("ok");
    if (ok != body.end() && ok->is_boolean() && ok->get<bool>()) {
      const auto data = body.find("data");
      // A success without `data` yields null, so callers must cope with a null value.
      return data != body.end() ? *data : nlohmann::json(nullptr);
    }
  }
  std::string reason = "unknown";
  if (body.is_object()) {
    const auto error = body.find("error");
    if (error != body.end() && error->is_string()) reason = error->get<std::string>();
  }
  const bool permanent = status >= 400 && status <= 499 && status != 408 && status != 429;
  return std::unexpected(
      DimUploadError{fmt::format("云端拒收（HTTP {}，{}）", net::status_display(status), reason), permanent});
}

boost::asio::awaitable<DimUploadResult> post_dim_json(const config::HubConfig& config, Endpoint endpoint,
                                                      nlohmann::json body, DimRequestOptions options) {
  const auto base = resolve_dim_api_base(config);
  if (!base) co_return std::unexpected(transient("云端地址未配置（dimensioning.api_base / cloud.api_base）"));
  const auto& secret = config.dimensioning.device_token;
  const std::optional<std::string_view> token = secret ? secret->plain() : std::nullopt;
  if (!token || text::trim_white(*token).empty()) {
    co_return std::unexpected(transient("Hub 设备令牌未配置（dimensioning.device_token）"));
  }
  if (!net::http_client_ready()) co_return std::unexpected(transient("HTTP 客户端初始化失败：libcurl 未能初始化"));
  // Refused here rather than by the client, so the rule holds whatever the client accepts; the
  // text names the header, never its value.
  if (!net::is_field_value(*token)) {
    co_return std::unexpected(
        transient(fmt::format("{}invalid value for header Authorization", endpoint.transport_prefix)));
  }

  const std::string_view trimmed_base = text::trim_trailing_slashes(*base);

  net::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}{}", trimmed_base, endpoint.path);
  request.headers = {{"Authorization", fmt::format("Bearer {}", *token)}, {"Content-Type", "application/json"}};
  request.body = codec::json_text(body);
  request.total_timeout = options.total_timeout;
  request.max_body_bytes = kMaxReplyBytes;
  // A reply over the cap still arrives with its status and is judged with a null body: a 200
  // becomes a retryable failure, a 422 stays permanent.
  request.cut_body_at_cap = true;
  // A 3xx therefore reaches judge as it is and fails as retryable, and the bearer token is not
  // carried to a redirect target.
  request.follow_redirects = false;

  net::HttpResult result = co_await net::http_send(std::move(request));
  if (!result) {
    // A 200 whose body broke off is a retryable failure, because `ok` could not be read; a 403 is
    // permanent with reason "unknown".
    const net::HttpError& error = result.error();
    // The head came and the body broke off: judged on the status, with the body unreadable.
    if (error.head_arrived) co_return judge(error.status, nullptr);
    co_return std::unexpected(transient(fmt::format("{}{}", endpoint.transport_prefix, error.text)));
  }
  co_return judge(result->status, reply_value(*result));
}

}  // namespace

boost::asio::awaitable<DimUploadResult> upload_measurement_queue(const config::HubConfig& config, nlohmann::json body,
                                                                 DimRequestOptions options) {
  co_return co_await post_dim_json(config, kMeasurements, std::move(body), options);
}

boost::asio::awaitable<DimUploadResult> post_dim_calibrations(const config::HubConfig& config, nlohmann::json body,
                                                              DimRequestOptions options) {
  co_return co_await post_dim_json(config, kCalibrations, std::move(body), options);
}

}  // namespace corvane::dimensioning
