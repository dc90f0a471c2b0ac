#include "core/lumetra/recorder/recorder_task.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/capture/ffmpeg_exec.hpp"
#include "core/capture/input_list.hpp"
#include "core/capture/recorder_args.hpp"
#include "core/capture/stderr_tail.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cameras/camera_list.hpp"
#include "core/lumetra/recorder/recorder_disk.hpp"
#include "core/lumetra/recorder/recorder_end.hpp"
#include "core/lumetra/recorder/recorder_failure.hpp"
#include "core/lumetra/recorder/recorder_launch.hpp"
#include "core/lumetra/recorder/snapshot.hpp"
#include "core/lumetra/recorder/snapshot_extract.hpp"
#include "core/lumetra/segments/capture_record.hpp"
#include "core/lumetra/segments/recorder_helpers.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "core/lumetra/segments/segment_name_wait.hpp"
#include "core/lumetra/segments/segment_tail.hpp"
#include "core/lumetra/shared_state/live_fork_registry.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/platform/capture_registry.hpp"
#include "core/platform/child_guard.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/timers.hpp"

namespace corvane::lumetra {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The missing folders of `folder`, each made 0700: pack video is for this account only. Folders
// that exist keep their mode (the user may have chosen a shared one).
std::error_code create_private_folders(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  fs::path partial;
  for (const fs::path& part : folder) {
    partial /= part;
    if (partial.empty() || fs::is_directory(partial, ec)) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  }
  return {};
}

const logging::Logger kLog{"corvane_core::lumetra"};

constexpr std::string_view kFfmpegMissingText =
    "录像组件异常（ffmpeg 不可用），录像无法启动；已自动记录，请发送诊断报告或联系支持，Hub 会持续自动重试";

// What one attempt worked out before the spawn.
struct AttemptPlan {
  capture::CaptureInputConfig capture;
  std::optional<capture::CaptureDevice> detected;  // the listing's pick for a blank uvc device
  std::vector<capture::CaptureDevice> devices;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  int stage = 0;
};

enum class AttemptOutcome { kRetry, kEnd };

class RecorderTask {
 public:
  explicit RecorderTask(RecorderTaskInputs inputs)
      : in_(std::move(inputs)), runtime_(*in_.runtime), timing_(in_.timing) {}

  asio::awaitable<void> run() {
    try {
      co_await record();
    } catch (...) {
      // A wait the task was cancelled in (a timer's, a channel's): the clean-up below runs.
      if (!corvane::runtime::is_cancellation(std::current_exception())) throw;
    }
    // Cancelled, or given up with the child already gone: let ffmpeg close its segment before it
    // is killed. The waits below must not be cut short by the cancellation that got us here.
    co_await asio::this_coro::reset_cancellation_state();
    if (child_.holds()) {
      (void)co_await child_.stop();
      // A child that had to be killed left its segment without an index.
      co_await remove_tails();
    }
  }

 private:
  asio::awaitable<void> record() {
    // Start.
    folder_ = lumetra_data_dir(in_.settings);
    co_await runtime_.set_data_dir(folder_);
    fingerprint_ =
        fmt::format("{}|secret:{}", settings_fingerprint(in_.settings), rtsp_credential_fingerprint(in_.credentials));
    co_await runtime_.set_camera_permission(CameraPermission::kOk);

    const std::string created = co_await runtime::run_blocking([folder = folder_]() -> std::string {
      const std::error_code ec = create_private_folders(folder);
      return ec ? ec.message() : std::string{};
    });
    if (!created.empty()) {
      co_await runtime_.set_recorder_status(RecorderState::kError, fmt::format("片段目录创建失败：{}", created));
      co_return;
    }
    // A child an earlier run left (the hub died while it wrote) ends before its folder is used again.
    co_await end_leftover_child();

    const auto snapshot_at =
        co_await runtime::run_blocking([path = folder_ / kSnapshotFileName]() -> std::optional<WallTime> {
          struct stat st{};
          if (::stat(path.c_str(), &st) != 0) return std::nullopt;
          return wall_time_of(st.st_mtim);
        });
    if (snapshot_at) co_await runtime_.record_snapshot_taken(*snapshot_at);

    backend_ = capture::capture_backend_for(in_.settings.source_type);
    if (!backend_) {
      co_await runtime_.set_recorder_status(RecorderState::kError,
                                            capture::unknown_source_type_text(in_.settings.source_type));
      co_return;
    }
    network_source_ = is_rtsp_source_type(in_.settings.source_type);

    while (co_await attempt() == AttemptOutcome::kRetry) {
    }
  }

