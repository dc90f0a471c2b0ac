/*
 * Runs a loop of cycle and sleep around one Supervisor object, which keeps what has to survive
 * from one cycle to the next: recorder tasks, tick schedule, and the last logged and last sent
 * states. A cycle takes one copy of the configuration, derives the readiness from it and from the
 * roster identity, and lets the gate choose between running and stopping recorders. Both branches
 * end in a state key, which decides whether a transition is logged and whether the beacon goes out
 * early. An exception leaves the loop and ends the run; the restart wrapper then pauses and builds
 * a new Supervisor with empty memory.
 */
#include "core/lumetra/supervisor.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <stdio.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/chrono.h>
#include <fmt/core.h>

#include "core/hub/lumetra_state.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cameras/camera_list.hpp"
#include "core/lumetra/recorder/recorder_disk.hpp"
#include "core/lumetra/recorder/recorder_launch.hpp"
#include "core/lumetra/recorder/recording_gate.hpp"
#include "core/lumetra/segments/retention.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/timers.hpp"

namespace corvane::lumetra {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const logging::Logger kLog{"corvane_core::lumetra"};

// With these values a run that keeps failing quickly is restarted after 5, 10, 20, 40, 80, 160 and
// then 300 s each time, since the next doubling, 320, exceeds the limit.
constexpr auto kRestartFirst = std::chrono::seconds{5};
constexpr auto kRestartLongest = std::chrono::seconds{300};
constexpr auto kRestartResetAfter = std::chrono::seconds{600};

// An empty string counts as absent, so a blank roster value never replaces a configured one.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// Keeps an unknown switch apart from one that is off, as the two give different gates.
std::string_view switch_text(std::optional<bool> value) {
  if (!value) return "None";
  return *value ? "Some(true)" : "Some(false)";
}

// The cast brings the time to the system clock's own duration, which to_time_t requires. The
// result is in UTC with whole seconds, so two calls within one second give the same stamp.
std::string utc_stamp(WallTime now) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:%Y%m%d%H%M%S}", utc);
}

// Everything one supervisor run keeps between its cycles.
class Supervisor {
 public:
  // `tasks_` and `ticks_` are built from `hub_`, `main_`, `hooks_` and `executor_`. Members are
  // initialised in the order of their declaration, not of this list, so those four must stay
  // declared first.
  Supervisor(std::shared_ptr<hub::HubState> hub, std::shared_ptr<LumetraRuntime> main, SupervisorHooks hooks,
             asio::any_io_executor executor)
      : hub_(std::move(hub)),
        main_(std::move(main)),
        hooks_(std::move(hooks)),
        executor_(std::move(executor)),
        tasks_(executor_, main_, hooks_.start_recorder, hooks_.release),
        ticks_(hub_->clock().mono_now(), hooks_.timing.ticks),
        last_beacon_at_(hub_->clock().mono_now() + hooks_.timing.beacon_every),
        last_readiness_log_at_(hub_->clock().mono_now() + hooks_.timing.readiness_every) {}

  // Awaited once before the first cycle. It carries the stored time of the last segment into the
  // runtime, so a restart does not begin with that time unknown.
  asio::awaitable<void> start() {
    const std::optional<WallTime> baseline = co_await runtime::run_blocking([]() -> std::optional<WallTime> {
      const Result<fs::path> path = recorder_baseline_path();
      return path ? read_recorder_baseline(*path) : std::nullopt;
    });
    if (const std::optional<WallTime> at = baseline) {
      co_await main_->advance_baseline_segment_at(*at);
      auto status = co_await main_->recorder_status_part().write();
      // Fills a gap only: a time already in the status is kept, which matters when the supervisor
      // is restarted while the runtime lives on.
      if (!status->last_segment_at) status->last_segment_at = *at;
    }
  }

