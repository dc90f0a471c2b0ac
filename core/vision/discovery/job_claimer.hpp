#pragma once
// One tick of the station's recorder discovery work: claim at most one job from the hub API with a
// device-signed request, store the recorder credentials the job hands over, gather the job's
// context and run it to its end (a LAN scan, or the NVR enumeration job under a watchdog of its job
// budget plus margin). The tick never fails; it returns one short text for the task loop's log.
// The recorder host, credentials and attempt token never reach a log line or the text.
//
// Threading: the tick runs in its caller's task (the cloud runtime); it holds the configuration
// lock only to copy or look up, and for writing only around storing and saving credentials.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/config/camera_secrets.hpp"
#include "core/vision/discovery/fenced_writes.hpp"
#include "core/vision/discovery/host_scope.hpp"
#include "core/vision/discovery/lan_scan.hpp"
#include "core/vision/discovery/nvr_job.hpp"
#include "core/vision/ingest/vision_camera_row.hpp"

namespace corvane::hub {
class HubState;
}

namespace corvane::vision::discovery {

// What a claimed job runs with.
struct NvrJobContext {
  std::vector<LocalNet> nets;
  std::optional<config::CameraLogin> credentials;  // stored for the job's host
  bool recorder_busy = false;                      // an active camera of the station uses the host
};

// What a tick uses besides the hub state. Empty members get the product's own.
struct ClaimerTools {
  NvrJobTools job;
  NvrJobTimings timings;
  std::function<std::vector<LocalNet>()> networks;                 // none: station_networks
  std::function<LanScanProber(std::vector<LocalNet>)> lan_prober;  // none: ws_discovery_prober
  LanScanTimings lan_timings;
};

// The claim reply's job: none when `id` or `attempt_token` is not a string.
std::optional<ClaimedNvrJob> read_claimed_job(const nlohmann::json& job);

// Whether the roster holds an "active" camera whose trimmed NVR host equals the trimmed `host`.
bool host_has_active_camera(const std::vector<VisionCameraRow>& rows, std::string_view host);

boost::asio::awaitable<std::string> nvr_job_claim_tick(std::shared_ptr<hub::HubState> state, ClaimerTools tools = {});

}  // namespace corvane::vision::discovery