  asio::awaitable<void> end_leftover_child() {
    const std::string label = camera_label();
    co_await runtime::run_blocking([folder = folder_, label] {
      const std::optional<CapturePidRecord> record = read_capture_pid_record(folder);
      if (!record || record->pid == 0) return;
      const auto pid = static_cast<pid_t>(record->pid);
      if (!platform::end_leftover_capture_process(pid, folder, capture::segment_output_pattern(folder))) return;
      kLog.warn("lumetra: {} 上次运行遗留的采集进程 pid {} 仍在运行，已令其收尾退出", label, pid);
      remove_capture_pid_record_naming(folder, record->pid);
    });
  }

  // Settles a segment a killed child (or a power cut) left without its index: rebuilt from its
  // frames with ffmpeg when it can be, else kept aside; never deleted while it holds frames.
  asio::awaitable<void> remove_tails() {
    std::optional<fs::path> ffmpeg;
    if (!ffmpeg_.empty()) ffmpeg = ffmpeg_;
    (void)co_await runtime::run_blocking(
        [folder = folder_, ffmpeg] { return settle_unfinished_tails(folder, ffmpeg); });
  }

  bool uvc() const { return in_.settings.source_type == "uvc"; }
  // The camera in log lines: its id, else its folder.
  std::string camera_label() const {
    const auto& id = in_.settings.camera_id;
    return fmt::format("相机 {}", id && !id->empty() ? *id : folder_.string());
  }
  bool device_blank() const { return text::trim_white(in_.settings.device).empty(); }

  asio::awaitable<void> pause(std::chrono::nanoseconds duration) { co_await runtime::pause_for(duration); }

  std::chrono::nanoseconds backoff_of(std::uint32_t failures) const {
    return recorder_restart_delay(failures).count() * timing_.backoff_second;
  }

  // One start of the child and its watch, up to the pause before the next.
  asio::awaitable<AttemptOutcome> attempt() {
    auto found = co_await capture::validate_ffmpeg_binary();
    if (!found) {
      if (!ffmpeg_missing_logged_) {
        ffmpeg_missing_logged_ = true;
        kLog.error("lumetra: ffmpeg 全部候选不可用（{}）", ffmpeg_candidates_summary());
      }
      co_await runtime_.set_recorder_status(RecorderState::kFfmpegMissing, std::string(kFfmpegMissingText));
      co_await runtime_.set_camera_permission(CameraPermission::kOk);
      counters_.failures = 0;
      co_await pause(timing_.ffmpeg_missing_retry);
      co_return AttemptOutcome::kRetry;
    }
    ffmpeg_missing_logged_ = false;
    ffmpeg_ = std::move(*found);
    if (!start_tails_settled_) {
      // What an earlier child killed mid-segment left (a crash, a power cut) is settled (it may
      // need ffmpeg) before the first child writes into the folder.
      start_tails_settled_ = true;
      co_await remove_tails();
    }

    AttemptPlan plan = co_await plan_attempt();
    if (!backend_->probe(plan.capture)) {
      std::string text = "没有发现可用的 USB 摄像头，请检查摄像头是否已插好";
      if (!plan.devices.empty()) {
        std::string names;
        for (const auto& device : plan.devices) {
          if (!names.empty()) names += "、";
          names += device.label;
        }
        text = fmt::format("只发现了屏幕录制设备（{}），没有可用的摄像头——请插好摄像头后自动恢复", names);
      }
      co_await runtime_.set_recorder_status(RecorderState::kNoCamera, std::move(text));
      co_await runtime_.set_camera_permission(CameraPermission::kOk);
      co_await pause(timing_.no_camera_retry);
      co_return AttemptOutcome::kRetry;
    }
    co_await runtime_.set_camera_access(CameraAccess::kUnknown);
    // A child started in the second the folder's newest segment began in would write over it.
    co_await pause(co_await wait_before_segment_writer(folder_, fmt::format("lumetra: {}", camera_label())));

    const std::optional<std::string> live_target = co_await live_fork_target();
    auto args = recorder_command_args(in_.settings, folder_, plan.capture, live_target);
    if (!args) {
      co_await runtime_.set_recorder_status(RecorderState::kError, args.error().text);
      co_return AttemptOutcome::kEnd;
    }

    platform::Command command;
    command.program = ffmpeg_.string();
    command.args = std::move(*args);
    command.std_in = platform::Input::null();
    command.std_out = platform::Output::discard();
    command.std_err = platform::Output::pipe();
    // However the hub ends (also SIGKILL, a lost display), ffmpeg is asked to close its segment.
    command.hub_death_signal = SIGINT;
    if (auto hidden = capture::hide_input_logins(command); !hidden) {
      counters_.failures += 1;
      co_await runtime_.set_recorder_status(failure_state(counters_.failures),
                                            fmt::format("录像进程启动失败：{}，将自动重试", hidden.error().text));
      co_await pause(backoff_of(counters_.failures));
      co_return AttemptOutcome::kRetry;
    }
    const MonoTime start_instant = runtime_.clock().mono_now();
    const WallTime start_time = runtime_.clock().wall_now();
    auto spawned = platform::spawn(command);
    if (!spawned) {
      counters_.failures += 1;
      co_await runtime_.set_recorder_status(failure_state(counters_.failures),
                                            fmt::format("录像进程启动失败：{}，将自动重试", spawned.error().text));
      co_await pause(backoff_of(counters_.failures));
      co_return AttemptOutcome::kRetry;
    }
    child_ = platform::GracefulChild(std::move(*spawned), timing_.stop_grace, camera_label(), folder_);

    co_return co_await watch(plan, start_instant, start_time);
  }

