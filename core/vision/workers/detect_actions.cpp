/*
 * Builds the status reply in two halves: up to three awaited reads from the runtime, one after
 * another, then a JSON object put together from the local copies. The values come from slightly
 * different moments and need not agree with each other. Registration passes the registry's Status
 * back to the caller.
 */
#include "core/vision/workers/detect_actions.hpp"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/hub/hub_state.hpp"
#include "core/records/detect_outbox.hpp"
#include "core/records/saturation_degrade.hpp"
#include "core/vision/workers/vision_detect_runtime.hpp"
#include "core/vision/workers/vision_pause_store.hpp"
#include "core/ws/dispatcher.hpp"
#include "core/ws/frames.hpp"

namespace corvane::vision {
namespace {

using nlohmann::json;

boost::asio::awaitable<ws::WsReply> status_action(ws::ActionCall& call) {
  // The local shared pointer keeps the runtime alive across the awaits below; when it is null, the
  // defaults form the reply.
  const std::shared_ptr<DetectionRuntime> runtime = call.state->detection.get();
  std::map<std::string, records::SaturationDegrade> saturation;
  std::vector<std::string> paused;
  std::size_t pending = 0;
  if (runtime) {
    saturation = co_await runtime->degrade().copy();
    paused = co_await read_pause_keys(runtime->pause_store());
    pending = (co_await records::detection_outbox_pending(runtime->outbox())).size();
  }
  json data = json::object();
  data["outbox_pending"] = pending;
  data["paused"] = std::move(paused);
  data["saturation"] = records::saturation_map_json(saturation);
  co_return ws::ok_reply(call.request.id, std::move(data));
}

}  // namespace

Status register_detect_actions(hub::HubState& state) {
  return state.actions().register_action("vision_detect.status", status_action);
}

}  // namespace corvane::vision
