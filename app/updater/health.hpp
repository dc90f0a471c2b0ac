#pragma once
// The health confirmation of a freshly installed version: once the page has signalled ready and 45 s
// have passed since start, each tick probes the configuration, the local API service and the cloud
// link; when all three are good the pending version becomes the last good one, and a cloud command
// behind the install gets its "succeeded" receipt.
//
// Threading: health_tick and probe_health run on any thread (blocking file work: on a task runtime
// only through run_blocking, as health_watch does); two ticks may overlap, and only the one whose
// confirmation took effect logs it and queues the receipt.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/updater/updater_shared.hpp"

namespace corvane::app {

struct HealthOptions {
  std::string running_version = CORVANE_VERSION;
  // Time since the updater's start before the first probe.
  std::chrono::nanoseconds settle = std::chrono::seconds{45};
  // Between two ticks of the watch.
  std::chrono::nanoseconds interval = std::chrono::seconds{5};
  // How the watch waits; none: a timer on its executor.
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> wait;
};

// Without a reference time, a cloud line counts when it is at most this old.
inline constexpr std::int64_t kCloudLineMaxAgeSeconds = 600;

struct HealthResult {
  bool config_ok = false;
  bool ws_ok = false;
  bool cloud_ok = false;

  bool operator==(const HealthResult&) const = default;
};

// Never waits for the configuration lock: when it is not free, the configuration counts as not
// good and the cloud link as good for this probe.
HealthResult probe_health(const UpdaterShared& shared);

// One tick: nothing before the ready signal and the settle time; the health-confirmed flag once no
// pending install names the running version; otherwise a probe, stored as the last probe, and the
// confirmation when all three are good.
void health_tick(UpdaterShared& shared, const HealthOptions& options = {});

// Ticks every interval until the health-confirmed flag is set.
boost::asio::awaitable<void> health_watch(std::shared_ptr<UpdaterShared> shared, HealthOptions options = {});

}  // namespace corvane::app