  // One pass. `section` points into the local `config`, so the whole pass sees the same settings
  // even if the configuration changes while it is suspended; the change takes effect in the next
  // pass.
  asio::awaitable<void> cycle() {
    const config::HubConfig config = co_await hub_->config.copy();
    const config::LumetraSection& section = config.lumetra;
    const std::vector<config::LocalCameraEntry> cameras = effective_camera_list(section);
    const std::vector<PackCameraRow> rows = co_await main_->lumetra_roster_rows();
    if (co_await main_->lumetra_camera_access() != CameraAccess::kUnknown) {
      co_await main_->set_camera_access(CameraAccess::kUnknown);
    }
    // The flag is set only once the section lists cameras, so a hub switched to that setup later
    // still gets its check. It belongs to this object, so a restarted supervisor checks again.
    if (!section.cameras.empty() && !legacy_preview_checked_) {
      legacy_preview_checked_ = true;
      co_await runtime::run_blocking(
          [dir = lumetra_data_dir(section), now = hub_->clock().wall_now()] { archive_legacy_preview(dir, now); });
    }
    log_camera_gate_changes(cameras, rows, last_gate_codes_);
    co_await main_->set_data_dir(lumetra_data_dir(primary_settings(section, cameras)));
    {
      auto status = co_await main_->recorder_status_part().write();
      status->disk_cap_bytes = disk_cap_bytes_of(section.disk_cap_gb);
    }

    // Roster values and switch are read once here, and gate, ticks, state key and beacon use this
    // one result, so they cannot disagree within a cycle.
    const Readiness readiness =
        hub_readiness(config.cloud, co_await main_->roster_org_id(), co_await main_->roster_hub_row_id(),
                      co_await main_->cloud_recording_switch());
    log_readiness(readiness);

    const RecorderCycle recorder_cycle{config, cameras, rows, hub_->clock().wall_now()};
    // Comes before the gate is looked at, so debts are pursued with an open gate and a closed one
    // alike.
    co_await tasks_.settle_debts(recorder_cycle);

    const CloudGate gate = readiness.snapshot.gate;
    // Standalone mode records this computer's camera into the same runtime: while it owns the
    // recorder, this cycle runs none of its own and writes no camera status (one writer each).
    const bool standalone_owns = config.standalone.enabled && !section.enabled;
    std::string state_key;
    // Only kOpen leads to recording. An unknown switch takes the same path as one that is off and
    // differs just in the status text chosen there.
    if (gate == CloudGate::kOpen) {
      if (standalone_owns) {
        co_await leave_to_standalone(recorder_cycle);
      } else {
        co_await tasks_.open_gate_cycle(recorder_cycle);
        // Published after the recorder step, because the statuses are computed from the task
        // states which that step may have changed.
        co_await publish_camera_statuses(rows, section);
      }
      // Outside the standalone test, so the tick schedule also advances while the standalone
      // recorder owns the camera.
      ticks_.open_gate_cycle(readiness.snapshot.ready, hub_->clock().mono_now(),
                             tick_starter(hooks_.cloud_tick, readiness, config));
      state_key = co_await open_gate_state(readiness, config);
    } else {
      // Awaited before the recorders are stopped. With a closed gate, only the retrieval tick is
      // handed to the schedule below.
      co_await ticks_.stop_cloud_tick();
      if (standalone_owns) {
        co_await leave_to_standalone(recorder_cycle);
      } else {
        co_await tasks_.stop_all(recorder_cycle);
        co_await hold_recorder_status(*main_, gate == CloudGate::kCloudOff ? kCloudDisabledText : kAwaitingRosterText);
        co_await publish_camera_statuses(rows, section);
      }
      ticks_.closed_gate_cycle(readiness.snapshot.ready, hub_->clock().mono_now(),
                               tick_starter(hooks_.retrieval_tick, readiness, config));
      state_key = co_await closed_gate_state(readiness, config);
    }
    // Last in the cycle, so the row is derived from the state this cycle has just published.
    co_await beacon(readiness, config, state_key);
  }

  asio::awaitable<void> sleep() {
    if (hooks_.sleep) {
      co_await hooks_.sleep(hooks_.timing.cycle);
    } else {
      co_await runtime::pause_for(hooks_.timing.cycle);
    }
  }

 private:
  // Logs a changed snapshot at once and an unchanged one only after `readiness_every`. With 300 s,
  // a steady hub logs once in five minutes, while a reason code that changes after 5 s is logged
  // right then. The organisation and hub row ids are not compared, as the snapshot holds only
  // flags, gate, switch and reason code.
  void log_readiness(const Readiness& readiness) {
    const MonoTime now = hub_->clock().mono_now();
    const bool changed = !last_readiness_ || *last_readiness_ != readiness.snapshot;
    if (!changed && now - last_readiness_log_at_ < hooks_.timing.readiness_every) return;
    kLog.info("{}", readiness_line(readiness));
    last_readiness_ = readiness.snapshot;
    last_readiness_log_at_ = now;
  }

