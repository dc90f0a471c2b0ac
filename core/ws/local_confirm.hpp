#pragma once
// Browser grants confirmed by the operator in the hub window. One grant may wait hub-wide at a
// time; the requesting page waits up to 60 s (on the hub state's clock) for the answer, which the
// window sends by origin through `grant_responders`. Per origin, accepted requests are spaced 30 s
// apart and at most 5 fall in any 600 s.
//
// The window's commands use pending_browser_grant (what to show) and resolve_browser_grant (the
// operator's answer); the grant action uses the rest.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/hub/hub_state.hpp"
#include "core/ws/pairing_state.hpp"

namespace corvane::ws {

inline constexpr std::chrono::seconds kGrantConfirmWindow{60};
inline constexpr std::chrono::seconds kGrantRequestWindow{600};
inline constexpr std::size_t kGrantRequestsPerWindow = 5;
// Origins whose requests are remembered: any text a local program names, so a new one first clears
// those whose requests no longer count, then, at this many, the one that asked longest ago.
inline constexpr std::size_t kGrantOriginsRemembered = 256;

enum class LocalConfirmVerdict : std::uint8_t {
  kAccepted,     // the grant is now pending
  kBusy,         // another grant is pending
  kWait,         // the origin asked less than the cooldown ago
  kTooFrequent,  // 5 accepted requests of the origin within 600 s
};

struct LocalConfirmStart {
  LocalConfirmVerdict verdict = LocalConfirmVerdict::kAccepted;
  std::int64_t wait_seconds = 0;  // kWait: whole seconds left of the cooldown, at least 1
  MonoTime requested_at{};        // kAccepted: when the grant became pending

  bool operator==(const LocalConfirmStart&) const = default;
};

// Makes the grant pending unless refused; a refusal changes nothing but dropping a pending grant
// that is 60 s old. The caller holds the `local_confirm` mutex (or owns the record).
LocalConfirmStart begin_local_confirm(LocalConfirmState& confirm, std::string_view origin, std::string_view org_id,
                                      std::string_view org_name, MonoTime now);
LocalConfirmStart begin_local_confirm(hub::HubState& state, std::string_view origin, std::string_view org_id,
                                      std::string_view org_name);

// Drops the pending grant when it belongs to the origin.
void clear_pending_grant(LocalConfirmState& confirm, std::string_view origin);
void clear_pending_grant(hub::HubState& state, std::string_view origin);

// What the hub window shows of the waiting grant.
struct PendingGrantView {
  std::string origin;
  std::string org_id;
  std::string org_name;
  std::int64_t expires_in_secs = 0;  // whole seconds left of the 60 s, at least 1

  bool operator==(const PendingGrantView&) const = default;
};

// The pending grant while it is younger than 60 s; nothing is removed.
std::optional<PendingGrantView> pending_browser_grant(const LocalConfirmState& confirm, MonoTime now);
std::optional<PendingGrantView> pending_browser_grant(hub::HubState& state);

inline constexpr std::string_view kNoGrantWaitingMessage = "没有待确认的请求（可能已超时或已处理）";

// Hands the operator's answer to the request of that origin that waits for it (exact text) and
// logs the decision. Fails with kNoGrantWaitingMessage when none waits.
Status resolve_browser_grant(hub::HubState& state, std::string_view origin, bool allow);

enum class GrantAnswer : std::uint8_t { kAllow, kDeny, kClosed, kTimeout };

// After an accepted begin_local_confirm: registers the origin's answer channel (an earlier one of
// the origin ends closed), waits holding no lock for the answer or until the grant is 60 s old on
// the state's clock, then removes its channel and its pending grant (only its own, should a later
// request have replaced them). Also cleans up when the waiting task is destroyed.
boost::asio::awaitable<GrantAnswer> await_local_confirm_answer(std::shared_ptr<hub::HubState> state, std::string origin,
                                                               MonoTime requested_at);

}  // namespace corvane::ws
