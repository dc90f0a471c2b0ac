#include "core/ws/device_registries.hpp"

#include <optional>

namespace corvane::ws {

void DeviceRegistries::release_stream_subscriber(std::string_view key) {
  // The subscription is dropped after the mutex is released: unsubscribing reaches into the scale
  // engine, which must not run under our lock.
  std::optional<StreamEntry> released = stream_subscribers.with([&](auto& map) -> std::optional<StreamEntry> {
    const auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    const std::uint64_t before = it->second.subscribers;
    it->second.subscribers = before > 0 ? before - 1 : 0;
    if (before > 1) return std::nullopt;
    StreamEntry entry = std::move(it->second);
    map.erase(it);
    return entry;
  });
  if (released) {
    released->forwarder_stop->store(true);
    released->subscription.reset();
  }
}

}  // namespace corvane::ws
