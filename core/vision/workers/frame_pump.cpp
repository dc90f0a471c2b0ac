/*
 * Keeps one camera's ffmpeg running and hands its newest decoded picture to a shared slot. Each
 * pass of run_frame_pump resolves the input through choose_analysis_input while the registry is
 * held, looks for the ffmpeg binary, spawns the child and stays in pump_pictures until the pipe
 * ends or the stop flag is seen. Bytes pass from the pipe through the cutter to the JPEG decoder,
 * and from there to the slot. A failed step or an ended run leads to a wait and another pass; the
 * attempt counter carried between passes sets that wait, except for the fixed one when no ffmpeg
 * is found.
 */
#include "core/vision/workers/frame_pump.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "core/capture/ffmpeg_exec.hpp"
#include "core/capture/input_list.hpp"
#include "core/logging/logging.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/run_on.hpp"
#include "core/runtime/timers.hpp"
#include "core/vision/ingest/ring_writer.hpp"
#include "core/vision/ingest/vision_ingest_timing.hpp"
#include "core/vision/ingest/vision_roster_sync.hpp"
#include "core/vision/ingest/vision_source.hpp"

namespace corvane::vision {

namespace asio = boost::asio;

namespace {

const logging::Logger kLog{"corvane_core::vision::vision_detect_runtime"};

constexpr std::size_t kBufferReserve = 262'144;
constexpr std::size_t kReadChunk = 32'768;
// Compared after the complete pictures are cut out, so it bounds one unfinished picture. A read
// adds at most 32768 bytes, so the buffer can reach 4227072 bytes before it is cleared.
constexpr std::size_t kBufferLimit = 4'194'304;

// Whether the pipe became readable before `limit` passed. Only readiness is awaited, never the
// bytes, so a timer that wins the race cannot drop data; it runs on a strand of its own.
asio::awaitable<bool> readable_within(asio::posix::stream_descriptor& pipe, std::chrono::nanoseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // as_tuple delivers an error as a value instead of an exception, so a failed pipe wait still
  // settles the race with index 0.
  auto first = co_await runtime::race(
      pipe.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable)),
      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // A failed readiness wait counts as readable: the read that follows reports the error.
  co_return first.index() == 0;
}

// Reads ffmpeg's output until the pipe ends, fails, ffmpeg is found gone after a silent slice, or
// the stop flag is seen; publishes the newest picture of every read.
asio::awaitable<void> pump_pictures(platform::Child& child, UniqueFd stdout_pipe, FrameSlot& slot,
                                    const std::atomic<bool>& stop, const FramePumpOptions& options) {
  // release() gives up the descriptor so that `pipe` alone closes it when the coroutine ends; two
  // owners would close it twice.
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, stdout_pipe.release());
  boost::system::error_code ec;
  // read_some below is a synchronous call: on a blocking descriptor, a false readiness report
  // would hold up the whole runtime thread.
  pipe.non_blocking(true, ec);
  if (ec) co_return;
  MjpegCutter cutter(kBufferReserve);
  JpegDecoder decoder;
  std::array<char, kReadChunk> chunk{};
  const Clock& clock = *options.clock;

  while (!stop.load()) {
    if (!co_await runtime::on_own_strand(readable_within(pipe, options.timings.read_slice))) {
      // The pipe normally ends with ffmpeg, but a descendant that inherited the write end would
      // keep it open and no eof would come.
      if (!child.running()) co_return;
      continue;
    }
    const std::size_t got = pipe.read_some(asio::buffer(chunk), ec);
    // Readiness was reported but nothing was there; this is not the end of the pipe, so wait
    // again.
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec || got == 0) co_return;  // end of the pipe (eof) or a read error
    cutter.append(std::string_view(chunk.data(), got));

    std::shared_ptr<const DetectorFrame> newest;
    // Empties the cutter before publishing: if one read completes three pictures and the third is
    // damaged, the second is the one published.
    while (auto jpeg = cutter.next()) {
      auto frame = decode_jpeg_frame(decoder, *jpeg, clock.wall_now());
      // An undecodable picture is dropped without a line: a damaged frame of a live stream.
      if (frame) newest = std::make_shared<const DetectorFrame>(std::move(*frame));
    }
    if (newest) slot.publish(std::move(newest), clock);
    // Garbage without a complete picture: start over with a buffer of the usual size.
    if (cutter.pending().size() > kBufferLimit) cutter.clear();
  }
}

// Stays at the maximum, because wrapping would start the failure count again at 0.
std::uint32_t next_attempt(std::uint32_t attempt) {
  return attempt == std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1;
}

}  // namespace

Result<std::vector<std::string>> choose_analysis_input(const VisionRingState& state,
                                                       const capture::VisionSourceEntry& source) {
  // Read once, so that the source check and the adapter look-up below act on the same setting.
  const bool dev_sources = state.dev_sources_enabled.load();
  // A value here is a refusal, not an adapter, and ends the choice with its text.
  if (auto refusal = adapter_for_code(source, dev_sources)) return fail(std::move(*refusal));
  const std::shared_ptr<SourceAdapter> adapter = ingest_adapter_for(state, source.adapter_code, dev_sources);
  if (!adapter) return failf("不认识的接入方式「{}」", source.adapter_code);
  const SourceCapabilities capabilities = adapter->capabilities();
  if (!capabilities.sub_stream && !capabilities.main_stream) return fail(std::string(kNoAnalysisStreamText));
  return adapter->resolve(source, false);
}

