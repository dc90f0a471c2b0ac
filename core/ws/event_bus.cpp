/*
 * Sends each event with its audience to every subscriber and leaves it to the receiving side to
 * ask event_reaches whether the event is meant for its connection.
 */
#include "core/ws/event_bus.hpp"

#include <algorithm>
#include <utility>

namespace corvane::ws {

bool event_reaches(const EventAudience& audience, ConnectionId connection,
                   std::span<const std::string> scale_stream_ids) {
  if (std::holds_alternative<ToAuthenticated>(audience)) return true;
  if (const auto* to = std::get_if<ToConnection>(&audience)) return to->id == connection;
  const auto& device = std::get<ToStreamHolders>(audience).device_id;
  return std::ranges::find(scale_stream_ids, device) != scale_stream_ids.end();
}

// The count covers all subscribers, including those that event_reaches will turn away.
std::size_t EventBus::publish(HubEvent event, EventAudience audience) {
  return events_.send(HubEventItem{std::move(event), std::move(audience)});
}

runtime::BroadcastReceiver<HubEventItem> EventBus::subscribe() { return events_.subscribe(); }

}  // namespace corvane::ws
