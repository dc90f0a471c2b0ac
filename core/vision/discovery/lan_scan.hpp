#pragma once
// One claimed LAN scan job, from its first checkpoint through a WS-Discovery scan under heartbeats
// and a watchdog deadline to the discovery report and the job's terminal record:
// 1. checkpoint (stage "scanning", {"devices_found": 0}) with bounded retries; a final refusal
//    ends the round with the fenced terminal record;
// 2. the prober runs while a heartbeat (the same progress write, once) goes out every interval;
//    two fence suspects without an accepted heartbeat between them fence the round; the deadline
//    stops the prober and writes the failure "nvr_unreachable" / "scan" / "scan_watchdog_timeout";
// 3. the found devices are reported (one immediate repeat on error), then the final result
//    {"channels": [], "progress": {"devices_found": n}} ends the round.
//
// Threading: the round runs inside its caller's task; its scan phase runs on a strand of its own,
// and the prober as a task on that strand. Abandoning the round cancels the prober.
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/vision/discovery/fenced_writes.hpp"
#include "core/vision/discovery/host_scope.hpp"
#include "core/vision/discovery/ws_discovery.hpp"

namespace corvane::hub {
class HubState;
}

namespace corvane::vision::discovery {

// The scan: completes with the devices it found (possibly none); must end soon once cancelled.
using LanScanProber = std::function<boost::asio::awaitable<std::vector<WsDiscoveryDevice>>()>;

// The prober of the station's networks (ws_discovery_probe).
LanScanProber ws_discovery_prober(std::vector<LocalNet> nets);

struct LanScanTimings {
  std::chrono::milliseconds checkpoint_wait{std::chrono::seconds{1}};  // before each checkpoint retry
  unsigned checkpoint_attempts = 3;
  std::chrono::milliseconds heartbeat_interval{std::chrono::seconds{20}};
  std::chrono::milliseconds scan_deadline{std::chrono::seconds{180}};  // from the start of the scan
};

// Runs the round; `prober` must not be empty. Ends with Succeeded, Failed, Fenced or WriteUnreachable.
boost::asio::awaitable<NvrJobOutcome> run_lan_scan_round(std::shared_ptr<hub::HubState> state, ClaimedNvrJob job,
                                                         LanScanProber prober, LanScanTimings timings = {});

}  // namespace corvane::vision::discovery
