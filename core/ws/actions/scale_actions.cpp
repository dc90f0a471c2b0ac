#include "core/ws/actions/scale_actions.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/ws/device_registries.hpp"
#include "core/ws/dispatcher.hpp"
#include "core/ws/event_bus.hpp"

namespace corvane::ws {
namespace {

namespace asio = boost::asio;

const logging::Logger kLog{"corvane_core::ws::scale_actions"};

// How often an idle forwarder looks for events and for its stop flag. The reader's channel only
// closes when the reader ends, which a preview or a read may delay past the stream's end.
constexpr std::chrono::milliseconds kForwardPoll{20};

// Turns the reader's events into hub events for the stream's holders until the stream ends (its
// stop flag), the reader ends (Closed) or the hub is gone.
asio::awaitable<void> forward_scale_stream(std::weak_ptr<hub::HubState> hub, std::string device_id,
                                           runtime::BroadcastReceiver<devices::ScaleEvent> receiver,
                                           std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop->load()) {
    // Woken by the next reading at once; the time limit only bounds how late `stop` is seen.
    auto next = co_await receiver.recv_for(kForwardPoll);
    if (!next) {
      if (std::holds_alternative<runtime::Closed>(next.error())) break;
      continue;
    }
    const std::shared_ptr<hub::HubState> state = hub.lock();
    if (!state || stop->load()) break;
    if (next->kind == devices::ScaleEvent::Kind::Reading) {
      ScaleWeight weight{device_id, next->reading.weight_g, next->reading.unit, next->reading.stable};
      state->events().publish(std::move(weight), ToStreamHolders{device_id});
    } else {
      DeviceStatusChanged changed{device_id, next->status};
      state->events().publish(std::move(changed), ToStreamHolders{device_id});
    }
  }
}

void log_forwarder_end(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    kLog.error("电子秤数据转发任务异常结束: {}", e.what());
  } catch (...) {
    kLog.error("电子秤数据转发任务异常结束");
  }
}

WsReply not_found(std::string id) {
  return error_reply(std::move(id), ErrorCode::kDeviceNotFound, std::string(kScaleNotFoundReply));
}

asio::awaitable<WsReply> scale_list_handler(ActionCall& call) {
  nlohmann::json scales;
  {
    auto config = co_await call.state->config.read();
    scales = scale_list_array(config->scales, *call.state->devices().scale_readers);
  }
  nlohmann::json data = nlohmann::json::object();
  data["scales"] = std::move(scales);
  co_return ok_reply(call.request.id, std::move(data));
}

asio::awaitable<WsReply> scale_read_handler(ActionCall& call) {
  const std::string device_id = read_device_id_param(call.request.params);
  std::optional<config::ScaleEntry> entry = co_await find_scale_entry(*call.state, device_id);
  if (!entry) co_return not_found(call.request.id);
  const std::chrono::milliseconds timeout = scale_read_timeout(call.request.params);
  auto read = [readers = call.state->devices().scale_readers, scale = std::move(*entry), timeout] {
    return devices::wait_for_reading(readers, scale, timeout);
  };
  std::optional<devices::ScaleEngineResult<devices::ScaleReading>> reading;
  try {
    reading.emplace(co_await runtime::run_blocking(std::move(read)));
  } catch (const std::exception& e) {
    co_return error_reply(call.request.id, ErrorCode::kInternal, fmt::format("读取电子秤的任务异常结束：{}", e.what()));
  }
  if (!*reading) co_return scale_error_reply(call.request.id, reading->error());
  co_return ok_reply(call.request.id, write_scale_reading(**reading));
}

asio::awaitable<WsReply> scale_stream_start_handler(ActionCall& call) {
  const std::string device_id = read_device_id_param(call.request.params);
  std::optional<config::ScaleEntry> entry = co_await find_scale_entry(*call.state, device_id);
  if (!entry) co_return not_found(call.request.id);
  hub::HubState& state = *call.state;

  const auto join = [&](auto& map) {
    const auto it = map.find(device_id);
    if (it == map.end()) return false;
    ++it->second.subscribers;
    return true;
  };
  if (!state.devices().stream_subscribers.with(join)) {
    // Opening may take a while: the table is not held meanwhile, so it is checked again after.
    auto open = [readers = state.devices().scale_readers, scale = std::move(*entry)] {
      return devices::subscribe_scale(readers, scale);
    };
    std::optional<devices::ScaleEngineResult<devices::ScaleSubscription>> opened;
    try {
      opened.emplace(co_await runtime::run_blocking(std::move(open)));
    } catch (const std::exception& e) {
      co_return error_reply(call.request.id, ErrorCode::kInternal,
                            fmt::format("打开电子秤的任务异常结束：{}", e.what()));
    }
    if (!*opened) co_return scale_error_reply(call.request.id, opened->error());
    devices::ScaleSubscription& subscription = **opened;
    runtime::BroadcastReceiver<devices::ScaleEvent> receiver = subscription.scale_subscription_receiver();
    std::shared_ptr<std::atomic<bool>> stop;
    const auto insert = [&](auto& map) {
      if (join(map)) return;
      StreamEntry stream{std::move(subscription), 1};
      stop = stream.forwarder_stop;
      map.try_emplace(device_id, std::move(stream));
    };
    state.devices().stream_subscribers.with(insert);
    if (stop) {
      auto executor = co_await asio::this_coro::executor;
      auto forwarder = forward_scale_stream(call.state, device_id, std::move(receiver), std::move(stop));
      asio::co_spawn(executor, std::move(forwarder), log_forwarder_end);
    } else {
      // Another request opened the stream meanwhile: its subscription serves both.
      subscription.reset();
    }
  }
  call.connection.scale_stream_ids.push_back(device_id);
  nlohmann::json data = nlohmann::json::object();
  data["streaming"] = true;
  co_return ok_reply(call.request.id, std::move(data));
}

