#pragma once
// The sync-signal subscriber: one realtime subscription (TLS WebSocket, the backend's channel
// protocol) to inserts into `corvane_sync_signals` for the hub rows of the subscription set
// (sync_signal.hpp), kept by a loop that never ends: it idles while there is nothing to subscribe
// to, backs off after failures, and subscribes again at once when the set changes. Each signal row
// wakes the local loop its domain names, so that loop runs its next round at once, and writes a
// chain line; the flag `signals_live` of the hub state's sync-signal part is true exactly while
// the subscription is joined, and each change of it is sent as a diagnostic event.
//
// Threading: the loop and its subscription run as one task on the cloud sync runtime; heartbeats,
// set re-checks and incoming frames are served in turn inside it, so signals are handled one at a
// time in the order received. Locks: the roster and the configuration are read one after the
// other, never across a network wait. The anon key never reaches a log line or an error text.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/hub/hub_state.hpp"
#include "core/net/websocket_client.hpp"
#include "core/station/sync_signal.hpp"
#include "core/ws/ws_hooks.hpp"

namespace corvane::station {

// Every wait and limit of the subscriber, in the seconds that log lines name. `scale` multiplies
// them into real waits (1 in the program; tests shrink it).
struct SyncSignalTiming {
  double scale = 1.0;
  double idle = 10;          // between checks while there is nothing to subscribe to
  double backoff_start = 5;  // after the first failed subscription
  double backoff_max = 60;
  double connect_limit = 15;  // TCP, TLS and the WebSocket upgrade together
  double join_limit = 15;     // the join reply
  double heartbeat = 25;      // channel heartbeat while joined
  double recheck = 30;        // subscription set re-check while joined

  std::chrono::nanoseconds real(double seconds) const {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * scale * 1e9));
  }
};

// A read signal row.
struct SyncSignal {
  std::string hub_id;
  std::string domain;
  std::optional<std::string> trace_id;    // only when not blank
  std::optional<std::string> change;      // from the row's payload; "" counts
  std::optional<std::string> camera_id;   // from the row's payload; "" counts
  std::optional<std::string> session_id;  // from the row's payload; only when not blank
};

// The signal that a realtime message carries: a "postgres_changes" INSERT whose record has a text
// `hub_id` and `domain`; nothing for any other message.
std::optional<SyncSignal> parse_sync_signal(const nlohmann::json& message);

// Wakes the loop of the signal's domain, notes a requested Vision live session, and writes the
// chain line (an unknown domain wakes nothing and gets an "unknown_domain" line). `org_id` is what
// the subscription's hub map gives for the signal's hub row.
void dispatch_sync_signal(hub::HubState& hub, std::string_view org_id, const SyncSignal& signal);

// Puts the session into the live report state's signalled table unless it is there already.
void note_live_requested(hub::HubState& hub, std::string_view hub_row_id, std::string_view session_id);

// Wakes the Lumetra live manager (one stored wake-up when none waits).
void wake_live_notify(hub::HubState& hub);

// The detail of a refused join: the reply payload's `response` (else the whole payload) as compact
// JSON, or "（无 payload）"; longer than 500 characters: the first 500 and "…（已截断）".
std::string describe_join_rejection(const nlohmann::json& reply);

// The event for a change of `signals_live`; nothing when it keeps its value.
std::optional<records::DiagEvent> live_wake_transition(bool before, bool after);

// The join frame for the set, rows in its order (row ids percent-encoded in the filters).
nlohmann::json sync_signal_join_frame(const SyncSubscriptionSet& set);

struct JoinReply {
  enum class Kind { joined, refused, closed, read_error };
  Kind kind = Kind::closed;
  std::string text;  // the refusal detail, or the read error
};
// Reads frames until the join is answered or the connection ends; frames that are no reply are
// skipped. The caller bounds it with the join limit.
boost::asio::awaitable<JoinReply> await_join_reply(net::WebSocketClient& connection);

// One subscription with the set, the backend's URL and anon key. Succeeds only when the set has
// changed (subscribe again at once); otherwise ends with the failure text.
boost::asio::awaitable<Status> sync_signal_subscriber(std::shared_ptr<hub::HubState> hub, std::string url,
                                                      std::string anon_key, SyncSubscriptionSet set,
                                                      SyncSignalTiming timing = {});

// The supervising loop; never returns. `on_idle` (tests) is called at each check that finds
// nothing to subscribe to.
boost::asio::awaitable<void> run_sync_signal_loop(std::shared_ptr<hub::HubState> hub, SyncSignalTiming timing = {},
                                                  std::function<void()> on_idle = {});

}  // namespace corvane::station