  // Stops what this supervisor still records (a switch of mode) and drops its camera list, whose
  // gate verdicts do not hold for the standalone recorder; the recorder status stays the standalone
  // recorder's.
  asio::awaitable<void> leave_to_standalone(const RecorderCycle& cycle) {
    // Both steps are guarded, so after the first cycle in this mode there is normally nothing to
    // stop and no empty list to write again.
    if (tasks_.holds_recorders()) co_await tasks_.stop_all(cycle);
    if (!(co_await main_->lumetra_camera_list()).empty()) co_await main_->set_lumetra_camera_list({});
  }

  asio::awaitable<void> publish_camera_statuses(const std::vector<PackCameraRow>& rows,
                                                const config::LumetraSection& section) {
    co_await main_->set_lumetra_camera_list(
        co_await evaluate_camera_gates(rows, section, main_, tasks_.camera_states()));
  }

  // An empty hook gives an empty starter. Otherwise the result refers to `readiness` and `config`,
  // which are locals of cycle(), so it must not be called after that cycle has ended.
  TickStarter tick_starter(const TickBody& body, const Readiness& readiness, const config::HubConfig& config) {
    if (!body) return {};
    return [this, &body, &readiness, &config] {
      return body(executor_, build_lumetra_cloud_context(readiness.cloud, config.hub.brand), config.lumetra, main_);
    };
  }

  void log_state_change(std::string key, std::string_view state, std::string_view reason, std::string_view detail,
                        const config::HubConfig& config) {
    // The key starts unset, so the first cycle is logged as a change. The detail is not part of
    // the comparison: new wording under the same state and reason logs nothing.
    if (last_state_key_ == key) return;
    last_state_key_ = std::move(key);
    logging::log_chain_step("recorder_state", lumetra_chain_context(config), std::nullopt, state, reason, detail);
  }

  // Derives the reason from the live recorder facts. The key joins the recorder's own state word
  // and the reason code with "|"; the caller passes it on to the beacon, so a change in either
  // half also sends the row early.
  asio::awaitable<std::string> open_gate_state(const Readiness& readiness, const config::HubConfig& config) {
    const RecorderStatus status = co_await main_->recorder_status();
    const bool blocked = co_await main_->is_recorder_blocked();
    const bool stalled = co_await main_->is_recorder_stalled();
    const CameraPermission permission = co_await main_->lumetra_camera_permission();
    const RecorderReason reason = recorder_status_reason(RecorderFacts{.gate = readiness.snapshot.gate,
                                                                       .state = status.state,
                                                                       .detail = status.detail,
                                                                       .blocked = blocked,
                                                                       .stalled = stalled,
                                                                       .ready = readiness.snapshot.ready,
                                                                       .permission = permission});
    const std::string_view state = recorder_state_text(status.state);
    std::string key = fmt::format("{}|{}", state, reason.reason);
    log_state_change(key, state, reason.reason, "录像器状态迁移（开闸面）：状态/就绪判定结论变化", config);
    co_return key;
  }

  // The recorder facts are fixed to a stopped, unblocked recorder with permission, so the derived
  // reason depends on gate and readiness alone. A release failure still replaces both state and
  // reason, because a capture that did not let go of the camera must stay visible after the gate
  // has closed.
  asio::awaitable<std::string> closed_gate_state(const Readiness& readiness, const config::HubConfig& config) {
    const RecorderReason derived = recorder_status_reason(RecorderFacts{.gate = readiness.snapshot.gate,
                                                                        .state = RecorderState::kStopped,
                                                                        .detail = "",
                                                                        .blocked = false,
                                                                        .stalled = false,
                                                                        .ready = readiness.snapshot.ready,
                                                                        .permission = CameraPermission::kOk});
    std::string_view state = recorder_state_text(RecorderState::kStopped);
    std::string reason = derived.reason;
    if (const std::optional<ReleaseFailure> failure = co_await main_->release_failure()) {
      const ReleaseFailureStatus shown = camera_release_failure_status(*failure);
      state = recorder_state_text(shown.state);
      reason = shown.reason;
    }
    std::string key = fmt::format("{}|{}", state, reason);
    log_state_change(key, state, reason, "录像器状态迁移（关闸面）：就绪判定结论变化", config);
    co_return key;
  }