asio::awaitable<WsReply> scale_stream_stop_handler(ActionCall& call) {
  const std::string device_id = read_device_id_param(call.request.params);
  auto& ids = call.connection.scale_stream_ids;
  const auto held = std::ranges::find(ids, device_id);
  if (held != ids.end()) {
    ids.erase(held);
    call.state->devices().release_stream_subscriber(device_id);
  }
  nlohmann::json data = nlohmann::json::object();
  data["streaming"] = false;
  co_return ok_reply(call.request.id, std::move(data));
}

}  // namespace

const codec::RecordInfo& describe(codec::Tag<ScaleListItem>) {
  static const codec::RecordInfo info = codec::record<ScaleListItem>("ScaleListItem")
                                            .field("device_id", &ScaleListItem::device_id)
                                            .field("name", &ScaleListItem::name)
                                            .field("family", &ScaleListItem::family)
                                            .field("protocol", &ScaleListItem::protocol)
                                            .field("port", &ScaleListItem::port)
                                            .field("is_default", &ScaleListItem::is_default)
                                            .field("state", &ScaleListItem::state);
  return info;
}

nlohmann::json scale_list_array(std::span<const config::ScaleEntry> scales, const devices::ScaleRegistry& readers) {
  std::vector<ScaleListItem> items;
  items.reserve(scales.size());
  for (const auto& scale : scales) {
    const bool running = devices::scale_reader_running(readers, scale.device_id);
    items.push_back(ScaleListItem{scale.device_id, scale.name, scale.family, scale.protocol, scale.port,
                                  scale.is_default, running ? "ready" : "unknown"});
  }
  return codec::to_json_value(items);
}

std::string read_device_id_param(const std::optional<nlohmann::json>& params) {
  if (!params || !params->is_object()) return {};
  const auto it = params->find("device_id");
  if (it == params->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::chrono::milliseconds scale_read_timeout(const std::optional<nlohmann::json>& params) {
  if (!params || !params->is_object()) return kScaleReadDefault;
  const auto it = params->find("timeout_ms");
  if (it == params->end()) return kScaleReadDefault;
  std::uint64_t ms = 0;
  if (it->is_number_unsigned()) {
    ms = it->get<std::uint64_t>();
  } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    ms = static_cast<std::uint64_t>(it->get<std::int64_t>());
  } else {
    return kScaleReadDefault;
  }
  const auto min = static_cast<std::uint64_t>(kScaleReadMin.count());
  const auto max = static_cast<std::uint64_t>(kScaleReadMax.count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(ms, min, max)));
}

asio::awaitable<std::optional<config::ScaleEntry>> find_scale_entry(hub::HubState& state, std::string device_id) {
  auto config = co_await state.config.read();
  for (const auto& scale : config->scales) {
    if (scale.device_id == device_id) co_return scale;
  }
  co_return std::nullopt;
}

WsReply scale_error_reply(std::string id, const devices::ScaleEngineError& error) {
  switch (error.kind()) {
    case devices::ScaleEngineError::Kind::PortBusy:
      return error_reply(std::move(id), ErrorCode::kScaleBusy, error.display_text());
    case devices::ScaleEngineError::Kind::NoData:
      return error_reply(std::move(id), ErrorCode::kScaleTimeout, error.display_text());
    case devices::ScaleEngineError::Kind::Failed: break;
  }
  return error_reply(std::move(id), ErrorCode::kInternal, error.display_text());
}

nlohmann::json write_scale_reading(const devices::ScaleReading& reading) {
  nlohmann::json out = nlohmann::json::object();
  out["weight_g"] = std::isfinite(reading.weight_g) ? nlohmann::json(reading.weight_g) : nlohmann::json(nullptr);
  out["unit"] = reading.unit;
  out["stable"] = reading.stable;
  return out;
}

Status register_scale_actions(hub::HubState& state) {
  const ActionHandler list = scale_list_handler;
  const ActionHandler read = scale_read_handler;
  const ActionHandler start = scale_stream_start_handler;
  const ActionHandler stop = scale_stream_stop_handler;
  for (const auto& [name, handler] : {std::pair{"scale.list", &list}, std::pair{"scale.read", &read},
                                      std::pair{"scale.stream.start", &start}, std::pair{"scale.stream.stop", &stop}}) {
    if (auto registered = state.actions().register_action(name, *handler); !registered) return registered;
  }
  return ok();
}

}  // namespace corvane::ws
