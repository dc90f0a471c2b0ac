#include "core/vision/ingest/vision_ingest_supervisor.hpp"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/capture/ffmpeg_exec.hpp"
#include "core/capture/input_list.hpp"
#include "core/capture/rtsp_url.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/recorder/recorder_failure.hpp"
#include "core/lumetra/recorder/recorder_launch.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "core/lumetra/segments/segment_name_wait.hpp"
#include "core/lumetra/segments/segment_tail.hpp"
#include "core/platform/capture_registry.hpp"
#include "core/platform/child_guard.hpp"
#include "core/platform/process.hpp"
#include "core/records/edge_files.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/timers.hpp"
#include "core/vision/ingest/ring_writer.hpp"
#include "core/vision/ingest/vision_ingest_clock.hpp"
#include "core/vision/ingest/vision_source.hpp"
#include "core/vision/onvif/onvif_media.hpp"

namespace corvane::vision {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

const logging::Logger kLog{"corvane_core::vision::vision_ingest"};

constexpr std::string_view kNvrChannelSourceType = "nvr_channel";

asio::awaitable<void> publish(runtime::RwValue<IngestStatus>& status, IngestState state, std::string text) {
  auto held = co_await status.write();
  held->state = state;
  held->status_text = std::move(text);
}

// Aborts a helper task when the supervisor ends, however it ends.
struct AbortOnExit {
  runtime::TaskHandle task;
  AbortOnExit() = default;
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;
  ~AbortOnExit() { task.abort(); }
};

// One started writer. Dropped while the child runs (the supervisor task was cancelled), the guard
// sends SIGINT and a detached reaper ends the child; the stderr reader then meets the end of the
// pipe and ends too, so ffmpeg can still write its last lines while it closes the segment.
// The writer in the capture registry while it runs, so that the program's exit asks it to close its
// segment (the exit sweep) like the recorders' children.
struct CaptureRegistration {
  pid_t pid = 0;
  CaptureRegistration() = default;
  explicit CaptureRegistration(const platform::Child& child) : pid(child.pid()) {
    platform::register_capture_process(child);
  }
  CaptureRegistration(CaptureRegistration&& other) noexcept : pid(std::exchange(other.pid, 0)) {}
  CaptureRegistration& operator=(CaptureRegistration&& other) noexcept {
    if (this != &other) {
      if (pid > 0) platform::unregister_capture_process(pid);
      pid = std::exchange(other.pid, 0);
    }
    return *this;
  }
  ~CaptureRegistration() {
    if (pid > 0) platform::unregister_capture_process(pid);
  }
};

struct RunningWriter {
  platform::GracefulChild child;
  CaptureRegistration registered;
  std::shared_ptr<StderrTail> tail = std::make_shared<StderrTail>();
  runtime::TaskHandle reader;
  MonoTime started{};
  MonoTime last_trim{};
  std::optional<LiveSplit> split;
  bool planned_restart = false;
};

bool has_text(const std::optional<std::string>& text) { return text && !text::trim_white(*text).empty(); }

// An ONVIF camera that may record from its registered address when the device cannot be enumerated.
bool may_fall_back_to_registered_address(const capture::VisionSourceEntry& source) {
  if (source.source_type == kNvrChannelSourceType) return false;
  const bool registered = has_text(source.stream_main) || !text::trim_white(source.source_ref).empty();
  return registered && (!source.channel_no || *source.channel_no < 1);
}

// The status text of a writer that exited on its own. Credentials of stream addresses that reach
// it through ffmpeg's lines are masked, whatever the classifier kept.
std::string exit_text(const std::optional<platform::ExitStatus>& exit, const StderrTail& tail) {
  if (!exit || (!exit->code && !exit->signal)) return std::string(kIngestExitUnknownText);
  // A death by a signal is classified as the shell reports it, 128 + the signal.
  const std::int32_t code = exit->code ? *exit->code : 128 + *exit->signal;
  const std::string joined = fmt::format("{}", fmt::join(tail.lines(), "\n"));
  const lumetra::FfmpegFailure failure = lumetra::classify_ffmpeg_stderr(code, joined);
  std::string text =
      fmt::format("拉流进程意外退出（{}）：{}，将自动重启", lumetra::exit_status_text(*exit), failure.message);
  if (failure.detail) text += fmt::format("（ffmpeg 报错：{}）", *failure.detail);
  return capture::redact_url_credentials(text);
}

// Lists the ring folder on the blocking pool.
asio::awaitable<std::vector<lumetra::SegmentFile>> list_ring(const fs::path& folder) {
  co_return co_await runtime::run_blocking([folder] { return lumetra::list_segments_sorted(folder); });
}

// Deletes the expired segments of one listing of the ring folder. Only entries the listing produced
// are touched, by the path it found them at: a plain file of the ring folder or of one sub-folder,
// never a link.
asio::awaitable<void> trim_ring(std::vector<lumetra::SegmentFile> listed, const RingSettings& settings,
                                const Clock& clock) {
  const auto ring_seconds = static_cast<std::int64_t>(std::min(settings.ring_seconds, kMaxRingSeconds));
  const std::vector<std::string> expired =
      lumetra::expired_ring_segments(listed, clock.wall_now(), ring_seconds, settings.segment_seconds);
  if (expired.empty()) co_return;
  std::vector<lumetra::SegmentFile> doomed;
  for (auto& segment : listed) {
    if (std::find(expired.begin(), expired.end(), segment.name) != expired.end()) doomed.push_back(std::move(segment));
  }
  co_await runtime::run_blocking([doomed = std::move(doomed)] {
    for (const auto& segment : doomed) {
      std::error_code ec;
      fs::remove(segment.path, ec);
      if (ec) kLog.warn("vision ingest: 环修剪删除 {} 失败（下轮再试）：{}", segment.name, ec.message());
    }
  });
}

}  // namespace

