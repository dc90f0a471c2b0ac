#pragma once
// Small routines of the live claim pass: the hub row id and device proof it talks to the hub API
// with, the throttle and sending of its "vision_live" warnings, the idle flag, and the start of
// the claimed rows grouped by camera (cameras in parallel, the rows of one camera in order).
//
// Threading: any thread for the plain functions; the starts are coroutines on the claim pass's
// runtime, each group on a strand of its own, all joined by the caller.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/live/live_gateway.hpp"
#include "core/live/live_session_start.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"

namespace corvane::live {

inline constexpr std::chrono::seconds kLiveDiagWindow{1800};

// The resolved id when present and not empty, else the configured one likewise, else none.
std::optional<std::string> pick_live_hub_row_id(const std::optional<std::string>& configured,
                                                const std::optional<std::string>& resolved);

// The preferred proof when it is not blank; else the configured proof (when not blank) if the
// configured hub row id, trimmed, equals `hub_row_id`; else none. Proofs come back unchanged.
std::optional<std::string> pick_live_device_proof(const std::optional<std::string>& preferred,
                                                  const std::optional<std::string>& configured_hub_row_id,
                                                  std::string_view hub_row_id,
                                                  const std::optional<std::string>& configured_proof);

// The target with its device proof replaced: the proof when not blank, else none.
lumetra::HubApiTarget with_device_proof(lumetra::HubApiTarget target, const std::optional<std::string>& proof);

// True, and the key stamped, when the key was not let through in the last 1800 s.
bool live_diag_due(LiveGateway& gateway, std::string_view key);

// The event through the gateway's submit (left out when it has none); a failing submit is logged.
boost::asio::awaitable<void> submit_live_event(const LiveGateway& gateway, records::DiagEvent event);

// A warning event of component "vision_live" with the code and message, through the gateway's
// submit (left out when it has none), when live_diag_due lets the key through; whether it did.
boost::asio::awaitable<bool> emit_vision_live_warning(LiveGateway& gateway, std::string message, std::string dedupe_key,
                                                      std::string code);

// The gateway's idle flag, cleared by the reading (each raise is seen once).
bool live_state_take_idle_flag(LiveGateway& gateway);

// Indexes of the claimed rows by "camera_id" (a text, else the empty key), groups in order of
// first appearance, indexes ascending.
using CameraGroups = std::vector<std::vector<std::size_t>>;
CameraGroups group_claimed_rows_by_camera(const std::vector<nlohmann::json>& rows);

// What the claim pass gives every start besides its row.
struct LiveStartArgs {
  LiveClaimContext context;
  std::string hub_row_id;
  std::string relay_fallback;
  std::uint8_t live_enabled = 0;
};

// The group's rows, one start after the other in the group's order.
boost::asio::awaitable<void> start_camera_group_sessions(std::vector<std::size_t> group,
                                                         const std::vector<nlohmann::json>& rows,
                                                         const LiveStartArgs& args);

// Every group at once, each on a strand of its own; ends when all groups have ended.
boost::asio::awaitable<void> start_claimed_sessions(const std::vector<nlohmann::json>& rows, const LiveStartArgs& args);

}  // namespace corvane::live
