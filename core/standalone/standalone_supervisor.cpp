#include "core/standalone/standalone_supervisor.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "core/base/instant.hpp"
#include "core/config/env_inputs.hpp"
#include "core/env/env_snapshot.hpp"
#include "core/hub/report_memory.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/segments/retention.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/net/url.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/timers.hpp"
#include "core/standalone/backend/outbox_upload.hpp"
#include "core/standalone/backend/standalone_binding.hpp"
#include "core/standalone/backend/standalone_heartbeat.hpp"
#include "core/standalone/files/job_files.hpp"
#include "core/standalone/files/pairing_stamp.hpp"
#include "core/standalone/files/standalone_audit.hpp"
#include "core/standalone/files/standalone_dir.hpp"
#include "core/standalone/files/standalone_outbox.hpp"
#include "core/standalone/runner/runner_cycle.hpp"
#include "core/standalone/runner/standalone_runner.hpp"

namespace corvane::standalone {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const logging::Logger kLog{"corvane_core::standalone::supervisor"};

constexpr std::chrono::hours kWindowSyncSpan{24};
constexpr std::chrono::seconds kWindowStartTolerance{3};

bool unset(const std::optional<std::string>& value) { return !value || value->empty(); }

struct RecorderSlot {
  std::string fingerprint;
  runtime::TaskHandle task;
};

class Supervisor {
 public:
  Supervisor(std::shared_ptr<hub::HubState> hub, StandaloneSupervisorHooks hooks, asio::any_io_executor executor)
      : hub_(std::move(hub)),
        hooks_(std::move(hooks)),
        executor_(std::move(executor)),
        clock_(hub_->clock()),
        // The first enabled pass runs its cloud cycle at once.
        last_cloud_cycle_(clock_.mono_now() - hooks_.timing.cloud_every) {}

  asio::awaitable<void> pass() {
    const config::HubConfig config = co_await hub_->config.copy();
    const config::StandaloneSection& settings = config.standalone;
    if (!settings.enabled) {
      stop_recorder();
      co_return;
    }
    const Result<fs::path> folder = standalone_dir();
    if (config.lumetra.enabled) {
      if (!conflict_reported_) {
        if (folder) {
          append_standalone_audit(
              *folder, "mode_conflict",
              json{{"detail", "独立模式与 WMS 模式同时开启，已拒绝启动独立监督任务；请在本机配置里二选一"}}, clock_);
        }
        kLog.error("standalone 与 WMS lumetra 同时启用（模式冲突）：拒绝启动独立监督任务，请二选一");
        conflict_reported_ = true;
      }
      stop_recorder();
      co_return;
    }
    conflict_reported_ = false;
    if (!folder) co_return;

    if (!index_) {
      index_ = load_local_index(*folder, clock_);
      outbox_ = load_event_outbox(*folder);
    }
    const fs::path data_dir = config::lumetra_data_dir(config.lumetra);
    if (!recovery_done_) {
      recovery_done_ = true;
      recover(config, *folder, data_dir);
    }
    refresh_pairing_stamp(config, *folder, clock_);
    if (!lan_started_) {
      lan_started_ = true;
      asio::co_spawn(executor_, serve_lan_retrieval(*folder, settings.lan_retrieval_port, hooks_.lan), asio::detached);
    }
    keep_recorder(config);
    trim(config.lumetra, data_dir);
    prune(*folder, data_dir);
    sweep_expired_retrieval_copies(*folder, clock_.wall_now());

    const bool cloud_set = !settings.supabase_url.empty() && !settings.supabase_anon_key.empty();
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(clock_.mono_now() - last_cloud_cycle_);
    if (cloud_set && since >= hooks_.timing.cloud_every) co_await cloud_cycle(config, *folder);
  }

  asio::awaitable<void> sleep() {
    if (hooks_.sleep) {
      co_await hooks_.sleep(hooks_.timing.pass);
    } else {
      co_await runtime::pause_for(hooks_.timing.pass);
    }
  }

 private:
  void stop_recorder() {
    if (!recorder_) return;
    // The task's own clean-up ends ffmpeg so that the last segment stays playable.
    recorder_->task.abort();
    recorder_.reset();
  }

