#pragma once
// The dual-camera measurement behind "dimensioning.measure_dual": the caller sends the point clouds
// both cameras took (and optionally a retry pair); the station fuses two synchronous frames, falls
// back to one camera when the other cannot be used, or rejects. An accepted measurement is finished
// like a single-camera one.
//
// Every cloud path of the request is checked before anything runs. The job works on a copy of the
// configuration taken under a short read lock; no lock is held while the helper runs.
//
// Threading: coroutines on any task runtime.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/config/hub_config.hpp"
#include "core/dimensioning/jobs/finishing.hpp"
#include "core/dimensioning/rules/measure_subject.hpp"
#include "core/ws/frames.hpp"

namespace corvane::hub {
class HubState;
}

namespace corvane::dimensioning {

// Frames of two captures count as one moment when their times differ by at most this.
inline constexpr std::int64_t kDualSyncWindowMs = 200;

struct DualFrame {
  std::optional<std::string> cloud_path;
  std::optional<std::int64_t> captured_at_ms;
};

struct DualPair {
  DualFrame a;
  DualFrame b;
};

// Refuses a disabled station, another camera mode, a configuration that fails its check and an
// uncalibrated pad; then follows the frame plan. Rejects (plan, "sync_failed", the helper's refusal,
// "support_plane_drift") count as "rejected" and come back as reject objects; an accepted
// measurement is recorded ("static_dual_diag" fused, "static_top" with the flag "dual_degraded" on
// one camera) and finished. Errors: the refusals, "双机融合路点云缺失，请重试",
// "双机降级路点云缺失，请重试", the helper's and the finishing's texts.
boost::asio::awaitable<Result<nlohmann::json>> dimensioning_measure_job(config::HubConfig config, DualPair main,
                                                                        std::optional<DualPair> retry,
                                                                        MeasureSubject subject, MeasureEnv env);

// The handler of the method table; a result is appended to the history and answered as `data`.
boost::asio::awaitable<ws::WsReply> parse_measure_dual_params(std::shared_ptr<hub::HubState> state,
                                                              ws::WsRequest request);

}  // namespace corvane::dimensioning
