#include "core/live/live_manager.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/base/exception_text.hpp"
#include "core/base/text.hpp"
#include "core/capture/recorder_args.hpp"
#include "core/config/config_store.hpp"
#include "core/hub/lumetra_state.hpp"
#include "core/hub/sync_signal_state.hpp"
#include "core/live/live_debug.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cameras/camera_list.hpp"
#include "core/lumetra/cloud_api/lumetra_hub_api.hpp"
#include "core/lumetra/sessions/session_claim.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/records/live_session_claims.hpp"

namespace corvane::live {

namespace asio = boost::asio;

namespace {

const logging::Logger kLog{"corvane_core::live"};

bool round_line_wanted(const LiveDebugParams& knobs) {
  return knobs.live_log_level == "debug" || knobs.live_log_level == "trace";
}

std::string jitter_key(const config::CloudSection& cloud) {
  return "lm-live:" + cloud.organization_id + ":" + cloud.hub_row_id.value_or("");
}

}  // namespace

void refuse_live_session(const asio::any_io_executor& executor, lumetra::HubApiTarget target, std::string session_id,
                         std::string text) {
  asio::co_spawn(
      executor,
      [target = std::move(target), session_id = std::move(session_id),
       text = std::move(text)]() mutable -> asio::awaitable<void> {
        // The viewer learns nothing more from a failed report: nothing is logged or retried.
        (void)co_await lumetra::post_live_view_status(std::move(target), std::move(session_id), "failed",
                                                      std::move(text), std::nullopt, std::nullopt);
      },
      [](const std::exception_ptr&) {});
}

LiveManager::LiveManager(std::shared_ptr<hub::HubState> hub, LiveManagerSeams seams)
    : hub_(std::move(hub)), seams_(std::move(seams)) {
  clock_ = seams_.clock ? seams_.clock : hub_->clock_ptr();
  registry_ = std::make_shared<LiveRegistry>(clock_);
}

asio::awaitable<void> LiveManager::start() {
  // The cloud root task loaded and logged the knobs at the program's start; this start logs only a change.
  co_await cloud::run_live_debug_load_cycle(
      hub_, quiet_when_unchanged(seams_.live_debug ? *seams_.live_debug : live_debug_hooks()));
  knobs_ = current_live_debug_params();
  kLog.info(
      "lm-live manager started claim_poll_interval_secs={} claim_fallback_interval_secs={} live_log_level={} "
      "verdict_deadline_secs={} fork_frame_probe_delay_secs={} (source: live-debug.toml/env, see live_debug)",
      knobs_.claim_poll_interval_secs, knobs_.claim_fallback_interval_secs, knobs_.live_log_level,
      knobs_.verdict_deadline_secs, knobs_.fork_frame_probe_delay_secs);
  attempt_ = 0;
}

asio::awaitable<std::optional<lumetra::HubApiTarget>> LiveManager::round_target(const config::HubConfig& snapshot) {
  config::CloudSection cloud = snapshot.cloud;
  if (const auto runtime = hub_->lumetra_runtime.get()) {
    const std::optional<std::string> row = co_await runtime->roster_hub_row_id();
    if (row && !row->empty()) cloud.hub_row_id = *row;
    const std::optional<std::string> org = co_await runtime->roster_org_id();
    if (org && !org->empty()) cloud.organization_id = *org;
  }
  co_return lumetra::resolve_wms_api_base(cloud, snapshot.hub.brand);
}

void LiveManager::report_claim_failure(std::uint64_t round, std::string text) {
  if (last_claim_error_ == text) return;
  kLog.warn("lm-live claim failed round={}: {}", round, text);
  last_claim_error_ = std::move(text);
}

asio::awaitable<void> LiveManager::round() {
  const bool healthy = hub_->sync_signals.get()->signals_live.load();
  const std::string key = jitter_key((co_await hub_->config.read())->cloud);
  const std::chrono::nanoseconds delay = claim_round_delay(knobs_, healthy, key, attempt_);
  ++attempt_;
  if (seams_.wait) {
    (void)co_await seams_.wait(delay);
  } else {
    (void)co_await hub_->lumetra.get()->lumetra_live_helper(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
  }

  const std::uint64_t number = round_++;
  if (round_line_wanted(knobs_)) kLog.debug("lm-live claim round={} start", number);

  const config::HubConfig snapshot = config::clone_hub_config(*co_await hub_->config.read());
  const std::optional<lumetra::HubApiTarget> target = co_await round_target(snapshot);
  if (!target) {
    const MonoTime now = clock_->mono_now();
    if (!last_unconfigured_warning_ || now - *last_unconfigured_warning_ >= kUnconfiguredWarnSpacing) {
      kLog.warn("lm-live: 机器通道未配置，本轮跳过 live 领取");
      last_unconfigured_warning_ = now;
    }
  } else {
    auto reply = co_await lumetra::hub_authenticated_post(*target, std::string(lumetra::kSessionClaimPath),
                                                          nlohmann::json{{"mode", "live"}}, false);
    if (!reply) {
      report_claim_failure(number, std::move(reply.error().text));
    } else if (auto sessions = records::read_claimed_live_sessions(*reply); !sessions) {
      report_claim_failure(number, "live claim 响应解析失败：" + sessions.error().text);
    } else {
      last_claim_error_.reset();
      const auto executor = co_await asio::this_coro::executor;
      for (records::ClaimedLiveSession& session : *sessions) admit(executor, *target, snapshot, std::move(session));
    }
  }
  (void)reap_idle_ingests(*registry_);
}

bool LiveManager::tap_port_taken(const std::vector<config::LocalCameraEntry>& cameras, std::size_t index) {
  const std::string& id = *cameras[index].camera_id;
  const std::uint16_t port = capture::live_ingest_tap_helper(id);
  for (std::size_t i = 0; i < index; ++i) {
    const config::LocalCameraEntry& other = cameras[i];
    // Only cameras whose recorder serves a tap compete for the port.
    if (!other.live_enabled || !other.camera_id || text::trim_white(*other.camera_id).empty()) continue;
    if (capture::live_ingest_tap_helper(*other.camera_id) != port) continue;
    if (warned_port_pairs_.emplace(*other.camera_id, id).second) {
      kLog.warn("lm-live 相机 {} 与先配置的相机 {} 实况端口相同（{}），{} 的实况会话一律拒绝，请改用另一个相机编号", id,
                *other.camera_id, port, id);
    }
    return true;
  }
  return false;
}

void LiveManager::admit(const asio::any_io_executor& executor, const lumetra::HubApiTarget& target,
                        const config::HubConfig& snapshot, records::ClaimedLiveSession session) {
  const auto refuse = [&](std::string_view text) {
    refuse_live_session(executor, target, session.session_id, std::string(text));
  };
  if (!session.camera_id || text::trim_white(*session.camera_id).empty()) return refuse(kRefuseNoCamera);
  const std::string camera_id = *session.camera_id;
  bool full = false;
  {
    std::lock_guard lock(registry_->mutex);
    if (registry_->session_cameras.contains(session.session_id)) return;
    full = registry_->session_cameras.size() >= kLiveSessionLimit;
  }
  if (full) return refuse(kRefuseLimit);

  const std::vector<config::LocalCameraEntry> cameras = lumetra::effective_camera_list(snapshot.lumetra);
  const auto entry = std::find_if(cameras.begin(), cameras.end(),
                                  [&](const config::LocalCameraEntry& c) { return c.camera_id == camera_id; });
  if (entry == cameras.end()) return refuse(kRefuseNotRecordedHere);
  if (!entry->live_enabled) return refuse(kRefuseLiveOff);
  if (tap_port_taken(cameras, static_cast<std::size_t>(entry - cameras.begin()))) return refuse(kRefuseNotRecordedHere);
  const std::uint32_t fps = entry->fps == 0 ? kLiveDefaultFps : entry->fps;

  std::shared_ptr<LiveFrameRing> tap;
  StopFlag new_ingest;
  {
    std::lock_guard lock(registry_->mutex);
    const MonoTime now = registry_->clock->mono_now();
    auto found = registry_->camera_ingests.find(camera_id);
    if (found == registry_->camera_ingests.end()) {
      new_ingest = std::make_shared<std::atomic<bool>>(false);
      found =
          registry_->camera_ingests.emplace(camera_id, IngestEntry{std::make_shared<LiveFrameRing>(), new_ingest, now})
              .first;
    } else {
      found->second.last_used = now;
    }
    tap = found->second.tap;
  }
  if (new_ingest) {
    if (seams_.start_ingest) {
      seams_.start_ingest(camera_id, tap, new_ingest);
    } else {
      // The ingest logs each end itself and is started again while a session needs it; this
      // handler sees only what escapes the supervision (a cancellation).
      asio::co_spawn(executor, run_supervised_live_ingest(camera_id, tap, new_ingest),
                     [camera_id](const std::exception_ptr& error) {
                       if (error)
                         kLog.error("lm-live ingest task ended camera_id={}: {}", camera_id, exception_text(error));
                     });
    }
  }
  {
    std::lock_guard lock(registry_->mutex);
    registry_->session_cameras.insert_or_assign(session.session_id, camera_id);
  }

  LiveBridgeInputs inputs{target, std::move(session), hub_, std::move(tap), fps, registry_};
  if (seams_.start_bridge) {
    seams_.start_bridge(std::move(inputs));
  } else {
    const std::string session_id = inputs.session.session_id;
    asio::co_spawn(executor, run_peer_signal_bridge(std::move(inputs)), [session_id](const std::exception_ptr& error) {
      if (error) kLog.error("lm-live signal bridge task ended session_id={}: {}", session_id, exception_text(error));
    });
  }
}

asio::awaitable<void> run_live_manager(std::shared_ptr<hub::HubState> hub, LiveManagerSeams seams) {
  LiveManager manager(std::move(hub), std::move(seams));
  co_await manager.start();
  for (;;) {
    // A round that fails is logged and the next one runs on the usual cadence: the manager never ends.
    try {
      co_await manager.round();
    } catch (const std::exception& error) {
      kLog.error("lm-live claim round failed unexpectedly: {}", error.what());
    }
  }
}

}  // namespace corvane::live
