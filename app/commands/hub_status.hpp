#pragma once
// Setup, start-up and status commands of the window, and the hub information summary with the
// settled cloud state of the bindings.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/command_router.hpp"
#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/config/hub_config.hpp"
#include "core/hub/hub_state.hpp"
#include "core/ws/binding_settle.hpp"
#include "core/ws/bindings.hpp"

namespace corvane::app {

inline constexpr std::string_view kNoSiteAddress = "这个绑定没有网站地址，打不开";
inline constexpr std::string_view kBadSiteAddress = "网站地址不对，打不开";
inline constexpr std::string_view kCameraPrivacyRemedy =
    "本机没有摄像头隐私设置页；请确认当前用户有权访问摄像头设备（例如属于 video 组）";

// Blocking takes of the configuration lock: only on the command thread.
bool cmd_get_setup_done(hub::HubState& hub);
// Sets the flag and saves; the save's text on failure (the flag stays set in memory).
Status cmd_complete_setup(hub::HubState& hub);

// {state, port_owner, port_takeover}.
Json cmd_get_ws_status(const hub::HubState& hub);

// The current log file as text (bytes that are not UTF-8 replaced).
std::string cmd_get_log_path();

// Hands the trimmed http(s) address to xdg-open as one argument, without waiting.
Status cmd_open_binding_site(std::string_view url);
// There is no camera privacy page on Linux: always the failure text with the Linux remedy.
Status cmd_open_camera_privacy_settings();

// The settled state of the bindings: nullopt is "unbound".
using SettleState = std::optional<ws::BindingSettleState>;
std::string_view settle_text(SettleState state);
// Lower wins: active 0, stale 1, suspended 2, diverged 3, activating 4, revoking 5, unbound 6.
int settle_rank(SettleState state);

// The `settle` record {state, orgName, lastConfirmedMs} for these entries (file order) at `now`.
Json settle_json(std::span<const ws::BindingEntry> entries, const config::HubConfig& config, WallTime now);

// The whole hub information record from copies of the configuration and the roster.
Json hub_info_json(const config::HubConfig& config, std::span<const ws::BindingEntry> entries, WallTime now,
                   const hub::HubState& hub);

// Copies the configuration, then the roster (one lock after the other), and builds the record.
boost::asio::awaitable<Json> cmd_get_hub_info(std::shared_ptr<hub::HubState> hub);

}  // namespace corvane::app