  asio::awaitable<void> beacon(const Readiness& readiness, const config::HubConfig& config, const std::string& key) {
    // Without coordinates there is nothing to write to. The last key stays as it is, so an early
    // send remains possible once the hub becomes addressable.
    if (!readiness.snapshot.addressable) co_return;
    const MonoTime now = hub_->clock().mono_now();
    // Skips only when the interval is still running and the key is the same. With 5 s cycles and
    // 20 s, a steady state is sent about every fourth cycle. The first one needs no wait, since a
    // key contains "|" and so differs from the empty initial value.
    if (now - last_beacon_at_ < hooks_.timing.beacon_every && key == last_beacon_key_) co_return;
    co_await send_recorder_status_beacon(hooks_.upsert_recorder_status, readiness.cloud, config.hub.brand,
                                         config.lumetra, main_, readiness.snapshot.ready);
    // The clock is read again so the interval counts from the end of the write. Both marks move
    // after a failed write too, as the beacon only logs it; the next attempt waits for the
    // interval or a new key.
    last_beacon_at_ = hub_->clock().mono_now();
    last_beacon_key_ = key;
  }

  std::shared_ptr<hub::HubState> hub_;
  std::shared_ptr<LumetraRuntime> main_;
  SupervisorHooks hooks_;
  asio::any_io_executor executor_;
  RecorderTasks tasks_;
  TickSchedule ticks_;
  // Handed to log_camera_gate_changes in each cycle, so it must outlive a single pass.
  std::map<std::string, std::string> last_gate_codes_;
  MonoTime last_beacon_at_;
  MonoTime last_readiness_log_at_;
  // Kept apart from `last_state_key_`: a transition is logged even while the hub is not
  // addressable, but this key moves only when a beacon has been attempted.
  std::string last_beacon_key_;
  std::optional<std::string> last_state_key_;
  std::optional<ReadinessSnapshot> last_readiness_;
  bool legacy_preview_checked_ = false;
};

}  // namespace

// A pure function of its arguments. If the section holds URL, key, organisation and hub row but
// the roster gives no hub row, the hub is addressable and not ready, with the code
// "binding_not_ready": the beacon can be sent, though the binding is not confirmed.
Readiness hub_readiness(const config::CloudSection& cloud, const std::optional<std::string>& roster_org,
                        const std::optional<std::string>& roster_hub_row, std::optional<bool> recording_switch) {
  Readiness out;
  out.cloud = cloud;
  ReadinessSnapshot& snap = out.snapshot;
  snap.desired = recording_switch;
  snap.gate = cloud_gate_of(recording_switch);
  if (present(roster_org)) {
    out.cloud.organization_id = *roster_org;
    snap.org_from_roster = true;
  }
  // Remembered separately, because after the replacement `out.cloud.hub_row_id` no longer tells
  // whether the row came from the roster or from the section.
  const bool binding = present(roster_hub_row);
  if (binding) out.cloud.hub_row_id = *roster_hub_row;
  const bool has_url = !out.cloud.supabase_url.empty();
  const bool has_key = !out.cloud.supabase_anon_key.empty();
  const bool has_org = !out.cloud.organization_id.empty();
  const bool has_row = present(out.cloud.hub_row_id);
  snap.addressable = has_url && has_key && has_org && has_row;
  snap.ready = snap.addressable && binding;
  // The order decides which gap is named when several exist: with both URL and organisation
  // missing, the code is "coords_missing_url". The last branch is reached exactly when
  // `snap.ready` is true, so code and flag agree.
  if (!has_url) {
    snap.reason_code = "coords_missing_url";
  } else if (!has_key) {
    snap.reason_code = "coords_missing_anon_key";
  } else if (!has_org) {
    snap.reason_code = "coords_missing_org";
  } else if (!has_row) {
    snap.reason_code = "registry_row_absent";
  } else if (!binding) {
    snap.reason_code = "binding_not_ready";
  } else {
    snap.reason_code = "ready";
  }
  return out;
}

// Prints the coordinates after the roster values were applied, and `org_source` tells which side
// supplied the organisation. A missing hub row appears as empty text.
std::string readiness_line(const Readiness& readiness) {
  const ReadinessSnapshot& snap = readiness.snapshot;
  return fmt::format(
      "lm-chain step=readiness org_id={} hub_row_id={} org_source={} ready={} addressable={} desired={} gate={} "
      "result={} reason_code={}",
      readiness.cloud.organization_id, readiness.cloud.hub_row_id.value_or(""),
      snap.org_from_roster ? "roster_slot" : "config_slot", snap.ready, snap.addressable, switch_text(snap.desired),
      cloud_gate_name(snap.gate), snap.ready ? "ok" : "blocked", snap.reason_code);
}

