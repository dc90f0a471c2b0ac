/*
 * Finds out whether a hub already answers on the local API port and turns that into a startup
 * mode. run_startup_probe repeats probe_port_owner, which sends one request over a loopback
 * WebSocket and has classify_probe_reply judge the first text; peer_class_of then compares the
 * peer's hub id with our own. The resulting attempts, oldest first, go to make_startup_mode, which
 * takes its decision from peer_probe_verdict, and startup_mode_json serialises the mode. Nothing
 * here binds the port or acts on the decision.
 */
#include "core/ws/startup_probe.hpp"

#include <charconv>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/env/identity.hpp"
#include "core/net/websocket_client.hpp"
#include "core/ws/dispatcher.hpp"

namespace corvane::ws {

ProbePlan default_probe_settings() {
  // Three delays allow four attempts. If each one connects and then waits its full 2 s for a
  // reply, the probe takes at least 11.5 s: 8 s of waiting for replies and 3.5 s of pauses.
  return ProbePlan{{500, 1000, 2000}, std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)};
}

std::string_view probe_reason_text(ProbeReason reason) {
  switch (reason) {
    case ProbeReason::kOk: return "ok";
    case ProbeReason::kRefused: return "refused";
    case ProbeReason::kConnectTimeout: return "connect_timeout";
    case ProbeReason::kHandshakeFailed: return "handshake_failed";
    case ProbeReason::kSendFailed: return "send_failed";
    case ProbeReason::kResponseTimeout: return "response_timeout";
    case ProbeReason::kGarbled: return "garbled";
    case ProbeReason::kNotHub: return "not_hub";
  }
  // Only a value outside the enum gets here.
  return "garbled";
}

std::string_view peer_class_text(PeerClass peer_class) {
  switch (peer_class) {
    case PeerClass::kNoPeer: return "no_peer";
    case PeerClass::kFamily: return "family";
    case PeerClass::kLegacy: return "legacy";
    case PeerClass::kForeign: return "foreign";
    case PeerClass::kNotHub: return "not_hub";
    case PeerClass::kUncertain: return "uncertain";
  }
  return "uncertain";
}

namespace {

using Kind = PortProbeOutcome::Kind;

PortProbeOutcome outcome(Kind kind, ProbeReason reason) {
  PortProbeOutcome out;
  out.kind = kind;
  out.reason = reason;
  return out;
}

// The parts of a probe URL; `target` stays "/" when the URL has no path.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  std::string target = "/";
};

// "ws://host:port[/path]"; IPv4 literal hosts only, which is all the probe ever builds.
std::optional<HostPort> parse_ws_url(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  HostPort out;
  const auto slash = url.find('/');
  if (slash != std::string_view::npos) {
    out.target = std::string(url.substr(slash));
    url = url.substr(0, slash);
  }
  const auto colon = url.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  out.host = std::string(url.substr(0, colon));
  const std::string_view digits = url.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The digits must be consumed to the end, so "80x" and an empty port are refused. The range is
  // checked on the wider type: 70000 would otherwise wrap to 4464 in the cast below.
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) return std::nullopt;
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

}  // namespace

// Judges the reply from its content alone. Text that does not parse is uncertain and so worth
// another attempt, while valid JSON of the wrong shape is a definite answer that this is not a
// hub.
PortProbeOutcome classify_probe_reply(std::string_view text) {
  const auto parsed = codec::parse_json(text);
  if (!parsed) return outcome(Kind::kUncertain, ProbeReason::kGarbled);
  const nlohmann::json& reply = *parsed;
  if (!reply.is_object()) return outcome(Kind::kNotHub, ProbeReason::kNotHub);
  const auto ok = reply.find("ok");
  // The type is checked before get<bool>, which throws on another type; a reply with "ok": 1 is
  // therefore not a hub.
  if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) return outcome(Kind::kNotHub, ProbeReason::kNotHub);
  const auto data_it = reply.find("data");
  const nlohmann::json data = data_it == reply.end() ? nlohmann::json() : *data_it;
  // Returns null for an absent member and also when `data` is not an object. The pointers lead
  // into the local copy `data` and are valid only until this function returns.
  auto member = [&data](const char* name) -> const nlohmann::json* {
    if (!data.is_object()) return nullptr;
    auto it = data.find(name);
    return it == data.end() ? nullptr : &*it;
  };
  const nlohmann::json* app = member("app");
  const nlohmann::json* version = member("version");
  const nlohmann::json* platform = member("platform");
  const bool app_is_product = app && app->is_string() && app->get<std::string>() == kHubAppId;
  const bool older_hub = version && version->is_string() && platform && platform->is_string();
  // Either sign is enough: a reply without the app id still counts as a hub when version and
  // platform are both strings, but then app_is_product is false.
  if (!app_is_product && !older_hub) return outcome(Kind::kNotHub, ProbeReason::kNotHub);
  PortProbeOutcome out = outcome(Kind::kHub, ProbeReason::kOk);
  out.app_is_product = app_is_product;
  // An empty id is treated as no id, which makes peer_class_of report the peer as legacy instead
  // of comparing it.
  if (const nlohmann::json* id = member("hub_local_id"); id && id->is_string() && !id->get<std::string>().empty()) {
    out.hub_local_id = id->get<std::string>();
  }
  if (version && version->is_string()) out.version = version->get<std::string>();
  return out;
}

