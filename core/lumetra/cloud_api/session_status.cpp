#include "core/lumetra/cloud_api/session_status.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/logging/logging.hpp"

namespace corvane::lumetra {

namespace asio = boost::asio;

namespace {
const logging::Logger kLog{"corvane_core::lumetra::session_status"};
}  // namespace

asio::awaitable<bool> post_session_status(const HubApiTarget& target, std::string session_id, std::string status,
                                          std::optional<std::string> error, std::optional<std::uint64_t> total_bytes,
                                          std::optional<std::uint64_t> transferred_bytes) {
  // nlohmann's object keeps its members sorted by name.
  nlohmann::json body = nlohmann::json::object();
  body["sessionId"] = session_id;
  body["status"] = std::move(status);
  if (error) body["error"] = std::move(*error);
  if (total_bytes) body["totalBytes"] = *total_bytes;
  if (transferred_bytes) body["transferredBytes"] = *transferred_bytes;
  auto reply = co_await hub_authenticated_post(target, "/api/wms/lumetra/sessions/status", std::move(body), false);
  if (reply) co_return true;
  const Error& failure = reply.error();
  // Only the cloud's own conflict or not-found reply says it moved the session on.
  if (failure.status == 409 || failure.status == 404) {
    kLog.info("lumetra: 批三会话 {} 已被云端推进（{}），任务收口", session_id, failure.text);
    co_return false;
  }
  kLog.warn("lumetra: 批三会话 {} 状态推进失败（下轮/兜底处理）：{}", session_id, failure.text);
  co_return true;
}

asio::awaitable<void> report_session_failed(HubApiTarget target, std::string session_id, std::string error) {
  co_await post_session_status(target, std::move(session_id), "failed", std::move(error), std::nullopt, std::nullopt);
}

}  // namespace corvane::lumetra
