#pragma once
// One claimed recorder (NVR) enumeration job, from the adapter, credential and scope checks through
// the ONVIF enumeration (under heartbeats and its own watchdog) and the channel checks in small
// groups to the job's one terminal record. Every write goes through the fenced writes; apart from
// their lines the job logs nothing.
//
// Threading: the job runs inside its caller's task; its enumeration phase runs on a strand of its
// own with the ONVIF probe as a task there. Abandoning the job (the claimer's watchdog) cancels the
// probe and the channel checks in flight and writes nothing more.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config/camera_secrets.hpp"
#include "core/vision/discovery/channel_check.hpp"
#include "core/vision/discovery/fenced_writes.hpp"
#include "core/vision/discovery/host_scope.hpp"
#include "core/vision/discovery/onvif_probe.hpp"
#include "core/vision/discovery/probe_timings.hpp"
#include "core/vision/discovery/stream_check.hpp"
#include "core/vision/discovery/stream_pinning.hpp"

namespace corvane::hub {
class HubState;
}

namespace corvane::vision::discovery {

struct NvrJobTimings {
  std::chrono::milliseconds job_budget{std::chrono::seconds{600}};         // no channel group starts later
  std::chrono::milliseconds enum_budget{std::chrono::seconds{45}};         // the ONVIF enumeration phase
  std::chrono::milliseconds heartbeat_interval{std::chrono::seconds{20}};  // during that phase
  std::chrono::milliseconds watchdog_margin{std::chrono::seconds{60}};     // the claimer's, past job_budget
  std::chrono::milliseconds checkpoint_retry_wait{std::chrono::seconds{1}};
  unsigned checkpoint_attempts = 3;

  std::chrono::milliseconds watchdog() const { return job_budget + watchdog_margin; }
};

// Channels checked per job at most, and at once (2 while the station already uses the recorder).
inline constexpr std::size_t kMaxCheckedChannels = 128;
inline constexpr std::size_t kChannelGroup = 4;
inline constexpr std::size_t kBusyChannelGroup = 2;

// The ONVIF enumeration of the recorder (probe_onvif_device); must end soon once cancelled.
using RecorderProbe = std::function<boost::asio::awaitable<OnvifProbeResult>(
    std::vector<IpAddress> addresses, std::optional<std::uint16_t> port, CameraCredentials credentials)>;

// What a job works with besides its inputs. Empty members get the product's own.
struct NvrJobTools {
  std::shared_ptr<const StreamProber> prober;  // none: FfprobeStreamProber
  std::shared_ptr<HostResolver> resolver;      // none: SystemHostResolver
  RecorderProbe probe;                         // none: probe_onvif_device with `probe_timings`
  ProbeTimings probe_timings;
};

// The job's reading of a channel's number: the enumeration's position, none when negative.
std::optional<std::int32_t> channel_number(const OnvifChannel& channel);

// The hint when at least 3 channels were checked (code not not_probed) and all ended auth_failed
// ("rtsp_auth_failed_all_channels"), no_stream ("no_stream_all_channels") or timeout
// ("rtsp_unreachable_suspected"); none otherwise.
std::optional<std::string_view> nvr_line_hint(const std::vector<ChannelStreamCheck>& slots);

// Runs the job to its terminal step: Succeeded, Failed, Fenced or WriteUnreachable.
boost::asio::awaitable<NvrJobOutcome> run_nvr_enumeration_job(std::shared_ptr<hub::HubState> state, ClaimedNvrJob job,
                                                              std::vector<LocalNet> nets,
                                                              std::optional<config::CameraLogin> credentials,
                                                              bool recorder_busy, NvrJobTools tools,
                                                              NvrJobTimings timings = {});

}  // namespace corvane::vision::discovery
