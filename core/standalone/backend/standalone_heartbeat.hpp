#pragma once
// The standalone heartbeat: the throttle the backend sets in `pack_config`, the row write of
// `last_heartbeat_at` (with the environment summary when it changed) into the hub's active
// `corvanes` row, and the "hub.heartbeat" event for the inbox, one per throttle bucket.
//
// The steps keep no state: the supervisor holds the fetched throttle and the time of the last
// successful row write and hands them in. They run in the supervisor's task; the configuration's
// lock is taken only briefly and never across a request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/env/env_snapshot.hpp"
#include "core/hub/hub_state.hpp"
#include "core/standalone/backend/standalone_rest.hpp"
#include "core/standalone/files/standalone_outbox.hpp"

namespace corvane::standalone {

inline constexpr std::int64_t kDefaultHeartbeatThrottleMinutes = 5;
// Due tests and buckets use at most one year; the configuration keeps the value as fetched.
inline constexpr std::int64_t kMaxHeartbeatThrottleMinutes = 525'600;

// The fetched throttle when one was ever fetched; else the configured one when above 0; else 5.
// Capped at one year.
std::int64_t effective_heartbeat_throttle(std::optional<std::int64_t> fetched, std::optional<std::int64_t> configured);

// True without a last heartbeat, or when (the throttle, at least 1, at most one year) minutes
// have passed since it.
bool heartbeat_due(std::optional<WallTime> last_heartbeat_at, WallTime now, std::int64_t throttle_minutes);

// The throttle step of a cloud cycle: reads the backend's throttle; a value that differs from
// `fetched` replaces it and, when the configuration holds another value, is written into the
// configuration and saved under the write lock (a failed save is dropped, the value stays in
// memory). None from the backend changes nothing.
boost::asio::awaitable<void> refresh_heartbeat_throttle(const StandaloneRestContext& context,
                                                        std::optional<std::string> organization_id,
                                                        std::optional<std::int64_t>& fetched, hub::HubState& state);

// "{hub id}:heartbeat:{bucket}", the bucket being Unix seconds / (throttle × 60), a throttle
// below 2 counting as 1.
std::string heartbeat_event_key(std::string_view hub_id, WallTime now, std::int64_t throttle_minutes);

// Writes `last_heartbeat_at` (now, "+00:00") into the active row `hub_row_id`, with the members of
// the environment summary when `env_cache` has one not yet delivered for that row. Any 2xx reply
// (also [] for an inactive row) marks the summary delivered and sets `last_heartbeat_at` to the
// time after the reply; an error is dropped and leaves both as they were.
boost::asio::awaitable<void> send_standalone_heartbeat(const StandaloneRestContext& context, std::string hub_row_id,
                                                       hub::HubState& state, env::EnvSnapshotCache& env_cache,
                                                       std::optional<WallTime>& last_heartbeat_at);

// Queues the "hub.heartbeat" event of the current bucket; a queuing error is dropped.
void queue_heartbeat_event(StandaloneOutbox& outbox, std::string_view hub_id, std::int64_t throttle_minutes,
                           const Clock& clock = system_clock());

}  // namespace corvane::standalone
