#include "core/lumetra/sessions/relay_client.hpp"

#include <utility>

#include <fmt/core.h>

#include "core/net/url.hpp"
#include "core/runtime/timers.hpp"
#include "core/ws/dispatcher.hpp"

namespace corvane::lumetra {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTokenKey = "/relay?token=";

// A # would cut the token off as a fragment and an & would begin another parameter. The cast
// matters where char is signed: bytes from 0x80 up would otherwise look smaller than 0x20.
bool usable_token(std::string_view token) {
  if (token.empty()) return false;
  for (const char c : token) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || c == ' ' || c == '#' || c == '&') return false;
  }
  return true;
}

}  // namespace

Result<net::WebSocketClient::Target> relay_target(std::string_view url) {
  const std::size_t at = url.rfind(kTokenKey);
  if (at == std::string_view::npos || !usable_token(url.substr(at + kTokenKey.size()))) {
    return fail("relay token unusable");
  }
  net::UrlParseOptions options;
  options.any_scheme = true;
  auto parsed = net::parse_url(url, options);
  if (!parsed) return fail(net::redact_relay_token("relay URL unreadable: " + parsed.error().text));
  if (parsed->has_userinfo()) return fail("relay URL refused: user information in the URL");
  if (!parsed->host || parsed->host->empty()) return fail("relay URL refused: no host");
  std::string host = *parsed->host;
  // An IPv6 host loses its brackets, "[::1]" becoming "::1", before the loopback test and the
  // connection use it.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  net::WebSocketClient::Target target;
  if (parsed->scheme == "wss") {
    target.tls = true;
    target.port = 443;
  } else if (parsed->scheme == "ws") {
    // The token rides in the request line: in clear only to this computer.
    if (host != "localhost" && !ws::is_loopback_peer(host)) {
      return fail("relay URL refused: ws:// is only for this computer, use wss://");
    }
    target.tls = false;
    target.port = 80;
  } else {
    return fail(net::redact_relay_token("relay URL refused: scheme " + parsed->scheme));
  }
  if (parsed->port) {
    unsigned value = 0;
    for (const char c : *parsed->port) {
      // Testing value before it grows keeps it from overflowing: "700000" stops at its sixth
      // digit, while "70000" gets through the loop and fails the check below, as does an empty
      // port.
      if (c < '0' || c > '9' || value > 65535) return fail("relay URL refused: bad port");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return fail("relay URL refused: bad port");
    target.port = static_cast<std::uint16_t>(value);
  }
  target.host = std::move(host);
  target.target = parsed->path;
  if (parsed->query) target.target += "?" + *parsed->query;
  target.max_message_bytes = kRelayMessageCap;
  return target;
}

// Pauses come between tries, not before the first: 3 attempts make 2 pauses. Only the last error
// is reported.
asio::awaitable<Result<std::unique_ptr<net::WebSocketClient>>> connect_relay(std::string url, RelayConnectTiming timing,
                                                                             bool control_frames) {
  std::string last_error;
  for (int attempt = 0; attempt < timing.attempts; ++attempt) {
    if (attempt > 0) co_await runtime::pause_for(timing.retry_pause);
    // Built anew for each try, because connecting moves the target away.
    auto target = relay_target(url);
    if (!target) {
      last_error = target.error().text;
      continue;
    }
    target->control_frames = control_frames;
    auto connected = co_await net::WebSocketClient::connect_to(std::move(*target), timing.attempt_limit);
    if (connected.client) co_return std::move(connected.client);
    last_error = net::redact_relay_token(connected.error);
  }
  co_return fail("连接远程中转失败：" + last_error);
}

}  // namespace corvane::lumetra
