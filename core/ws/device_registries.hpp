#pragma once
// The device registries the local API works with: the scale engine's readers and the scale streams
// that connections hold open.
//
// Threading: the ScaleRegistry guards itself (scale_engine.hpp) and is replaced only at start-up,
// before anything reads a scale; stream_subscribers is held only for a lookup or an update, never
// across an await or a call into the scale engine.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/devices/scale/scale_engine.hpp"
#include "core/runtime/locked.hpp"

namespace corvane::ws {

// Active `scale.stream.start` registrations of one scale: the engine subscription that keeps its
// reader open and the stop flag of the one task forwarding its events. The reader may outlive the
// entry (a preview or a read holds it too), so the forwarder cannot wait for the channel to close.
struct StreamEntry {
  devices::ScaleSubscription subscription;
  std::uint64_t subscribers = 0;
  std::shared_ptr<std::atomic<bool>> forwarder_stop = std::make_shared<std::atomic<bool>>(false);
};

struct DeviceRegistries {
  // The scale engine's readers.
  std::shared_ptr<devices::ScaleRegistry> scale_readers = devices::ScaleRegistry::create();

  // Stream subscribers by device id.
  runtime::Locked<std::map<std::string, StreamEntry, std::less<>>> stream_subscribers;
  // Counts one registration of the stream down; the last one removes the entry, stops its
  // forwarder and unsubscribes.
  void release_stream_subscriber(std::string_view key);
};

}  // namespace corvane::ws
