/*
 * Reports that the hub is alive in two ways: a throttled PATCH of its `corvanes` row, with
 * environment facts merged in when available, and a heartbeat event queued in the outbox. One
 * throttle in minutes governs both, spacing the row updates and forming the event's idempotency
 * key. The caller owns the fetched throttle and the last heartbeat time, which the coroutines
 * update through references that must outlive them.
 */
#include "core/standalone/backend/standalone_heartbeat.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/cloud/report_segments.hpp"
#include "core/cloud/rest_client.hpp"
#include "core/config/config_store.hpp"
#include "core/config/env_inputs.hpp"

namespace corvane::standalone {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The lower bound of 1 also keeps the division in `heartbeat_event_key` away from zero.
std::int64_t capped(std::int64_t minutes) { return std::clamp<std::int64_t>(minutes, 1, kMaxHeartbeatThrottleMinutes); }

}  // namespace

// A fetched value wins even when it is zero or negative, while a configured one must be positive.
// Fetched 0 with configured 30 gives 0, which `capped` later raises to 1.
std::int64_t effective_heartbeat_throttle(std::optional<std::int64_t> fetched, std::optional<std::int64_t> configured) {
  std::int64_t minutes = kDefaultHeartbeatThrottleMinutes;
  if (fetched) {
    minutes = *fetched;
  } else if (configured && *configured > 0) {
    minutes = *configured;
  }
  return std::min(minutes, kMaxHeartbeatThrottleMinutes);
}

bool heartbeat_due(std::optional<WallTime> last_heartbeat_at, WallTime now, std::int64_t throttle_minutes) {
  if (!last_heartbeat_at) return true;
  return now - *last_heartbeat_at >= std::chrono::minutes{capped(throttle_minutes)};
}

asio::awaitable<void> refresh_heartbeat_throttle(const StandaloneRestContext& context,
                                                 std::optional<std::string> organization_id,
                                                 std::optional<std::int64_t>& fetched, hub::HubState& state) {
  const std::optional<std::int64_t> value = co_await fetch_heartbeat_throttle(context, std::move(organization_id));
  // No value keeps the last known throttle, and an unchanged one returns before the write lock is
  // taken.
  if (!value || value == fetched) co_return;
  fetched = value;
  auto live = co_await state.config.write();
  // The configuration may already hold the value, for example from an earlier save; then the file
  // is not rewritten.
  if (live->standalone.heartbeat_db_throttle_minutes != value) {
    live->standalone.heartbeat_db_throttle_minutes = value;
    (void)config::save_config(*live, state.sealer());  // the value stays in memory either way
  }
}

std::string heartbeat_event_key(std::string_view hub_id, WallTime now, std::int64_t throttle_minutes) {
  const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // Integer division puts all moments of one window into one bucket. With a throttle of 5 the
  // window is 300 s: seconds 1000 and 1199 both give 3, and 1200 gives 4. Events of one window
  // thus share a key, and the inbox keeps one.
  const std::int64_t bucket = seconds / (capped(throttle_minutes) * 60);
  return fmt::format("{}:heartbeat:{}", hub_id, bucket);
}

asio::awaitable<void> send_standalone_heartbeat(const StandaloneRestContext& context, std::string hub_row_id,
                                                hub::HubState& state, env::EnvSnapshotCache& env_cache,
                                                std::optional<WallTime>& last_heartbeat_at) {
  config::HubConfig copy;
  {
    // The copy lets the read lock go before the snapshot refresh and the request, so neither holds
    // up a configuration change.
    auto live = co_await state.config.read();
    copy = config::clone_hub_config(*live);
  }
  const env::EnvInputs inputs =
      config::env_inputs_from_config(copy, env::CloudCoordinates{context.client.base_url, context.client.anon_key});
  const std::optional<json> snapshot = co_await env_cache.refresh(hub_row_id, inputs);

  json body = json{{"last_heartbeat_at", format_rfc3339(state.clock().wall_now(), TimeForm::kOffset)}};
  const bool with_snapshot = snapshot && snapshot->is_object();
  if (with_snapshot) body = cloud::merge_json_objects(std::move(body), snapshot);

  Result<json> reply =
      co_await standalone_rest_call(context, "PATCH", "corvanes", cloud::active_hub_row_filter(hub_row_id),
                                    std::move(body), std::string{"return=representation"});
  if (!reply) co_return;  // due again in the next cloud cycle
  // Marked only after the row has accepted the snapshot, and only when one was in the body.
  if (with_snapshot) env_cache.mark_sent(hub_row_id);
  // Taken after the reply, so the throttle counts from the completed request rather than from the
  // time written in the body.
  last_heartbeat_at = state.clock().wall_now();
}

void queue_heartbeat_event(StandaloneOutbox& outbox, std::string_view hub_id, std::int64_t throttle_minutes,
                           const Clock& clock) {
  const WallTime now = clock.wall_now();
  const json body = build_hub_event("hub.heartbeat", hub_id, nullptr, json::object(), clock);
  (void)enqueue_hub_event(outbox, heartbeat_event_key(hub_id, now, throttle_minutes), "hub.heartbeat", body, clock);
}

}  // namespace corvane::standalone
