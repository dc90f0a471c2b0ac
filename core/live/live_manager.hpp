#pragma once
// The Lumetra live manager: the one long-running task that claims directly served live sessions
// ("live" mode) from the hub API, admits or refuses each against this station's Lumetra cameras and
// the limit of six concurrent sessions, and serves every admitted session with one signalling
// bridge, fed by one ingest per camera. It loads the live tuning knobs once at its start, paces its
// rounds by them and by the sync-signal channel's health (a "lumetra.session" wake ends a wait
// early), and reaps idle ingests every round. It has no stop: the Lumetra supervisor starts it once
// per hub state.
//
// Threading: the manager, each ingest, each bridge and each refusal post are separate tasks on the
// executor the manager runs on (the Lumetra supervisor's runtime). The registry is shared with the
// bridges and locked only for single map operations, never across a wait or together with another
// lock. LiveManager itself is used by its one task only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/cloud/cloud_root.hpp"
#include "core/config/hub_config.hpp"
#include "core/hub/hub_state.hpp"
#include "core/live/live_frame_ring.hpp"
#include "core/live/live_ingest.hpp"
#include "core/live/live_signal_bridge.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"

namespace corvane::live {

inline constexpr std::size_t kLiveSessionLimit = 6;
inline constexpr std::uint32_t kLiveDefaultFps = 15;
inline constexpr std::chrono::seconds kUnconfiguredWarnSpacing{60};

// The texts a refused viewer is shown, each sent whole as the refusal's `error`.
inline constexpr std::string_view kRefuseNoCamera = "实况会话缺少相机信息，没能开始，请重新打开实况再试一次。";
inline constexpr std::string_view kRefuseLimit = "这台电脑的实况观看人数已达上限，请稍后再试。";
inline constexpr std::string_view kRefuseNotRecordedHere = "这台相机没有在这台电脑上录像，实况暂时看不了。";
inline constexpr std::string_view kRefuseLiveOff = "这台相机的实况功能已被关掉，请先在设备服务里打开实况开关。";

struct LiveManagerSeams {
  // Empty: the hub's clock. Stamps the registry, and spaces the unconfigured warning.
  std::shared_ptr<const Clock> clock;
  // Waits `delay` or until the live wake fires; true when the wake ended it. Empty: the Lumetra
  // state's live wait.
  std::function<boost::asio::awaitable<bool>(std::chrono::nanoseconds delay)> wait;
  // Starts one camera's ingest, detached. Empty: run_live_ingest on the manager's executor.
  std::function<void(std::string camera_id, std::shared_ptr<LiveFrameRing> tap, StopFlag stop)> start_ingest;
  // Starts one admitted session's bridge, detached. Empty: run_peer_signal_bridge on the manager's
  // executor.
  std::function<void(LiveBridgeInputs inputs)> start_bridge;
  // The start-up knob load. None: live_debug_hooks() over the process's folder and environment.
  std::optional<cloud::LiveDebugHooks> live_debug;
};

// Posts the refusal ("failed" with `text` as its error, no bytes, no path) as a detached task on
// `executor` and returns at once; the post's result is dropped.
void refuse_live_session(const boost::asio::any_io_executor& executor, lumetra::HubApiTarget target,
                         std::string session_id, std::string text);

class LiveManager {
 public:
  // `hub` must hold its Lumetra state, sync signals and Lumetra runtime.
  LiveManager(std::shared_ptr<hub::HubState> hub, LiveManagerSeams seams = {});

  // Once: the knob load, then the start line with the knobs now in force.
  boost::asio::awaitable<void> start();
  // One round: the paced wait, the claim, the admissions, the reap.
  boost::asio::awaitable<void> round();

  const std::shared_ptr<LiveRegistry>& registry() const { return registry_; }

 private:
  boost::asio::awaitable<std::optional<lumetra::HubApiTarget>> round_target(const config::HubConfig& snapshot);
  void report_claim_failure(std::uint64_t round, std::string text);
  void admit(const boost::asio::any_io_executor& executor, const lumetra::HubApiTarget& target,
             const config::HubConfig& snapshot, records::ClaimedLiveSession session);
  // Whether a camera listed before `cameras[index]` serves its tap on the same port; reports each
  // such pair once.
  bool tap_port_taken(const std::vector<config::LocalCameraEntry>& cameras, std::size_t index);

  std::shared_ptr<hub::HubState> hub_;
  LiveManagerSeams seams_;
  std::shared_ptr<const Clock> clock_;
  config::LiveDebugParams knobs_;
  std::uint64_t round_ = 0;
  std::uint64_t attempt_ = 0;
  std::optional<MonoTime> last_unconfigured_warning_;
  std::optional<std::string> last_claim_error_;
  // Camera id pairs whose shared tap port was already reported (earlier camera first).
  std::set<std::pair<std::string, std::string>> warned_port_pairs_;
  std::shared_ptr<LiveRegistry> registry_;
};

// The task body: start(), then rounds for ever.
boost::asio::awaitable<void> run_live_manager(std::shared_ptr<hub::HubState> hub, LiveManagerSeams seams = {});

}  // namespace corvane::live
