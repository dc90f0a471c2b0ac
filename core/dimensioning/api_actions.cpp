#include "core/dimensioning/api_actions.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/config/hub_config.hpp"
#include "core/dimensioning/methods.hpp"
#include "core/dimensioning/status_snapshot.hpp"
#include "core/hub/hub_state.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/ws/dispatcher.hpp"

namespace corvane::dimensioning {
namespace {

namespace asio = boost::asio;

asio::awaitable<ws::WsReply> status_action(ws::ActionCall& call) {
  const config::HubConfig config = co_await call.state->config.copy();
  const std::shared_ptr<const Clock> clock = call.state->clock_ptr();
  // The snapshot reads the station files.
  nlohmann::json snapshot =
      co_await runtime::run_blocking([&config, &clock] { return dimensioning_status_snapshot(config, *clock); });
  co_return ws::ok_reply(call.request.id, std::move(snapshot));
}

asio::awaitable<ws::WsReply> method_action(std::string_view name, ws::ActionCall& call) {
  const std::shared_ptr<MethodTable> table = call.state->dimensioning_methods.get();
  // Held for the whole call, so a table replaced meanwhile cannot end the running handler.
  const std::shared_ptr<const MethodHandler> method = table ? table->find(name) : nullptr;
  if (!method || !*method) {
    co_return ws::error_reply(call.request.id, ws::ErrorCode::kBadRequest, fmt::format("未知 action: {}", name));
  }
  co_return co_await (*method)(call.state, call.request);
}

}  // namespace

Status register_dimensioning_actions(hub::HubState& state) {
  if (Status added = state.actions().register_action("dimensioning.status", status_action); !added) return added;
  // The station window's entry matches the same list (methods.hpp).
  for (const std::string_view name : kMethodNames) {
    // Not a coroutine itself: `name` is copied into method_action's frame.
    ws::ActionHandler handler = [name](ws::ActionCall& call) { return method_action(name, call); };
    if (Status added = state.actions().register_action(name, std::move(handler)); !added) return added;
  }
  return ok();
}

}  // namespace corvane::dimensioning
