#pragma once
// The dimensioning station's methods: nine fixed names, each with one handler that takes the hub
// state and a local API request and answers with one reply. The table is the hub state's
// dimensioning part (hub::HubState::dimensioning_methods), filled at start-up by the program's
// wiring; a name without a registered handler counts as not in the table. Every failure reply of a
// method carries "BAD_REQUEST".
//
// The station window reaches the methods through handle_dimensioning_method, which marks the
// parameters as coming from the station and turns the reply into a value or an error text.
//
// Threading: handlers are registered at start-up and looked up from any thread; the mutex guards
// the map only, and a found handler stays alive (shared) while its call runs. The entry takes no
// other lock and does not serialise methods.
#include <array>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/ws/frames.hpp"

namespace corvane::hub {
class HubState;
}

namespace corvane::dimensioning {

// The method names, compared byte for byte.
inline constexpr std::array<std::string_view, 9> kMethodNames = {
    "dimensioning.measure",       "dimensioning.measure_live",       "dimensioning.measure_dual",
    "dimensioning.calibrate",     "dimensioning.calibrate_live",     "dimensioning.calibrate_dual",
    "dimensioning.pad_calibrate", "dimensioning.pad_calibrate_live", "dimensioning.flush_queue",
};

bool is_method_name(std::string_view name);

// Request in, reply out; the reply carries the request's `id`.
using MethodHandler =
    std::function<boost::asio::awaitable<ws::WsReply>(std::shared_ptr<hub::HubState> state, ws::WsRequest request)>;

class MethodTable {
 public:
  MethodTable() = default;
  MethodTable(const MethodTable&) = delete;
  MethodTable& operator=(const MethodTable&) = delete;

  // Fails for a name that is not one of kMethodNames and for a name that has a handler already.
  Status register_method(std::string_view name, MethodHandler handler);
  // Exact byte comparison; null when the name has no handler.
  std::shared_ptr<const MethodHandler> find(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const MethodHandler>, std::less<>> handlers_;
};

// What a window command gets back: the reply's `data` (null when absent), or the error text.
using StationResult = std::expected<nlohmann::json, std::string>;

// The station window's entry. An object `params` gets `_station_ui` set to true; any other value
// passes unchanged (null stays absent). A name that has no handler in the hub state's table gives
// "未知 Station 量方动作: <name>" and runs nothing. A failure reply gives its message, or
// "量方动作失败" when it has no error.
boost::asio::awaitable<StationResult> handle_dimensioning_method(std::shared_ptr<hub::HubState> state,
                                                                 std::string method, nlohmann::json params);

// handle_dimensioning_method with "dimensioning.flush_queue"; callers pass an empty object.
boost::asio::awaitable<StationResult> flush_dimensioning_queue(std::shared_ptr<hub::HubState> state,
                                                               nlohmann::json params);

// The upload before a live measurement, started detached by the live-measure window command: a
// flush with an empty object; an error text is logged as a warning and nothing else happens (the
// flush itself reports failed uploads inside its success, which are not logged here).
boost::asio::awaitable<void> dispatch_dimensioning_method(std::shared_ptr<hub::HubState> state);

}  // namespace corvane::dimensioning
