#include "core/frame_pipe/frame_pipe.hpp"

#include <utility>
#include <vector>

#include "core/base/hash.hpp"
#include "core/frame_pipe/frame_records.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/runtime/timers.hpp"

namespace corvane::frame_pipe {
namespace {

const logging::Logger kLog{"corvane_core::framepipe"};

}  // namespace

bool frame_due(std::uint64_t tick, std::string_view camera_id, std::uint64_t interval_secs) {
  const std::uint64_t interval = interval_secs == 0 ? 1 : interval_secs;
  return (tick + fnv1a64(camera_id) % interval) % interval == 0;
}

FramePipe::FramePipe(std::shared_ptr<hub::HubState> hub, FramePipeOptions options)
    : hub_(std::move(hub)), shared_(hub_->framepipe.get()), options_(options) {
  // A hub state built without the part still gets one, shared from then on.
  if (!shared_) {
    shared_ = std::make_shared<FramePipeShared>(hub_->clock_ptr());
    hub_->framepipe.set(shared_);
  }
}

boost::asio::awaitable<void> FramePipe::note_record_states() {
  const std::shared_ptr<lumetra::LumetraRuntime> recorder = hub_->lumetra_runtime.get();
  if (!recorder) co_return;
  for (const lumetra::LumetraCameraStatus& camera : co_await recorder->lumetra_camera_list()) {
    if (!camera.camera_id) continue;
    const auto [it, first] = record_states_.try_emplace(*camera.camera_id, camera.state);
    if (first || it->second == camera.state) continue;
    it->second = camera.state;
    shared_->request_frame_push("pack", *camera.camera_id, "record_state");
  }
}

boost::asio::awaitable<void> FramePipe::tick() {
  ++tick_count_;
  const config::HubConfig config = co_await hub_->config.copy();
  const EffectiveRoster roster = framepipe_effective_roster(
      config.frame_pipeline.cameras, config.frame_pipeline.enabled, shared_->framepipe_cloud_roster());
  shared_->framepipe_set_roster_status(roster.enabled, roster.source, roster.cameras.size());
  if (!roster.enabled || roster.cameras.empty()) {
    seen_enabled_.clear();
    co_return;
  }
  const std::optional<lumetra::HubApiTarget> api = lumetra::resolve_wms_api_base(config.cloud, config.hub.brand);
  if (!api) {
    kLog.warn("framepipe: 机器通道未配置，本轮跳过（帧管道待配对/下发）");
    co_return;
  }

  // Cameras that joined the roster are announced once; one that leaves and returns, again.
  std::set<std::string, std::less<>> enabled_keys;
  for (const config::FrameCameraEntry& entry : roster.cameras) {
    if (!entry.enabled) continue;
    std::string key = camera_key(entry.origin, entry.camera_id);
    if (seen_enabled_.insert(key).second) shared_->request_frame_push(entry.origin, entry.camera_id, "roster_enable");
    enabled_keys.insert(std::move(key));
  }
  std::erase_if(seen_enabled_, [&](const std::string& key) { return !enabled_keys.contains(key); });

  co_await note_record_states();

  FrameCaptureContext context{config, *shared_, queue_, usb_snapshot_times_, *api, options_.grab_limit};
  for (const FramePush& push : shared_->take_due_push_requests()) {
    const auto entry = std::ranges::find_if(roster.cameras, [&](const config::FrameCameraEntry& e) {
      return e.origin == push.origin && e.camera_id == push.camera_id;
    });
    if (entry == roster.cameras.end()) continue;
    kLog.info("framepipe: 状态即推（相机 {}，原因 {}）", push.camera_id, push.reason);
    co_await capture_frame(*entry, context);
  }

  std::vector<config::FrameCameraEntry> due;
  for (const config::FrameCameraEntry& entry : roster.cameras) {
    if (entry.enabled && frame_due(tick_count_, entry.camera_id, config.frame_pipeline.interval_secs))
      due.push_back(entry);
  }
  for (const config::FrameCameraEntry& entry : due) co_await capture_frame(entry, context);

  co_await flush_pending_frames(queue_, *shared_, *api);
}

boost::asio::awaitable<void> run_frame_pipe(std::shared_ptr<hub::HubState> hub, FramePipeOptions options) {
  FramePipe pipe(std::move(hub), options);
  for (;;) {
    co_await runtime::pause_for(options.tick_wait);
    co_await pipe.tick();
  }
}

}  // namespace corvane::frame_pipe