// Makes one attempt and reports each failure as an outcome. The parameters are taken by value
// because the coroutine outlives the call expression and a reference could dangle across an await.
boost::asio::awaitable<PortProbeOutcome> probe_port_owner(std::string url, ProbePlan plan) {
  const auto target = parse_ws_url(url);
  if (!target) co_return outcome(Kind::kNotHub, ProbeReason::kHandshakeFailed);
  auto connected = co_await net::WebSocketClient::connect(target->host, target->port, target->target,
                                                          plan.connect_timeout, kProbeReplyMaxBytes);
  using Failure = net::WebSocketClient::ConnectFailure;
  // A refused connection proves that nobody listens and a failed handshake that the listener is no
  // hub, so both are final. A timeout proves neither and stays uncertain.
  switch (connected.failure) {
    case Failure::none: break;
    case Failure::refused: co_return outcome(Kind::kNoListener, ProbeReason::kRefused);
    case Failure::timeout: co_return outcome(Kind::kUncertain, ProbeReason::kConnectTimeout);
    case Failure::other: co_return outcome(Kind::kNotHub, ProbeReason::kHandshakeFailed);
  }
  // Dropping the client at the end closes the socket without a closing handshake.
  std::unique_ptr<net::WebSocketClient> client = std::move(connected.client);
  const bool sent = (co_await client->send_text(R"({"action":"hub.info","id":"yield-probe"})")).has_value();
  if (!sent) co_return outcome(Kind::kUncertain, ProbeReason::kSendFailed);
  // Only the first message counts; a peer that sends something else before its reply is judged by
  // that.
  const net::WebSocketClient::First first = co_await client->read_first(plan.response_timeout);
  using FirstKind = net::WebSocketClient::FirstKind;
  switch (first.kind) {
    // A connection that ends without a message is reported like one that stays silent.
    case FirstKind::timeout:
    case FirstKind::ended: co_return outcome(Kind::kUncertain, ProbeReason::kResponseTimeout);
    case FirstKind::not_text:
    case FirstKind::error: co_return outcome(Kind::kUncertain, ProbeReason::kGarbled);
    case FirstKind::text: break;
  }
  co_return classify_probe_reply(first.text);
}

// Reduces an outcome to the peer's relation to this hub. Only a hub with an id can be family (the
// same id as ours) or foreign (another id).
PeerClass peer_class_of(const PortProbeOutcome& outcome, std::string_view own_hub_id) {
  switch (outcome.kind) {
    case Kind::kNoListener: return PeerClass::kNoPeer;
    case Kind::kNotHub: return PeerClass::kNotHub;
    case Kind::kUncertain: return PeerClass::kUncertain;
    case Kind::kHub:
      if (!outcome.hub_local_id) return PeerClass::kLegacy;
      return *outcome.hub_local_id == own_hub_id ? PeerClass::kFamily : PeerClass::kForeign;
  }
  return PeerClass::kUncertain;
}

