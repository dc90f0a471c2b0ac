#pragma once
// The texts that go into media server path configurations: local RTSP addresses of session and
// camera paths, the runOnReady push command (split into words by the media server, never a
// shell) and the bodies of paths that pull their source. Session ids and tokens are
// percent-encoded wherever they enter an address or the command, so no value adds a word or an
// address part; UUIDs come out unchanged.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/live/live_gateway.hpp"

namespace corvane::live {

// "rtsp://<read user>@127.0.0.1:<rtsp port>/live/<encoded session id>": for reading the path (the
// user part only while the gateway knows the server's users).
std::string live_path_rtsp_url(const LiveGateway& gateway, std::string_view session_id);
// The same address with the publish user, for the hub's own publisher of the path.
std::string live_path_publish_url(const LiveGateway& gateway, std::string_view session_id);

// "cam/<camera id>", and "live/<session id>" (the name the server gives the path added for it).
std::string camera_path_name(std::string_view camera_id);
std::string session_path_name(std::string_view session_id);

// The relay base with `"`, white space and control characters percent-encoded (a whole URL
// otherwise kept as it is).
std::string encode_relay_base(std::string_view base);

// <program> -loglevel warning -rtsp_transport tcp -i <session's RTSP address> -c copy -f whip
// "<base>/live/<session>/whip?token=<token>", trailing "/" of the base removed.
std::string run_on_ready_command(const LiveGateway& gateway, std::string_view session_id, std::string_view relay_base,
                                 std::string_view token);

// {"source", "sourceProtocol": "tcp", "runOnReady", "runOnReadyRestart": true}.
nlohmann::json pull_path_body(const LiveGateway& gateway, std::string_view session_id, std::string_view source_url,
                              std::string_view relay_base, std::string_view token);

// pull_path_body with the driving session's local RTSP address as the source.
nlohmann::json fan_out_path_body(const LiveGateway& gateway, std::string_view session_id,
                                 std::string_view driving_session_id, std::string_view relay_base,
                                 std::string_view token);

// The first text trimmed (Unicode white space) when that is non-empty, else the second trimmed.
std::string first_non_empty_trimmed(std::string_view first, std::string_view second);

}  // namespace corvane::live
