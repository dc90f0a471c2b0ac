#pragma once
// RTSP credentials of network video recorders, one pair per recorder host: the local API's
// `vision.set_nvr_rtsp_secret` and `vision.clear_nvr_rtsp_secret`, and the list helpers the cloud
// recorder discovery uses too. User names and passwords go only to the configuration (which seals
// passwords at rest); logs and replies name the host key alone.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/config/hub_config.hpp"
#include "core/ws/dispatcher.hpp"

namespace corvane::ws {

// The host key (config::normalize_nvr_host).
using config::normalize_nvr_host;

// `params.nvr_host` trimmed; none when absent, not text, or empty after trimming.
std::optional<std::string> read_nvr_host_param(const nlohmann::json& params);

// Replaces the first entry with the host key (key, user name, password), or appends one.
void set_nvr_rtsp_secret(config::HubConfig& config, std::string_view host, std::string username, std::string password);
// Removes every entry with the host key; whether any was removed.
bool clear_nvr_rtsp_secret(config::HubConfig& config, std::string_view host);

boost::asio::awaitable<WsReply> handle_set_nvr_rtsp_secret(ActionCall& call);
boost::asio::awaitable<WsReply> handle_clear_nvr_rtsp_secret(ActionCall& call);

}  // namespace corvane::ws
