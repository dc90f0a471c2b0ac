#pragma once
// The scale actions of the local API: `scale.list`, `scale.read`, `scale.stream.start` and
// `scale.stream.stop`. A streamed scale has one entry in the hub's stream table (one engine
// subscription, counted registrations) and one task turning its reader's events into
// "scale.weight" and "device.status_changed" for the connections that hold the stream.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"
#include "core/config/printer_scale_entries.hpp"
#include "core/devices/scale/scale_engine.hpp"
#include "core/hub/hub_state.hpp"
#include "core/ws/frames.hpp"

namespace corvane::ws {

inline constexpr std::string_view kScaleNotFoundReply = "找不到这台电子秤，请先在 Corvane 里添加这台秤";
inline constexpr std::chrono::milliseconds kScaleReadDefault{5000};
inline constexpr std::chrono::milliseconds kScaleReadMin{500};
inline constexpr std::chrono::milliseconds kScaleReadMax{30000};

// One configured scale as `scale.list` lists it; `state` is "ready" while the engine runs a reader
// for the device id, else "unknown".
struct ScaleListItem {
  std::string device_id;
  std::string name;
  std::string family;
  std::string protocol;
  std::string port;
  bool is_default = false;
  std::string state;

  bool operator==(const ScaleListItem&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<ScaleListItem>);

// The `scales` array of the `scale.list` reply from a copy of the configured scales, in their order.
nlohmann::json scale_list_array(std::span<const config::ScaleEntry> scales, const devices::ScaleRegistry& readers);

// `params.device_id` as text; empty when absent or not text.
std::string read_device_id_param(const std::optional<nlohmann::json>& params);
// `params.timeout_ms` when it is a non-negative whole number, clamped to 500..30000 ms; else 5000 ms.
std::chrono::milliseconds scale_read_timeout(const std::optional<nlohmann::json>& params);
// A copy of the configured entry with exactly this id (configuration read lock held for the walk).
boost::asio::awaitable<std::optional<config::ScaleEntry>> find_scale_entry(hub::HubState& state, std::string device_id);
// Failed: INTERNAL; PortBusy: SCALE_BUSY; NoData: SCALE_TIMEOUT with the no-response text.
WsReply scale_error_reply(std::string id, const devices::ScaleEngineError& error);
// {weight_g (null when not finite), unit, stable}.
nlohmann::json write_scale_reading(const devices::ScaleReading& reading);

Status register_scale_actions(hub::HubState& state);

}  // namespace corvane::ws