  // Steps from the configured camera to the capture input of this attempt: the listed device,
  // the node of a configured name, and the capture-mode ladder.
  asio::awaitable<AttemptPlan> plan_attempt() {
    AttemptPlan plan;
    const auto& settings = in_.settings;
    std::optional<std::string> detected_node;
    if (uvc() && device_blank()) {
      plan.devices =
          co_await capture::list_capture_devices(runtime_.capture_device_cache(), runtime_.clock(), in_.device_listing);
      plan.detected = first_camera_device(plan.devices);
      if (plan.detected) detected_node = plan.detected->id;
    }
    plan.capture = capture_input_config_for(settings, in_.credentials, detected_node);
    if (uvc() && !device_blank() && !text::trim_white(settings.device).starts_with("/dev/")) {
      // ffmpeg opens nodes, never names: a configured stable id or label becomes the listed node.
      const auto listed =
          co_await capture::list_capture_devices(runtime_.capture_device_cache(), runtime_.clock(), in_.device_listing);
      plan.capture.device = capture_device_node(settings.device, listed);
    }
    plan.width = settings.width;
    plan.height = settings.height;
    plan.fps = settings.fps;

    bool capture_auto = settings.capture_auto;
    if (counters_.reopen_stage == 1) {
      capture_auto = true;
    } else if (counters_.reopen_stage == 2) {
      capture_auto = false;
      if (uvc()) {
        if (auto device = capture::choose_uvc_device(plan.capture)) {
          const auto modes = co_await capture::list_capture_modes(runtime_.capture_mode_cache(), runtime_.clock(),
                                                                  *device, in_.mode_query);
          if (auto lower = pick_downgraded_mode(modes, settings.width, settings.height, settings.fps)) {
            plan.capture.width = plan.width = lower->width;
            plan.capture.height = plan.height = lower->height;
            plan.capture.fps = plan.fps = lower->fps;
          }
        }
      }
    }
    plan.capture.capture_auto = capture_auto;
    plan.stage = counters_.reopen_stage;
    co_return plan;
  }

  // Where the live view wants this camera's picture pushed, if anywhere.
  asio::awaitable<std::optional<std::string>> live_fork_target() {
    const auto& camera_id = in_.settings.camera_id;
    if (!camera_id) co_return std::nullopt;
    auto registry = co_await runtime_.live_forks()->read();
    co_return live_fork_lookup(*registry, *camera_id);
  }