// The arguments are taken by value because the coroutine outlives the call that starts it;
// references could dangle at the first suspension.
asio::awaitable<void> run_frame_pump(std::string camera_id, std::shared_ptr<VisionRingState> ring,
                                     std::shared_ptr<FrameSlot> slot, std::shared_ptr<std::atomic<bool>> stop,
                                     FramePumpOptions options) {
  const PumpTimings& timings = options.timings;
  const Clock& clock = *options.clock;
  const auto wait = [&](std::chrono::nanoseconds duration) -> asio::awaitable<void> {
    if (options.wait) return options.wait(duration);
    return runtime::pause_for(duration);
  };
  // The count from restart_backoff is a number of units: a count of 5 with a backoff_second of 10
  // ms waits 50 ms.
  const auto backoff = [&](std::uint32_t attempt) { return timings.backoff_second * restart_backoff(attempt).count(); };
  std::uint32_t attempt = 0;

  while (!stop->load()) {
    // The row and credentials are used inside the callback and the result leaves by value, so
    // nothing points into the registry once it is released.
    Result<std::vector<std::string>> input =
        ring->with_registry([&](IngestRegistry& registry) -> Result<std::vector<std::string>> {
          const auto row = std::find_if(registry.rows.begin(), registry.rows.end(),
                                        [&](const VisionCameraRow& r) { return r.id == camera_id; });
          if (row == registry.rows.end()) return failf("没有找到这台摄像头（{}），请先登记", camera_id);
          // A refusal stored on the row wins, even when credentials for the camera are present.
          if (row->credential_refusal) return fail(*row->credential_refusal);
          std::optional<capture::RtspCredentials> credentials;
          if (const auto found = registry.credentials.find(camera_id); found != registry.credentials.end()) {
            credentials = found->second;
          }
          return choose_analysis_input(*ring, vision_source_from_row(*row, std::move(credentials)));
        });
    if (!input) {
      kLog.debug("vision detect pump: 相机 {} 分析入参不可用：{}", camera_id, input.error().text);
      co_await wait(backoff(attempt));
      attempt = next_attempt(attempt);
      continue;
    }

    const std::optional<std::filesystem::path> ffmpeg = co_await capture::validate_ffmpeg_binary();
    if (!ffmpeg) {
      // Drops the arguments, which may hold credentials, before the long wait; the next pass
      // resolves them again. The attempt count is left as it is.
      input = {};
      co_await wait(timings.no_ffmpeg_wait);
      continue;
    }

    // Error output is discarded because nobody reads it here: an undrained pipe would fill up and
    // block ffmpeg.
    platform::Command command{.program = ffmpeg->string(),
                              .args = capture::with_live_decoding(std::move(*input)),
                              .working_dir = std::nullopt,
                              .env = platform::Environment::inherited(),
                              .std_in = platform::Input::null(),
                              .std_out = platform::Output::pipe(),
                              .std_err = platform::Output::discard()};
    // ffmpeg applies options to the file named after them, so the output options must follow the
    // input.
    command.args.insert(command.args.end(), std::begin(kFramePumpOutputArgs), std::end(kFramePumpOutputArgs));
    // If hiding the logins fails, nothing is spawned; the error takes the same path as a failed
    // start.
    const Status hidden = capture::hide_input_logins(command);
    auto child = hidden ? platform::spawn(command) : Result<platform::Child>(std::unexpected(hidden.error()));
    command = {};  // the arguments may hold credentials: keep them no longer than needed
    if (!child) {
      kLog.warn("vision detect pump: 相机 {} ffmpeg 启动失败：{}", camera_id, child.error().text);
      co_await wait(backoff(attempt));
      attempt = next_attempt(attempt);
      continue;
    }
    const MonoTime started = clock.mono_now();
    co_await pump_pictures(*child, child->take_stdout_pipe(), *slot, *stop, options);

    // pump_pictures can return while ffmpeg still runs, for example on a read error, so each run
    // ends with a kill. The reaping wait is bounded and its result does not hold up the next pass.
    if (child->kill_tree(SIGKILL)) (void)co_await platform::await_exit(*child, timings.reap_limit);
    // Checked before the back-off, so a stopped pump does not sit through a restart wait.
    if (stop->load()) break;
    const auto ran = std::chrono::duration_cast<std::chrono::seconds>(clock.mono_now() - started);
    // Whole seconds are compared, so 119.9 s counts as 119 and is short. With the default limit,
    // attempt 6 becomes 7 after a 40 s run and 1 after 130 s. The count rises before this wait,
    // but after the wait when the input or the start fails.
    attempt = ran >= timings.long_run ? 1 : next_attempt(attempt);
    co_await wait(backoff(attempt));
  }
}

}  // namespace corvane::vision