void archive_legacy_preview(const fs::path& data_dir, WallTime now) {
  const fs::path source = data_dir / "snapshot.jpg";
  std::error_code ec;
  // Looks at the entry itself without following a link, so a symbolic link whose target is gone is
  // still found, and the rename moves the link.
  const fs::file_status found = fs::symlink_status(source, ec);
  if (ec || !fs::exists(found)) return;  // absent or unreadable: nothing left over
  const std::string stamp = utc_stamp(now);
  std::string failure;
  // Tries names until one is free. If the plain name with stamp 20300102030405 is taken, the next
  // one ends in "20300102030405-2", then "-3".
  for (unsigned n = 1;; ++n) {
    const std::string name =
        n == 1 ? fmt::format("snapshot.jpg.legacy-{}", stamp) : fmt::format("snapshot.jpg.legacy-{}-{}", stamp, n);
    const fs::path target = data_dir / name;
    // No replace: a check followed by a plain rename could overwrite an archive made in between.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      kLog.info("lumetra: 基目录单相机时代残留预览图已改名留档（多相机模式不再读它）");
      return;
    }
    // Only a taken name is worth another round. Other errors would come back under the next name
    // too and keep the loop running, so they end it. `errno` is read before other calls can change
    // it.
    if (errno != EEXIST) {
      failure = std::error_code(errno, std::generic_category()).message();
      break;
    }
  }
  kLog.warn("lumetra: 基目录残留预览图留档失败（不影响录像与子目录新图读取）：{}", failure);
}

asio::awaitable<void> run_lumetra_supervisor(std::shared_ptr<hub::HubState> hub, SupervisorHooks hooks) {
  const auto executor = co_await asio::this_coro::executor;
  // The live-session claim loop starts once per hub, whichever run gets there first.
  const std::shared_ptr<LumetraState> wakes = hub->lumetra.get();
  // The exchange comes last in the condition, so the flag is set only by a run that has the hook
  // and the state. Being atomic, it lets just one of several runs through. The loop is detached
  // and is not stopped when this run ends, which is why a restarted run must not spawn it again.
  if (hooks.live_manager && wakes && !wakes->live_manager_started.exchange(true)) {
    asio::co_spawn(executor, hooks.live_manager(hub), asio::detached);
  }
  std::shared_ptr<LumetraRuntime> main = hub->lumetra_runtime.get();
  // The exception ends this run, and under the restart wrapper it is tried again after the pause,
  // by which time the runtime may be set.
  if (!main) throw std::runtime_error("the Lumetra runtime is not set");
  Supervisor supervisor(hub, std::move(main), std::move(hooks), executor);
  co_await supervisor.start();
  // The sleep begins after the cycle is done, so cycles never overlap, and a slow cycle delays the
  // next one: one that takes 3 s makes the period 8 s with the default timing.
  for (;;) {
    co_await supervisor.cycle();
    co_await supervisor.sleep();
  }
}

asio::awaitable<void> restart_lumetra_supervisor(std::function<asio::awaitable<void>()> run, RestartSeams seams) {
  runtime::RestartLoop loop;
  loop.make_task = std::move(run);
  loop.pause_after = runtime::doubling_pause(kRestartFirst, kRestartLongest, kRestartResetAfter);
  loop.clock = std::move(seams.clock);
  loop.sleep = std::move(seams.sleep);
  // Only reports how the run ended; the pause was already chosen when this is called. The cast
  // drops fractions of a second from the logged value.
  loop.on_end = [](runtime::RunEnd end) -> asio::awaitable<void> {
    const auto pause = std::chrono::duration_cast<std::chrono::seconds>(end.pause).count();
    switch (end.outcome.end) {
      case runtime::TaskEnd::kReturned: kLog.error("lumetra: 录像监督任务意外返回，{}s 后重启", pause); break;
      case runtime::TaskEnd::kCancelled:
        kLog.error("lumetra: 录像监督任务被取消（{}），{}s 后重启", end.outcome.text, pause);
        break;
      case runtime::TaskEnd::kThrew:
        kLog.error("lumetra: 录像监督任务异常结束（{}），{}s 后重启", end.outcome.text, pause);
        break;
    }
    co_return;
  };
  co_await runtime::run_restart_loop(std::move(loop));
}

asio::awaitable<void> lumetra_supervisor_task(std::shared_ptr<hub::HubState> hub, SupervisorHooks hooks) {
  std::shared_ptr<const Clock> clock = hub->clock_ptr();
  // The lambda keeps its own copies and hands new ones to the coroutine, whose parameters are
  // taken by value. Each run therefore starts with unmoved hooks, even though the run before it
  // moved its set into the Supervisor.
  co_await restart_lumetra_supervisor([hub, hooks] { return run_lumetra_supervisor(hub, hooks); },
                                      RestartSeams{.clock = std::move(clock), .sleep = {}});
}

}  // namespace corvane::lumetra