asio::awaitable<void> run_ingest_supervisor(capture::VisionSourceEntry source, RingSettings settings,
                                            std::shared_ptr<VisionRingState> state,
                                            std::shared_ptr<runtime::RwValue<IngestStatus>> status,
                                            std::shared_ptr<std::atomic<bool>> stop, IngestTiming timing,
                                            std::shared_ptr<const Clock> clock) {
  const auto executor = co_await asio::this_coro::executor;
  const fs::path ring_dir = camera_ring_dir(settings.ring_root, source.id);
  const bool dev_sources = state->dev_sources_enabled.load();

  if (auto refusal = adapter_for_code(source, dev_sources)) {
    co_await publish(*status, IngestState::kFailed, std::move(*refusal));
    co_return;
  }
  const std::shared_ptr<SourceAdapter> adapter = ingest_adapter_for(*state, source.adapter_code, dev_sources);
  if (!adapter) {
    // The record check refuses every code without an adapter; this only guards against the two
    // drifting apart.
    co_await publish(*status, IngestState::kFailed, fmt::format("不认识的接入方式「{}」", source.adapter_code));
    co_return;
  }
  if (Status made = edge::ensure_private_folder(ring_dir); !made) {
    co_await publish(*status, IngestState::kFailed, fmt::format("片段环目录创建失败：{}", made.error().text));
    co_return;
  }

  AbortOnExit clock_task;
  if (source.adapter_code == kGenericOnvifRtspCode) {
    clock_task.task = runtime::TaskHandle::spawn(executor, run_camera_clock_check(source, state, stop, timing, clock));
  }

  std::uint32_t failures = 0;
  bool ffmpeg_missing_logged = false;
  bool tails_settled = false;
  const auto backoff_wait = [&](std::chrono::seconds backoff) { return timing.backoff_second * backoff.count(); };

  while (!stop->load()) {
    if (source.adapter_code == kGenericOnvifRtspCode) {
      const std::shared_ptr<OnvifRtspAdapter>& onvif = state->onvif_adapter();
      // Shares the adapter's ownership: the cache lives as long as the adapter.
      std::shared_ptr<OnvifResolutionCache> cache(onvif, &onvif->cache());
      OnvifRequestOptions options;
      options.clock = clock;
      auto resolved = co_await resolve_source_streams(source, std::move(cache), std::move(options));
      if (resolved) {
        kLog.info("vision ingest: 源 {} ONVIF 枚举到 {} 条通道", source.id, resolved->stream_count);
      } else {
        const std::string text = resolved.error().error.display();
        if (may_fall_back_to_registered_address(source)) {
          kLog.warn("vision ingest: 源 {} ONVIF 枚举失败（回落登记地址拉流）：{}", source.id, text);
        } else {
          ++failures;
          const auto backoff = restart_backoff(failures);
          co_await publish(*status, IngestState::kFailed, fmt::format("{}，将自动重试", text));
          kLog.warn("vision ingest: 源 {} ONVIF 枚举/选流失败（连续失败 {}），{}s 后重试：{}", source.id, failures,
                    backoff.count(), text);
          co_await sleep_unless_stopped(backoff_wait(backoff), *stop, timing.slice);
          continue;
        }
      }
      if (stop->load()) break;
    }

    if (source.adapter_code == kHubUvcCode && !uvc_device_named(source)) {
      co_await publish(*status, IngestState::kStarting, std::string(kIngestNoUvcDeviceText));
      co_await sleep_unless_stopped(timing.no_device_wait, *stop, timing.slice);
      continue;
    }

    const std::optional<fs::path> ffmpeg = co_await capture::validate_ffmpeg_binary();
    if (!ffmpeg) {
      if (!ffmpeg_missing_logged) {
        kLog.error("vision_ingest: ffmpeg 全部候选不可用（{}）", lumetra::ffmpeg_candidates_summary());
        ffmpeg_missing_logged = true;
      }
      co_await publish(*status, IngestState::kFailed, std::string(kIngestNoFfmpegText));
      co_await sleep_unless_stopped(timing.no_ffmpeg_wait, *stop, timing.slice);
      continue;
    }
    ffmpeg_missing_logged = false;
    if (!tails_settled) {
      // What a writer killed mid-segment left (a crash, a power cut, the one before) is rebuilt or
      // kept aside before the next writer opens a segment beside it.
      tails_settled = true;
      (void)co_await runtime::run_blocking(
          [ring_dir, found = *ffmpeg] { return lumetra::settle_unfinished_tails(ring_dir, found); });
    }

    // A writer started in the second the ring's newest segment began in would write over it.
    co_await sleep_unless_stopped(
        co_await lumetra::wait_before_segment_writer(ring_dir, fmt::format("vision ingest: 源 {}", source.id)), *stop,
        timing.slice);
    if (stop->load()) break;

    auto ring_args = build_ring_ffmpeg_args(*adapter, source, ring_dir, settings.segment_seconds);
    if (!ring_args) {
      ++failures;
      const auto backoff = restart_backoff(failures);
      co_await publish(*status, IngestState::kFailed, fmt::format("{}，将自动重试", ring_args.error().text));
      kLog.warn("vision ingest: 源 {} 拼拉流参数失败（连续失败 {}），{}s 后重试", source.id, failures, backoff.count());
      co_await sleep_unless_stopped(backoff_wait(backoff), *stop, timing.slice);
      continue;
    }

    RunningWriter writer;
    if (source.adapter_code == kHubUvcCode) writer.split = live_split_source(*state, source.id);
    platform::Command command{.program = ffmpeg->string(),
                              .args = add_live_split_args(std::move(*ring_args), writer.split),
                              .working_dir = std::nullopt,
                              .env = platform::Environment::inherited(),
                              .std_in = platform::Input::null(),
                              .std_out = platform::Output::discard(),
                              .std_err = platform::Output::pipe(),
                              // However the hub ends, ffmpeg is asked to close its segment.
                              .hub_death_signal = SIGINT};
    const Status hidden = capture::hide_input_logins(command);
    auto child = hidden ? platform::spawn(command) : Result<platform::Child>(std::unexpected(hidden.error()));
    command = {};  // the arguments may hold credentials: keep them no longer than needed
    if (!child) {
      ++failures;
      co_await publish(*status, IngestState::kStarting,
                       fmt::format("拉流进程启动失败：{}，将自动重试", child.error().text));
      co_await sleep_unless_stopped(backoff_wait(restart_backoff(failures)), *stop, timing.slice);
      continue;
    }
    UniqueFd stderr_pipe = child->take_stderr_pipe();
    writer.registered = CaptureRegistration(*child);
    writer.child =
        platform::GracefulChild(std::move(*child), timing.stop_grace, fmt::format("视觉源 {}", source.id), ring_dir);
    writer.reader = runtime::TaskHandle::spawn(executor, run_stderr_tail_reader(std::move(stderr_pipe), writer.tail));

    std::string running_text(kIngestRunningText);
    if (source.adapter_code == kGenericRtspCode && !has_text(source.stream_sub)) {
      running_text += kSingleStreamNote;
    }
    co_await publish(*status, IngestState::kRunning, std::move(running_text));
    writer.started = clock->mono_now();
    writer.last_trim = writer.started - timing.first_trim_offset;

    std::optional<platform::ExitStatus> exit;
    for (;;) {
      if (stop->load()) {
        (void)co_await writer.child.stop();
        break;
      }
      if (!writer.child.child().running()) {
        platform::Child ended = writer.child.release();
        if (auto reaped = ended.wait_for(std::chrono::milliseconds{0}); reaped && *reaped) exit = **reaped;
        break;
      }
      if (source.adapter_code == kHubUvcCode) {
        if (live_split_source(*state, source.id) != writer.split) {
          writer.planned_restart = true;
          // A writer that had to be killed left its segment without an index.
          const Result<platform::ExitStatus> stopped = co_await writer.child.stop();
          if (!stopped || stopped->signal) tails_settled = false;
          break;
        }
      }

      // The ring is listed when the trim is due, and that one listing also gives the status its
      // newest segment: a segment lasts far longer than a trim period, and each listing is a trip
      // through the blocking pool and a folder read, for every camera.
      if (clock->mono_now() - writer.last_trim >= timing.trim_every) {
        writer.last_trim = clock->mono_now();
        std::vector<lumetra::SegmentFile> listed = co_await list_ring(ring_dir);
        const std::vector<lumetra::SegmentFile> usable =
            lumetra::usable_segments(listed, clock->wall_now(), settings.segment_seconds);
        if (!usable.empty()) {
          auto held = co_await status->write();
          held->newest_segment = usable.back().start;
        }
        co_await trim_ring(std::move(listed), settings, *clock);
      }
      // One timer a tick, not one a slice: the stop flag is read at the top of every tick, and the
      // roster sync aborts the task as it sets the flag, which ends this wait at once.
      co_await runtime::pause_for(timing.watch_tick);
    }

    // The child is gone: its last lines are read unless the reader lags behind.
    (void)co_await writer.reader.wait_ended(timing.tail_wait);
    writer.reader.abort();
    if (stop->load()) break;
    if (writer.planned_restart) {
      kLog.info("vision ingest: 源 {} 直播分流请求变化，计划内重启重拼参数（不计失败、不退避）", source.id);
      continue;
    }

    // A writer that died by a signal (or whose end is unknown) may have left its segment without
    // an index; one that exited wrote it.
    if (!exit || exit->signal) tails_settled = false;

    const auto ran = std::chrono::duration_cast<std::chrono::seconds>(clock->mono_now() - writer.started);
    failures = ran >= timing.long_run ? 1 : failures + 1;
    const auto backoff = restart_backoff(failures);
    co_await publish(*status, IngestState::kStarting, exit_text(exit, *writer.tail));
    kLog.warn("vision ingest: 源 {} ffmpeg 退出（连续失败 {}），{}s 后重启", source.id, failures, backoff.count());
    co_await sleep_unless_stopped(backoff_wait(backoff), *stop, timing.slice);
  }

  clock_task.task.abort();
  if (stop->load()) co_await publish(*status, IngestState::kStopped, std::string(kIngestStoppedText));
}

}  // namespace corvane::vision
