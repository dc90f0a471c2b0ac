#include "core/check_engines/inference_edge.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/base/json_reader.hpp"
#include "core/base/text.hpp"
#include "core/check_engines/sim_engine.hpp"
#include "core/net/http_client.hpp"
#include "core/net/text_charset.hpp"
#include "core/runtime/run_on.hpp"
#include "core/ws/dispatcher.hpp"

namespace corvane::check_engines {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kNoAddress = "还没有填写边缘推理盒子的地址，本次识别已跳过（不影响录像）";
constexpr std::string_view kUnreachable = "边缘推理盒子暂时联系不上，本次识别已跳过（不影响录像）";
constexpr std::string_view kDone = "边缘推理已完成";

InferenceOutcome unavailable(std::string_view message) { return {"unavailable", std::string(message), std::nullopt}; }

// The body as UTF-8 text: the Content-Type's charset, UTF-8 when it names none.
Result<std::string> reply_text(const net::HttpResponse& response) {
  return net::body_text_utf8(response.body, response.header("Content-Type").value_or(""));
}

// What the deadline and the request share. Both sides run on one strand, so the reply is stored
// and the timer cancelled in one step the waiting side cannot interleave with.
struct PendingReply {
  explicit PendingReply(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  std::optional<Result<json>> reply;
};

asio::awaitable<void> post_into(std::shared_ptr<const JsonPostTransport> transport, std::string url, json body,
                                std::shared_ptr<PendingReply> pending) {
  Result<json> reply = fail("the request ended without a reply");
  try {
    // The request runs beside the strand, not on it: the blocking pool's thread resumes its caller
    // and may drop its copy of the caller's executor last, after the caller's runtime is gone,
    // which a strand (whose end touches its runtime) does not survive.
    auto beside = runtime::inner_executor(co_await asio::this_coro::executor);
    reply = co_await runtime::run_on(std::move(beside), transport->post_json(std::move(url), std::move(body)));
  } catch (const std::exception& e) {
    reply = fail(e.what());
  }
  pending->reply = std::move(reply);
  pending->timer.cancel();
}

// The box's document, or none when the request failed or `limit` passed first. The request is
// detached: when the deadline wins it is not waited for (it ends at its own time-out, also `limit`).
asio::awaitable<std::optional<json>> reply_within(std::shared_ptr<const JsonPostTransport> transport, std::string url,
                                                  json body, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  auto pending = std::make_shared<PendingReply>(executor);
  pending->timer.expires_after(limit);
  asio::co_spawn(executor, post_into(std::move(transport), std::move(url), std::move(body), pending), asio::detached);
  boost::system::error_code ec;
  co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Looked at on every wake-up: a reply stored before the timer's completion ran still counts.
  if (pending->reply) {
    if (*pending->reply) co_return std::move(**pending->reply);
    co_return std::nullopt;
  }
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<Result<json>> JsonPostTransport::post_json(std::string url, json body) const {
  if (!net::http_client_ready()) co_return fail("推理请求客户端初始化失败：HTTP client could not be initialised");
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}};
  // Texts that are not UTF-8 cannot be JSON strings; replaced rather than failing the call.
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  request.connect_timeout = limit_;
  request.total_timeout = limit_;
  request.ignore_env_proxy = true;  // the box sits on the LAN
  request.max_body_bytes = kEdgeReplyMaxBytes;
  net::HttpResult sent = co_await net::http_send(std::move(request));
  if (!sent) {
    const net::HttpError& error = sent.error();
    // The head arrived, then the body broke off, passed its cap or ran out of time.
    if (error.head_arrived || error.kind == net::HttpErrorKind::too_large) {
      co_return fail("读取推理响应失败：" + error.text);
    }
    co_return fail("边缘推理盒子不可达：" + error.text);
  }
  auto text = reply_text(*sent);
  if (!text) co_return fail("读取推理响应失败：" + text.error().text);
  if (sent->status < 200 || sent->status > 299) co_return fail("边缘推理盒子返回 " + net::status_display(sent->status));
  auto document = codec::parse_json(*text);
  if (!document) co_return fail("推理响应无法解析：" + document.error().text);
  co_return *std::move(document);
}

EdgeInferenceBackend::EdgeInferenceBackend(std::string endpoint, std::chrono::milliseconds timeout,
                                           std::shared_ptr<const JsonPostTransport> transport)
    : endpoint_(std::move(endpoint)), timeout_(timeout), transport_(std::move(transport)) {}

asio::awaitable<InferenceOutcome> EdgeInferenceBackend::infer(InferenceRequest request) {
  std::string url = endpoint_ + "/infer";
  json body = json::object();
  body["context"] = request.context ? json(std::move(*request.context)) : json(nullptr);
  body["image_base64"] = std::move(request.image_base64);
  if (endpoint_.empty()) co_return unavailable(kNoAddress);
  auto reply = co_await runtime::on_own_strand(reply_within(transport_, std::move(url), std::move(body), timeout_));
  if (!reply) co_return unavailable(kUnreachable);
  co_return InferenceOutcome{"ok", std::string(kDone), std::move(reply)};
}

std::shared_ptr<EdgeInferenceBackend> new_edge_inference_backend(std::string_view endpoint,
                                                                 std::chrono::milliseconds limit) {
  const std::string_view trimmed = text::trim_trailing_slashes(text::trim_white(endpoint));
  return std::make_shared<EdgeInferenceBackend>(std::string(trimmed), limit,
                                                std::make_shared<const JsonPostTransport>(limit));
}

std::shared_ptr<InferenceBackend> make_inference_backend(std::string_view mode, std::string_view endpoint) {
  if (ws::normalize_inference_mode(mode) == "edge") return new_edge_inference_backend(endpoint);
  // One engine for the process: its anomaly baseline is shared by every check plan.
  static const auto local = std::make_shared<SimEngine>(shared_sim_engine_state());
  return local;
}

}  // namespace corvane::check_engines
