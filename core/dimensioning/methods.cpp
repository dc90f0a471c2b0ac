#include "core/dimensioning/methods.hpp"

#include <algorithm>
#include <utility>

#include "core/hub/hub_state.hpp"
#include "core/logging/logging.hpp"

namespace corvane::dimensioning {
namespace {

const logging::Logger kLog{"corvane_core::dimensioning::methods"};

constexpr std::string_view kStationRequestId = "station-ui";

}  // namespace

bool is_method_name(std::string_view name) {
  return std::find(kMethodNames.begin(), kMethodNames.end(), name) != kMethodNames.end();
}

Status MethodTable::register_method(std::string_view name, MethodHandler handler) {
  if (!is_method_name(name)) return fail("unknown dimensioning method: " + std::string(name));
  std::lock_guard lock(mutex_);
  const auto [it, added] =
      handlers_.try_emplace(std::string(name), std::make_shared<const MethodHandler>(std::move(handler)));
  if (!added) return fail("dimensioning method registered twice: " + std::string(name));
  return {};
}

std::shared_ptr<const MethodHandler> MethodTable::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : it->second;
}

boost::asio::awaitable<StationResult> handle_dimensioning_method(std::shared_ptr<hub::HubState> state,
                                                                 std::string method, nlohmann::json params) {
  if (params.is_object()) params["_station_ui"] = true;

  ws::WsRequest request;
  request.id = kStationRequestId;
  request.action = method;
  if (!params.is_null()) request.params = std::move(params);

  const std::shared_ptr<MethodTable> table = state->dimensioning_methods.get();
  // Held for the whole call, so a table replaced meanwhile cannot end the running handler.
  const std::shared_ptr<const MethodHandler> handler = table ? table->find(method) : nullptr;
  if (!handler || !*handler) co_return std::unexpected("未知 Station 量方动作: " + method);

  ws::WsReply reply = co_await (*handler)(std::move(state), std::move(request));
  if (reply.ok) co_return reply.data ? std::move(*reply.data) : nlohmann::json(nullptr);
  if (!reply.error) co_return std::unexpected(std::string("量方动作失败"));
  co_return std::unexpected(std::move(reply.error->message));
}

boost::asio::awaitable<StationResult> flush_dimensioning_queue(std::shared_ptr<hub::HubState> state,
                                                               nlohmann::json params) {
  co_return co_await handle_dimensioning_method(std::move(state), "dimensioning.flush_queue", std::move(params));
}

boost::asio::awaitable<void> dispatch_dimensioning_method(std::shared_ptr<hub::HubState> state) {
  const StationResult flushed = co_await flush_dimensioning_queue(std::move(state), nlohmann::json::object());
  if (!flushed) kLog.warn("测量前后台 flush 失败（不阻断测量，下轮再补）: {}", flushed.error());
}

}  // namespace corvane::dimensioning