  std::string quality_label(const AttemptPlan& plan) const {
    const auto& settings = in_.settings;
    if (network_source_) return "摄像头端画质";
    const bool lowered = plan.width != settings.width || plan.height != settings.height || plan.fps != settings.fps;
    if (plan.stage == 2 && lowered) return fmt::format("{}x{}@{} · 已自动降档", plan.width, plan.height, plan.fps);
    if (!plan.capture.capture_auto) return fmt::format("{}x{}@{}", plan.width, plan.height, plan.fps);
    return "驱动默认画质";
  }

  // The running child: registered, watched until it ends, and its end judged.
  asio::awaitable<AttemptOutcome> watch(const AttemptPlan& plan, MonoTime start_instant, WallTime start_time) {
    platform::Child& child = child_.child();
    platform::assign_async_child_to_job(child);
    std::optional<std::uint32_t> pid;
    if (child.pid() > 0) {
      pid = static_cast<std::uint32_t>(child.pid());
      co_await runtime_.set_recorder_pid(pid);
      platform::register_capture_process(child);
      co_await runtime::run_blocking(
          [folder = folder_, record = CapturePidRecord{*pid, folder_.string(), runtime_.clock().wall_now()}] {
            write_capture_pid_record(folder, record);
          });
    }

    auto tail = std::make_shared<capture::StderrTail>();
    const auto reader = runtime::TaskHandle::spawn(
        co_await asio::this_coro::executor,
        capture::run_stderr_tail_reader(child.take_stderr_pipe(), tail, log_recorder_stderr_read_error));

    const std::string status_text = uvc() && device_blank() && plan.detected
                                        ? fmt::format("正在录像（{} · {}）", plan.detected->label, quality_label(plan))
                                        : fmt::format("正在录像（{}）", quality_label(plan));
    co_await runtime_.set_recorder_status(RecorderState::kRecording, status_text);
    kLog.info("lumetra: ffmpeg 录像已启动（源 {}）", in_.settings.source_type);

    bool evidence_seen = false;
    bool gate_hit = false;
    MonoTime snapshot_mark = start_instant + timing_.snapshot_cadence;
    std::optional<std::string> last_snapshot_failure;

    std::optional<platform::ExitStatus> exit;
    for (;;) {
      auto polled = child.wait_for(std::chrono::milliseconds{0});
      if (!polled) {
        kLog.warn("lumetra: 监控 ffmpeg 状态失败：{}", polled.error().text);
        break;
      }
      if (*polled) {
        exit = **polled;
        break;
      }

      const MonoTime now = runtime_.clock().mono_now();
      if (now - snapshot_mark >= timing_.snapshot_cadence) {
        snapshot_mark = now;
        const Status taken = co_await extract_snapshot(ffmpeg_, folder_, in_.settings.segment_seconds,
                                                       timing_.snapshot_limit, runtime_.clock_ptr());
        if (taken) {
          co_await runtime_.record_snapshot_taken(runtime_.clock().wall_now());
          if (last_snapshot_failure) kLog.info("快照抽帧恢复，预览回到最新");
          last_snapshot_failure.reset();
        } else if (replace_if_changed(last_snapshot_failure, taken.error().text)) {
          // Recorded before it is announced: whoever reads the warning finds the reason in place.
          {
            auto info = co_await runtime_.snapshot_info_part().write();
            info->degraded_reason = taken.error().text;
          }
          kLog.warn("快照抽帧降级（预览变旧，录像不受影响）：{}", taken.error().text);
        }
      }

      const auto segments = co_await refresh_recorder_disk_state(folder_, in_.settings, runtime_);

      if (!evidence_seen) {
        if (has_fresh_segment(segments, start_time)) {
          evidence_seen = true;
          if (gate_hit) {
            gate_hit = false;
            co_await runtime_.set_camera_permission(CameraPermission::kOk);
            co_await runtime_.set_recorder_status(RecorderState::kRecording, status_text);
            kLog.info("lumetra: 帧证据恢复，录像回到 Recording 呈现");
          }
        } else if (!gate_hit &&
                   recording_overdue(start_time, runtime_.clock().wall_now(), in_.settings.segment_seconds)) {
          gate_hit = true;
          co_await runtime_.set_camera_permission(CameraPermission::kNoFrames);
          co_await runtime_.set_recorder_status(RecorderState::kError, std::string(kNoFramesText));
          kLog.error("lumetra: 帧证据门命中——spawn 后 {}s 无任何真实片段落盘（自检结论 {}），已落 error/{}",
                     2 * static_cast<std::uint64_t>(in_.settings.segment_seconds), "Unknown", "NoFrames");
        }
      }

      co_await pause(timing_.watch_round);
    }
    // The child has ended (or can no longer be asked); what is left of it is reaped.
    if (exit) (void)child_.release();

    co_return co_await child_ended(pid, start_instant, exit, *tail, reader);
  }

