#pragma once
// One recorder channel's streams: both stream URIs pinned to checked station addresses, the job's
// credentials put in where the recorder named its own or the configured host, sub then main probed
// within one time budget, the verdicts reduced to one channel code; and the JSON record a job
// reports per channel. Nothing here logs.
//
// Threading: a job runs its channels' checks at once; checks share only the read-only prober and
// resolver.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/capture/rtsp_url.hpp"
#include "core/vision/discovery/host_scope.hpp"
#include "core/vision/discovery/probe_timings.hpp"
#include "core/vision/discovery/stream_check.hpp"
#include "core/vision/discovery/stream_pinning.hpp"
#include "core/vision/onvif/onvif_client.hpp"
#include "core/vision/onvif/onvif_media.hpp"

namespace corvane::vision::discovery {

enum class ChannelStreamCode : std::uint8_t {
  kOk = 0,
  kOkMainOnly = 1,
  kAuthFailed = 2,
  kNoStream = 3,
  kTimeout = 4,
  kNotProbed = 5
};
// "ok", "ok_main_only", "auth_failed", "no_stream", "timeout", "not_probed".
std::string_view to_string(ChannelStreamCode code);

// Why a job did not check a channel (absent is stored as 255).
enum class ChannelSkipReason : std::uint8_t { kChannelCap = 0, kDeadline = 1, kCancelled = 2, kMappingAmbiguous = 3 };
// "channel_cap", "deadline", "cancelled", "mapping_ambiguous".
std::string_view to_string(ChannelSkipReason reason);

struct ChannelStreamCheck {
  unsigned index = 0;
  std::optional<StreamInfo> sub;
  std::optional<StreamInfo> main;
  bool stream_host_out_of_scope = false;
  std::optional<ChannelSkipReason> reason;  // set by the job for channels it does not check
  ChannelStreamCode code = ChannelStreamCode::kNoStream;
  // The sub or main stream URI, pinned, names a host outside the job's credential scope: it was
  // probed without the credentials.
  bool foreign_stream_host = false;

  bool operator==(const ChannelStreamCheck&) const = default;
};

struct CombinedVerdicts {
  std::optional<StreamInfo> sub;
  std::optional<StreamInfo> main;
  ChannelStreamCode code = ChannelStreamCode::kNoStream;

  bool operator==(const CombinedVerdicts&) const = default;
};

// A usable sub stream is "ok" whatever the main one did; a usable main alone "ok_main_only";
// otherwise an unauthorized verdict before a timed-out one before "no_stream".
CombinedVerdicts combine_stream_verdicts(const std::optional<StreamVerdict>& sub,
                                         const std::optional<StreamVerdict>& main);

// What a channel check uses besides its inputs.
struct ChannelCheckTools {
  std::shared_ptr<const StreamProber> prober;
  std::shared_ptr<HostResolver> resolver;
  std::shared_ptr<const Clock> clock = system_clock_ptr();  // the budget reads its monotonic face
  ProbeTimings timings;
};

// Never fails as a whole; `reason` stays absent. The credentials go only into a stream whose
// reported URI names a host of `scope` (judged before pinning, so a configured name counts).
boost::asio::awaitable<ChannelStreamCheck> check_channel_streams(OnvifChannel channel, CameraCredentials credentials,
                                                                 capture::CredentialScope scope,
                                                                 std::vector<LocalNet> nets, unsigned index,
                                                                 ChannelCheckTools tools);

// What the channel record says about the channel itself.
struct ProbedChannel {
  std::string name;
  std::optional<std::int32_t> channel_no;
  bool ordinal_fallback = false;  // the channel's index was inferred (OnvifChannel::index_inferred)
};

// {"channel_no", "nvr_name", "probed_at", "probe": {"code", "sub", "main"[, "reason"][, "source"]
// [, "detail"][, "warning": kForeignStreamHostCode]}}, "probed_at" being the clock's wall time now
// with the offset "+00:00".
nlohmann::ordered_json channel_probe_json(const ProbedChannel& channel, const ChannelStreamCheck& check,
                                          const Clock& clock = system_clock());

}  // namespace corvane::vision::discovery
