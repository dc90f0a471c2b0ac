#pragma once
// The hub's connection to the cloud relay of a download: a WebSocket client connection to
// "{relay url}/relay?token={hub token}", tried up to three times. The address carries the session's
// relay credential: it is sent only over TLS (plain ws only to this computer), and every text that
// may hold it passes through net::redact_relay_token before it is logged or reported.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/result.hpp"
#include "core/net/websocket_client.hpp"

namespace corvane::lumetra {

inline constexpr std::size_t kRelayMessageCap = 1024 * 1024;

struct RelayConnectTiming {
  int attempts = 3;
  std::chrono::steady_clock::duration retry_pause = std::chrono::seconds(5);     // before each retry
  std::chrono::steady_clock::duration attempt_limit = std::chrono::seconds(30);  // resolve to upgrade
};

// Where one attempt connects, or why the address may not be used (no connection is made then): a
// ws or wss URL without user information, ws only for a loopback host (127.0.0.0/8, ::1,
// "localhost"), and a token after "/relay?token=" that is not blank and holds no control byte,
// white space, "#" or "&". Error texts are redacted.
Result<net::WebSocketClient::Target> relay_target(std::string_view url);

// The connected relay, or "连接远程中转失败：" followed by the last attempt's error (redacted).
// With `control_frames`, received pings and pongs reach the reader too.
boost::asio::awaitable<Result<std::unique_ptr<net::WebSocketClient>>> connect_relay(std::string url,
                                                                                    RelayConnectTiming timing = {},
                                                                                    bool control_frames = false);

}  // namespace corvane::lumetra