  asio::awaitable<AttemptOutcome> child_ended(std::optional<std::uint32_t> pid, MonoTime start_instant,
                                              std::optional<platform::ExitStatus> exit, const capture::StderrTail& tail,
                                              runtime::TaskHandle reader) {
    co_await runtime_.set_camera_permission(CameraPermission::kOk);
    if (pid) {
      platform::unregister_capture_process(static_cast<pid_t>(*pid));
      (void)co_await runtime_.clear_recorder_pid_if(*pid);
      co_await runtime::run_blocking([folder = folder_, p = *pid] { remove_capture_pid_record_naming(folder, p); });
    }
    // Before the next start opens a newer segment: a child that died by a signal (or whose end is
    // unknown) may have left its segment without an index; one that exited wrote it.
    if (!exit || exit->signal) co_await remove_tails();

    const auto ran = runtime_.clock().mono_now() - start_instant;
    ChildEnd end;
    end.status = exit;
    // The long-run rule counts in the timing record's length; the decision sees it in its own seconds.
    end.run_secs = ran >= timing_.long_run
                       ? kLongRunSecs
                       : std::min(std::chrono::duration_cast<std::chrono::seconds>(ran).count(), kLongRunSecs - 1);

    (void)co_await reader.wait_ended(timing_.reader_wait);
    std::string tail_text;
    for (const auto& line : tail.lines()) {
      if (!tail_text.empty()) tail_text += '\n';
      tail_text += line;
    }
    end.tail = tail_text;
    if (!tail_text.empty()) kLog.warn("ffmpeg stderr 尾部（已脱敏）：{}", capture::redact_url_credentials(tail_text));

    const EndDecision decision = decide_child_end(counters_, end, network_source_, in_.settings.capture_auto);
    if (decision.ladder_move) {
      kLog.warn("lumetra: 录像重开失败（{}），重开梯递进 stage {} → {}（下一轮换方式重试）",
                failure_kind_name(decision.kind), decision.ladder_move->first, decision.ladder_move->second);
    }

    switch (decision.trip) {
      case BreakerTrip::kPermission:
        co_await runtime_.set_restart_latch(fingerprint_);
        co_await runtime_.set_recorder_status(RecorderState::kError, decision.text);
        kLog.warn("lumetra: 权限/输入结束类失败连续 {} 次，熔断停拉（指纹闩已置）", counters_.permission_failures);
        co_return AttemptOutcome::kEnd;
      case BreakerTrip::kNetwork:
        co_await runtime_.set_restart_latch(fingerprint_);
        co_await runtime_.set_recorder_status(RecorderState::kError, decision.text);
        kLog.warn("lumetra: RTSP 输入结束（网络/对端类）失败连续 {} 次，熔断停拉（指纹闩已置）",
                  counters_.network_failures);
        co_return AttemptOutcome::kEnd;
      case BreakerTrip::kNone: break;
    }
    co_await runtime_.set_recorder_status(decision.state, decision.text);
    kLog.warn("lumetra: ffmpeg 退出（连续失败 {}），{}s 后重启", counters_.failures, decision.backoff.count());
    co_await pause(decision.backoff.count() * timing_.backoff_second);
    co_return AttemptOutcome::kRetry;
  }

  RecorderTaskInputs in_;
  LumetraRuntime& runtime_;
  const RecorderTiming timing_;
  fs::path folder_;
  std::string fingerprint_;
  std::unique_ptr<capture::CaptureBackend> backend_;
  bool network_source_ = false;
  fs::path ffmpeg_;
  bool start_tails_settled_ = false;
  RecorderCounters counters_;
  bool ffmpeg_missing_logged_ = false;
  platform::GracefulChild child_;
};

}  // namespace

asio::awaitable<void> run_lumetra_recorder(RecorderTaskInputs inputs) {
  RecorderTask task(std::move(inputs));
  co_await task.run();
}

}  // namespace corvane::lumetra