boost::asio::awaitable<std::vector<ProbeAttempt>> run_startup_probe(std::string own_hub_id, ProbePlan plan) {
  const std::string url = fmt::format("ws://127.0.0.1:{}", env::ws_port());
  std::vector<ProbeAttempt> attempts;
  auto executor = co_await boost::asio::this_coro::executor;
  // One attempt more than there are delays, so an empty delay list still probes once.
  for (std::size_t i = 0; i <= plan.retry_delays_ms.size(); ++i) {
    // Covers connecting, sending and reading, but not the pause before the next attempt.
    const auto start = std::chrono::steady_clock::now();
    const PortProbeOutcome result = co_await probe_port_owner(url, plan);
    ProbeAttempt attempt;
    attempt.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    attempt.peer_class = peer_class_of(result, own_hub_id);
    attempt.reason = result.reason;
    if (result.kind == Kind::kHub) attempt.peer_version = result.version;
    attempts.push_back(attempt);
    // Only an uncertain result is tried again, so in the returned list every entry but the last is
    // uncertain. The index check must stay ahead of the timer, since retry_delays_ms has no
    // element for the last attempt.
    if (attempt.peer_class != PeerClass::kUncertain || i == plan.retry_delays_ms.size()) break;
    boost::asio::steady_timer timer(executor, std::chrono::milliseconds(plan.retry_delays_ms[i]));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return attempts;
}

// Decides from the last attempt, the best-informed one. A hub of any class means yielding; no
// peer, no hub or an empty list gives the default verdict.
StartupVerdict peer_probe_verdict(std::span<const ProbeAttempt> attempts) {
  if (attempts.empty()) return {};
  switch (const PeerClass last = attempts.back().peer_class) {
    case PeerClass::kNoPeer:
    case PeerClass::kNotHub: return {};
    case PeerClass::kFamily:
    case PeerClass::kLegacy:
    case PeerClass::kForeign: return {StartupVerdict::Kind::kYield, last};
    case PeerClass::kUncertain:
      // A takeover needs every attempt to be uncertain: something held the port each time but
      // never gave a usable answer. One clear result anywhere in the list rules it out.
      for (const ProbeAttempt& attempt : attempts) {
        if (attempt.peer_class != PeerClass::kUncertain) return {};
      }
      return {StartupVerdict::Kind::kTakeover, PeerClass::kNoPeer};
  }
  return {};
}

std::vector<std::string> summarize_probe_attempts(std::span<const ProbeAttempt> attempts) {
  std::vector<std::string> out;
  out.reserve(attempts.size());
  for (const ProbeAttempt& attempt : attempts) {
    // One item reads like "uncertain/response_timeout/2004ms".
    out.push_back(fmt::format("{}/{}/{}ms", peer_class_text(attempt.peer_class), probe_reason_text(attempt.reason),
                              attempt.elapsed_ms));
  }
  return out;
}

// Class and version come from the last attempt, the count and summary from all of them. An
// uncertain attempt followed by a family hub gives mode "yielded", probe_attempts 2 and a summary
// such as "uncertain/connect_timeout/2001ms, family/ok/12ms".
StartupMode make_startup_mode(std::span<const ProbeAttempt> attempts) {
  const StartupVerdict verdict = peer_probe_verdict(attempts);
  StartupMode mode;
  mode.mode = verdict.kind == StartupVerdict::Kind::kYield ? "yielded" : "normal";
  if (!attempts.empty()) {
    mode.peer_class = std::string(peer_class_text(attempts.back().peer_class));
    mode.peer_version = attempts.back().peer_version;
  }
  mode.probe_attempts = static_cast<std::uint32_t>(attempts.size());
  const std::vector<std::string> items = summarize_probe_attempts(attempts);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) mode.probe_summary += ", ";
    mode.probe_summary += items[i];
  }
  // A takeover keeps the mode "normal", so this flag is what tells it apart from an ordinary
  // start.
  mode.port_takeover = verdict.kind == StartupVerdict::Kind::kTakeover;
  return mode;
}

Result<std::string> startup_mode_json(const StartupMode& mode) {
  nlohmann::ordered_json out;
  out["mode"] = mode.mode;
  out["class"] = mode.peer_class;
  out["peer_version"] = mode.peer_version ? nlohmann::ordered_json(*mode.peer_version) : nullptr;
  out["probe_attempts"] = mode.probe_attempts;
  out["probe_summary"] = mode.probe_summary;
  out["port_takeover"] = mode.port_takeover;
  out["import_failed"] = mode.import_failed;
  out["imported"] = mode.imported;
  try {
    // dump throws when a string is not valid UTF-8; the catch turns that into a failed Result, so
    // the caller needs no handler for JSON exceptions.
    return out.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace corvane::ws
