#pragma once
// The frame around every local API request: parse the text, log the action, check the caller's
// token against the salted digests of its origin, route to the action's handler, reply. Handlers
// of the action families register at start-up in the hub state's ActionRegistry; `hub.info` is
// registered from the start.
//
// Who gets in (authenticate_request):
//   no Origin header            only the configuration's legacy token
//   Origin with binding entries only a binding or browser slot token of an "active" entry of that
//                               origin ("pending" too for `hub.binding_activate`)
//   Origin without entries      the legacy slot's token while unclaimed or claimed by this origin,
//                               else the configuration's legacy token unless the slot holds it too
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/hub/hub_state.hpp"
#include "core/ws/bindings.hpp"
#include "core/ws/event_bus.hpp"
#include "core/ws/frames.hpp"
#include "core/ws/pairing_state.hpp"

namespace corvane::ws {

// ---- The action table ----

struct ActionSpec {
  std::string_view name;
  bool needs_token = true;
  bool pending_ok = false;     // a "pending" binding's token is accepted
  bool loopback_only = false;  // pairing and secret-carrying: refused from peers off this machine
};

// The 39 actions of the local API.
std::span<const ActionSpec> action_table_for_tests();
// Whole-text, byte-exact lookup; null for any other text.
const ActionSpec* find_action(std::string_view name);
// False only for `hub.info`, `hub.pair`, `hub.pair_begin` and `hub.pair_complete`.
bool action_needs_token(std::string_view action);

// 127.0.0.0/8, ::1 and IPv4-mapped 127.x addresses, as numeric text; anything else (unparsable and
// empty included) is not loopback.
bool is_loopback_peer(std::string_view address);

// ---- Per connection ----

struct OutgoingMessage {
  std::string payload;
  bool binary = false;
};

// The connection's bounded outgoing queue (the connection implements it). Waits while the queue is
// full; false once the connection is gone.
class ConnectionOutbox {
 public:
  virtual ~ConnectionOutbox() = default;
  virtual boost::asio::awaitable<bool> push(OutgoingMessage message) = 0;
};

// What a connection hands the dispatcher with each request; it lives as long as the connection and
// is used by one request at a time.
struct ConnectionContext {
  ConnectionId id = 0;
  std::string peer_address;           // numeric address of the remote end
  std::optional<std::string> origin;  // the handshake's Origin header, as received
  std::shared_ptr<ConnectionOutbox> outgoing;
  std::vector<std::string> scale_stream_ids;     // scales this connection started streaming
  std::optional<std::string> play_session_slot;  // local playback session it started
  // Set by the dispatcher once a request of this connection has passed the token check; from then
  // on the connection receives hub events.
  bool authenticated = false;
};

// ---- Authentication ----

enum class AccessVia : std::uint8_t { kViaBinding, kViaLegacySlot, kViaHubToken, kRejected };

// What the token check found out about one request.
struct AccessFacts {
  std::optional<std::string_view> origin;          // the Origin header
  bool matched = false;                            // a binding or browser slot token of the origin
  std::size_t n = 0;                               // entries of the origin, whatever their state
  bool legacy_ok = false;                          // the legacy slot's token
  std::optional<std::string_view> claimed_origin;  // the legacy slot's
  bool legacy_is_hub = false;                      // the slot holds the configuration's digest
  bool hub_ok = false;                             // the configuration's legacy token
};
AccessVia decide_access(const AccessFacts& facts);

struct AccessResult {
  AccessVia via = AccessVia::kRejected;
  std::optional<SlotKey> slot;  // the browser slot that matched
};

// Checks the token for the action. A match through a browser slot is stamped in `slot_last_used`;
// nothing is written to disk.
boost::asio::awaitable<AccessResult> authenticate_request(hub::HubState& state, std::string_view action,
                                                          const std::optional<std::string>& token,
                                                          const std::optional<std::string>& origin);

// After an accepted request with an Origin header: a legacy slot entrance claims the slot for the
// origin, a binding entrance gives the origin's "legacy"-branded entries their brand. Failures
// are only logged.
boost::asio::awaitable<void> run_access_follow_up(hub::HubState& state, AccessVia via, const std::string& origin);

// ---- Handlers ----

struct ActionCall {
  std::shared_ptr<hub::HubState> state;
  const WsRequest& request;
  ConnectionContext& connection;
  std::optional<AccessVia> access;  // none for the token-free actions
};

// Builds the complete reply (its `id` is the request's). Named handlers (no temporaries) only:
// the registry keeps the callable alive while the call runs.
using ActionHandler = std::function<boost::asio::awaitable<WsReply>(ActionCall& call)>;

// Threading: handlers are registered at start-up and looked up by every connection task; the mutex
// guards the map only, and a found handler stays alive (shared) while its call runs.
class ActionRegistry {
 public:
  ActionRegistry();  // with `hub.info`
  ActionRegistry(const ActionRegistry&) = delete;
  ActionRegistry& operator=(const ActionRegistry&) = delete;

  // Fails for a name outside the action table and for a name that has a handler already.
  Status register_action(std::string_view name, ActionHandler handler);
  std::shared_ptr<const ActionHandler> find(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const ActionHandler>, std::less<>> handlers_;
};

// One received text message to exactly one reply.
boost::asio::awaitable<WsReply> dispatch_ws_action(std::shared_ptr<hub::HubState> state, ConnectionContext& connection,
                                                   std::string text);

// ---- hub.info ----

inline constexpr std::string_view kHubAppId = "quillory-corvane";

// The cloud hub row this hub answers as, for the origin (or none).
std::optional<std::string> resolve_cloud_hub_id(const std::optional<std::string>& origin,
                                                const std::optional<std::string>& configured_row_id,
                                                std::string_view configured_org_id,
                                                std::span<const BindingEntry> entries,
                                                const std::optional<std::string>& last_paired_org_id);

// The `data` of `hub.info` for a connection with this Origin.
// `paired`: the caller showed a token. Without one the host name reads "unknown" and the cloud row
// id is only one the caller's own Origin is bound to (else null); every key is kept.
boost::asio::awaitable<nlohmann::json> hub_info_data(hub::HubState& state, const std::optional<std::string>& origin,
                                                     bool paired);

// ---- Small shared functions ----

struct StrAndIntParams {
  std::optional<std::string> text;
  std::optional<std::int64_t> integer;
};
// A string member and a whole-number member (signed 64-bit range) of `params`, each independently.
StrAndIntParams read_str_and_uint_params(const nlohmann::json& params, std::string_view text_name,
                                         std::string_view integer_name);

// "edge" for "edge" in any ASCII case with blanks around it; "local" for anything else.
std::string_view normalize_inference_mode(std::string_view mode);

// Creates the folder and writes and deletes ".hub-selfcheck-probe" in it; whether the write worked.
// Blocking.
bool write_self_check_probe(std::filesystem::path folder);

}  // namespace corvane::ws