  void recover(const config::HubConfig& config, const fs::path& folder, const fs::path& data_dir) {
    const std::vector<lumetra::SegmentFile> files = lumetra::list_segments_sorted(data_dir);
    WallTime at = clock_.wall_now();
    if (!files.empty()) {
      at = std::max_element(files.begin(), files.end(), [](const auto& a, const auto& b) {
             return a.start < b.start;
           })->start;
    }
    const std::vector<LocalSegment> closed = close_open_segments(*index_, at);
    for (const LocalSegment& segment : closed) {
      json body = build_hub_event("hub.segment_closed", config.hub.hub_id, &segment, json{{"recovered", true}}, clock_);
      (void)enqueue_hub_event(*outbox_, fmt::format("{}:{}:hub.segment_closed", segment.hub_local_id, segment.hub_seq),
                              "hub.segment_closed", std::move(body), clock_);
    }
    if (closed.empty()) return;
    (void)save_local_index(folder, *index_);
    kLog.warn("standalone 崩溃恢复：{} 段未关片段以最后帧关段（recovered）", closed.size());
  }

  void keep_recorder(const config::HubConfig& config) {
    const std::string fingerprint = standalone_recorder_fingerprint(config.lumetra);
    if (recorder_ && recorder_->fingerprint == fingerprint && !recorder_->task.finished()) return;
    stop_recorder();
    std::shared_ptr<lumetra::LumetraRuntime> runtime = hub_->lumetra_runtime.get();
    if (!runtime || !hooks_.start_recorder) return;
    recorder_ =
        RecorderSlot{fingerprint, hooks_.start_recorder(executor_, config.lumetra,
                                                        lumetra::recorder_credentials(config, config.lumetra.camera_id),
                                                        std::move(runtime))};
  }

  void trim(const config::LumetraSection& section, const fs::path& data_dir) {
    for (const std::string& name :
         standalone_trim_names(section, *index_, data_dir, clock_.wall_now(), ring_hours_notice_)) {
      std::error_code ignored;
      fs::remove(data_dir / name, ignored);
    }
  }

  void prune(const fs::path& folder, const fs::path& data_dir) {
    const std::size_t dropped = prune_local_index(*index_, lumetra::list_segments_sorted(data_dir));
    if (dropped == 0) return;
    (void)save_local_index(folder, *index_);
    kLog.info("standalone 本地索引移除 {} 段本机录像已清理的旧片段", dropped);
  }

  asio::awaitable<void> cloud_cycle(const config::HubConfig& config, const fs::path& folder) {
    last_cloud_cycle_ = clock_.mono_now();
    const config::StandaloneSection& settings = config.standalone;
    const StandaloneRestContext rest = new_standalone_rest_context(settings);
    const std::string& hub_id = config.hub.hub_id;

    co_await refresh_heartbeat_throttle(rest, settings.organization_id, fetched_throttle_, *hub_);
    const std::int64_t throttle =
        effective_heartbeat_throttle(fetched_throttle_, settings.heartbeat_db_throttle_minutes);
    co_await upload_standalone_outbox(rest, *outbox_);
    if (unset(settings.organization_id)) {
      if (std::optional<PairingState> stamp = read_standalone_pairing(folder)) {
        (void)co_await stamp_pairing_code(rest, hub_id, std::move(*stamp), *hub_);
      }
      co_await complete_standalone_binding(rest, hub_id, *hub_, folder);
    }
    if (heartbeat_due(last_heartbeat_at_, clock_.wall_now(), throttle)) {
      if (!unset(settings.hub_row_id)) {
        const std::shared_ptr<cloud::ReportMemory> memory =
            hub_->report_memory.get_or_make([&] { return std::make_shared<cloud::ReportMemory>(hub_->clock_ptr()); });
        co_await send_standalone_heartbeat(rest, *settings.hub_row_id, *hub_, memory->env, last_heartbeat_at_);
      }
      queue_heartbeat_event(*outbox_, hub_id, throttle, clock_);
    }
    if (unset(settings.hub_row_id)) co_return;
    co_await sync_segment_window_ids(rest, *settings.hub_row_id, *index_, clock_);
    (void)save_local_index(folder, *index_);
    co_await run_standalone_cycle(rest, settings, config, *index_,
                                  RunnerOptions{.clock = &clock_, .ffmpeg_limit = hooks_.ffmpeg_limit});
    (void)save_local_index(folder, *index_);
  }

  std::shared_ptr<hub::HubState> hub_;
  StandaloneSupervisorHooks hooks_;
  asio::any_io_executor executor_;
  const Clock& clock_;

  std::optional<RecorderSlot> recorder_;
  std::optional<LocalIndex> index_;
  std::optional<StandaloneOutbox> outbox_;
  MonoTime last_cloud_cycle_;
  std::optional<std::int64_t> fetched_throttle_;
  std::optional<WallTime> last_heartbeat_at_;
  bool lan_started_ = false;
  bool recovery_done_ = false;
  bool conflict_reported_ = false;
  lumetra::RingHoursNotice ring_hours_notice_;
};

}  // namespace

