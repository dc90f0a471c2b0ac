#pragma once
// The hub event bus: hub events (frames.hpp) with the audience each is for, broadcast to every
// local API connection's subscription; a subscriber that falls more than 64 events behind is told
// how many it missed.
//
// Threading: publish and subscribe from any thread; each receiver belongs to one connection task.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "core/runtime/broadcast.hpp"
#include "core/ws/frames.hpp"

namespace corvane::ws {

using ConnectionId = std::uint64_t;

// Who a hub event is for: every connection that has passed the token check, one connection, or the
// connections holding a scale stream of the device.
struct ToAuthenticated {
  bool operator==(const ToAuthenticated&) const = default;
};
struct ToConnection {
  ConnectionId id = 0;
  bool operator==(const ToConnection&) const = default;
};
struct ToStreamHolders {
  std::string device_id;
  bool operator==(const ToStreamHolders&) const = default;
};
using EventAudience = std::variant<ToAuthenticated, ToConnection, ToStreamHolders>;

struct HubEventItem {
  HubEvent event;
  EventAudience audience;
};

// Whether an authenticated connection with this id and these held streams receives the event.
bool event_reaches(const EventAudience& audience, ConnectionId connection,
                   std::span<const std::string> scale_stream_ids);

inline constexpr std::size_t kHubEventCapacity = 64;

class EventBus {
 public:
  // Sends to every current subscriber; returns how many.
  std::size_t publish(HubEvent event, EventAudience audience = ToAuthenticated{});
  runtime::BroadcastReceiver<HubEventItem> subscribe();

 private:
  runtime::BroadcastSender<HubEventItem> events_{kHubEventCapacity};
};

}  // namespace corvane::ws