std::string standalone_recorder_fingerprint(const config::LumetraSection& section) {
  return fmt::format("standalone|{}|{}|{}|{}x{}@{}|cap{}|ring{}|seg{}", section.source_type, section.device,
                     section.camera_id.value_or(""), section.width, section.height, section.fps, section.disk_cap_gb,
                     section.ring_hours, section.segment_seconds);
}

std::vector<LocalSegment> close_open_segments(LocalIndex& index, WallTime at) {
  std::vector<LocalSegment> closed;
  for (LocalSegment& segment : index.segments) {
    if (segment.state != LocalSegmentState::kOpen) continue;
    segment.ended_at = at;
    segment.recovered = true;
    segment.state = LocalSegmentState::kAbnormal;
    closed.push_back(segment);
  }
  return closed;
}

asio::awaitable<void> sync_segment_window_ids(const StandaloneRestContext& rest, std::string hub_row_id,
                                              LocalIndex& index, const Clock& clock) {
  const WallTime to = clock.wall_now();
  const WallTime from = to - kWindowSyncSpan;
  Result<json> rows = co_await standalone_rest_call(
      rest, "GET", std::string(kWindowsTable),
      fmt::format("?hub_id=eq.{}&started_at=gte.{}&started_at=lt.{}"
                  "&select=id,started_at,tracking_id,status&order=started_at.asc&limit=500",
                  net::percent_encode(hub_row_id), net::percent_encode(runner_time_text(from)),
                  net::percent_encode(runner_time_text(to))));
  if (!rows || !rows->is_array()) co_return;
  for (const json& row : *rows) {
    const std::optional<std::string> id = text_member(row, "id");
    const std::optional<std::string> started_text = text_member(row, "started_at");
    if (!id || id->empty() || !started_text) continue;
    const Result<WallTime> started = parse_rfc3339(*started_text);
    if (!started) continue;
    for (LocalSegment& segment : index.segments) {
      if (!unset(segment.cloud_window_id)) continue;
      const auto apart = std::chrono::duration_cast<std::chrono::seconds>(segment.started_at - *started);
      if (apart >= kWindowStartTolerance || apart <= -kWindowStartTolerance) continue;
      segment.cloud_window_id = *id;
      const std::optional<std::string> tracking = text_member(row, "tracking_id");
      if (tracking && !tracking->empty() && segment.state == LocalSegmentState::kPendingBind) {
        segment.tracking_id = *tracking;
        segment.state = LocalSegmentState::kBound;
      }
      break;
    }
  }
}

std::vector<std::string> standalone_trim_names(const config::LumetraSection& section, const LocalIndex& index,
                                               const fs::path& data_dir, WallTime now,
                                               lumetra::RingHoursNotice& notice) {
  const std::vector<lumetra::SegmentFile> files = lumetra::list_segments_sorted(data_dir);
  std::set<std::string> protected_names;
  for (const LocalSegment& segment : index.segments) {
    if (segment.local_file_expired || segment.state == LocalSegmentState::kSplit ||
        segment.state == LocalSegmentState::kMerged) {
      continue;
    }
    protected_names.insert(segment.file_names.begin(), segment.file_names.end());
  }
  return lumetra::plan_retention_pass(files, protected_names, now, section, notice).delete_names;
}

std::size_t prune_local_index(LocalIndex& index, const std::vector<lumetra::SegmentFile>& files) {
  if (files.empty()) return 0;
  WallTime oldest = files.front().start;
  std::set<std::string_view> present;
  for (const lumetra::SegmentFile& file : files) {
    oldest = std::min(oldest, file.start);
    present.insert(file.name);
  }
  return std::erase_if(index.segments, [&](const LocalSegment& segment) {
    if (segment.state == LocalSegmentState::kOpen || !segment.ended_at || *segment.ended_at >= oldest) return false;
    return std::none_of(segment.file_names.begin(), segment.file_names.end(),
                        [&](const std::string& name) { return present.contains(name); });
  });
}

asio::awaitable<void> run_standalone_supervisor(std::shared_ptr<hub::HubState> hub, StandaloneSupervisorHooks hooks) {
  Supervisor supervisor(std::move(hub), std::move(hooks), co_await asio::this_coro::executor);
  for (;;) {
    try {
      co_await supervisor.pass();
    } catch (const boost::system::system_error& error) {
      // A cancellation ends the task; nothing else does.
      if (error.code() == asio::error::operation_aborted) throw;
      kLog.error("standalone 监督任务本轮异常（下轮继续）：{}", error.what());
    } catch (const std::exception& error) {
      kLog.error("standalone 监督任务本轮异常（下轮继续）：{}", error.what());
    }
    co_await supervisor.sleep();
  }
}

}  // namespace corvane::standalone
