/*
 * Cuts a clip from a camera's ring as a chain of awaited steps. cut_evidence_clip copies the
 * settings, lists and selects segments, finds ffmpeg, prepares the clip folder and the concat
 * list, runs ffmpeg and checks the size; a failure in one of these ends the cut with its own text.
 * Measuring the duration comes last and cannot fail the cut. Blocking file calls go through
 * on_pool, whose empty result is kept apart from an error the job itself reports. WorkFolder owns
 * the temporary folder while ffmpeg needs it.
 */
#include "core/vision/ingest/vision_clip.hpp"

#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

#include <stdlib.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "core/base/atomic_file.hpp"
#include "core/base/text.hpp"
#include "core/capture/ffmpeg_exec.hpp"
#include "core/capture/rtsp_url.hpp"
#include "core/lumetra/packages/package_ffmpeg.hpp"
#include "core/lumetra/recorder/recorder_failure.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/vision/ingest/ring_writer.hpp"

namespace corvane::vision {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ClipResult = std::expected<EvidenceClip, std::string>;

// How long the stderr reader may take to meet the end of the pipe once ffmpeg is gone.
constexpr std::chrono::seconds kReaderDrainLimit{10};
constexpr std::size_t kProbeOutputCap = 64 * 1024;
// Used both where the list is written and where its path is given to ffmpeg; the two must agree.
constexpr std::string_view kListFileName = "concat.txt";

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// Runs a job on the blocking pool; nullopt when it could not run to its end.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> on_pool(F job) {
  // An exception thrown by the job also ends as nullopt. The result is wrapped in std::optional,
  // which cannot hold void, so a job must return some value even when nobody reads it.
  try {
    co_return co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

bool remove_quietly(const fs::path& path) {
  std::error_code ec;
  // The error_code form does not throw. False covers both a file that was not there and one that
  // could not be removed.
  return fs::remove(path, ec);
}

// The private folder that holds the concat list; removed with its content when dropped.
class WorkFolder {
 public:
  WorkFolder() = default;
  explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
  // The source is left with an empty path, so only one of the two objects deletes the folder.
  // Declaring this constructor also rules out copies.
  WorkFolder(WorkFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  WorkFolder& operator=(WorkFolder&&) = delete;
  ~WorkFolder() { remove_now(); }

  const fs::path& path() const { return path_; }
  // Gives up ownership: the folder stays on disk and the caller must see to its removal.
  fs::path release() { return std::exchange(path_, {}); }
  void remove_now() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    // Clearing the path makes a second call, including the one from the destructor, do nothing.
    path_.clear();
  }

 private:
  // Empty means that no folder is owned.
  fs::path path_;
};

// Makes the private folder beside the clip and writes the list into it (0600, created exclusively).
Result<fs::path> write_concat_list(const fs::path& clip_folder, const std::string& list) {
  const fs::path base = clip_folder.empty() ? fs::path(".") : clip_folder;
  // mkdtemp replaces the six X in place, so the pattern must be a writable string and holds the
  // real folder name afterwards.
  std::string pattern = (base / ".clip-work-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(errno_text(errno));
  // Owned from the moment it exists, so a failed write of the list below removes the folder on
  // return.
  WorkFolder folder{fs::path(pattern)};
  const fs::path list_path = folder.path() / kListFileName;
  if (Status written = write_file_atomic(list_path, list); !written) return fail(written.error().text);
  return folder.release();
}

// The last line ffmpeg wrote, masked and cut to kClipTailChars.
std::string tail_line(const capture::StderrTail& tail) {
  const std::vector<std::string> lines = tail.lines();
  if (lines.empty()) return {};
  // The whole line is masked before it is cut, so the cut cannot fall inside an address that is
  // still to be masked.
  const std::string redacted = capture::redact_url_credentials(lines.back());
  return std::string(text::first_chars(redacted, kClipTailChars));
}

std::optional<double> parse_duration(std::string_view text) {
  text = text::trim_white(text);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "12.480000" with a line end gives 12.48, while "N/A" and
  // "12.5s" give none.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

double seconds_between(WallTime start, WallTime end) { return std::chrono::duration<double>(end - start).count(); }

struct FfmpegRun {
  std::optional<platform::ExitStatus> status;  // none: killed at the limit
  // Shared with the reader task, which holds its own reference and writes into it while ffmpeg
  // runs.
  std::shared_ptr<capture::StderrTail> tail = std::make_shared<capture::StderrTail>();
};

// Runs the concat ffmpeg; its stderr goes through the bounded tail reader. Past the limit the
// process group is killed and the child reaped.
asio::awaitable<Result<FfmpegRun>> run_concat(const fs::path& ffmpeg, std::vector<std::string> args,
                                              std::chrono::milliseconds limit) {
  platform::Command command{.program = ffmpeg.string(),
                            .args = std::move(args),
                            .env = platform::Environment::inherited(),
                            .std_in = platform::Input::null(),
                            .std_out = platform::Output::discard(),
                            .std_err = platform::Output::pipe()};
  auto child = platform::spawn(command);
  if (!child) co_return std::unexpected(child.error());
  FfmpegRun run;
  const auto executor = co_await asio::this_coro::executor;
  // The reader starts before the wait, since ffmpeg would block on a full stderr pipe if nobody
  // emptied it.
  const runtime::TaskHandle reader =
      runtime::TaskHandle::spawn(executor, capture::run_stderr_tail_reader(child->take_stderr_pipe(), run.tail));
  auto waited = co_await child->async_wait_for(limit);
  // Two cases meet here: the wait itself failed (no outer value), or the limit passed with the
  // child still running (no inner value). Both kill the tree and wait again so that the child is
  // reaped.
  if (!waited || !*waited) {
    (void)child->kill_tree(SIGKILL);
    (void)co_await child->async_wait_for(platform::kDefaultTimeout);
  }
  // Waiting for the reader lets the last stderr lines reach the tail before it is shown. The limit
  // covers a pipe that stays open although the child is gone.
  if (!(co_await reader.wait_ended(kReaderDrainLimit))) reader.abort();
  // A failed wait is reported only now, after the child and the reader have been dealt with.
  if (!waited) co_return std::unexpected(waited.error());
  run.status = *waited;
  co_return run;
}

// ffprobe's duration of the clip, when ffprobe sits beside the validated ffmpeg and answers.
asio::awaitable<std::optional<double>> probe_duration(const fs::path& clip, std::chrono::milliseconds limit) {
  // Each failure in here gives nullopt rather than an error, and the caller then falls back to the
  // window length.
  const std::optional<fs::path> ffmpeg = co_await capture::validate_ffmpeg_binary();
  if (!ffmpeg) co_return std::nullopt;
  const fs::path ffprobe = ffmpeg->parent_path() / "ffprobe";
  const auto present = co_await on_pool([ffprobe] {
    std::error_code ec;
    return fs::is_regular_file(ffprobe, ec);
  });
  if (!present || !*present) co_return std::nullopt;
  // These output options drop the section wrappers and the key, so stdout is the bare number that
  // parse_duration expects.
  platform::Command command{.program = ffprobe.string(),
                            .args = {"-v", "error", "-show_entries", "format=duration", "-of",
                                     "default=noprint_wrappers=1:nokey=1", clip.string()},
                            .env = platform::Environment::inherited(),
                            .std_in = platform::Input::null(),
                            .std_out = platform::Output::capture(kProbeOutputCap),
                            .std_err = platform::Output::discard()};
  auto ran = co_await platform::run_async(std::move(command), limit);
  if (!ran || !ran->success()) co_return std::nullopt;
  co_return parse_duration(ran->std_out);
}

}  // namespace

std::vector<lumetra::SegmentFile> select_clip_segments(const std::vector<lumetra::SegmentFile>& sorted,
                                                       WallTime window_start, WallTime window_end,
                                                       std::uint32_t segment_seconds, WallTime now) {
  std::vector<lumetra::SegmentFile> usable = lumetra::usable_segments(sorted, now, segment_seconds);
  if (!usable.empty()) {
    // back() is the newest only because the listing is sorted by time. With 60 s segments, a file
    // last written 20 s ago is dropped, and so is one written exactly 60 s ago.
    const WallTime newest_write = usable.back().modified;
    const auto length = std::chrono::seconds{segment_seconds};
    // An instant of write in the future is age 0: still being written.
    if (newest_write >= now || now - newest_write <= length) usable.pop_back();
  }
  std::vector<lumetra::SegmentFile> selected;
  for (std::size_t i = 0; i < usable.size(); ++i) {
    // Neighbours are taken after the newest segment was dropped, so the last one left has no next
    // and its end is estimated without one.
    const lumetra::SegmentFile* next = i + 1 < usable.size() ? &usable[i + 1] : nullptr;
    const WallTime end = lumetra::segment_end_estimate(usable[i], next, segment_seconds);
    // Touching is not overlapping. With segments starting at 12:00, 12:01 and 12:02 and a window
    // from 12:01 to 12:02, the first ends at the window start and the third begins at its end, so
    // only the second is selected.
    if (usable[i].start < window_end && end > window_start) selected.push_back(usable[i]);
  }
  return selected;
}

asio::awaitable<std::expected<EvidenceClip, std::string>> cut_evidence_clip(runtime::RwValue<RingSettings>& settings,
                                                                            std::string camera_id, fs::path clip_path,
                                                                            WallTime window_start, WallTime window_end,
                                                                            ClipOptions options) {
  fs::path ring_dir;
  std::uint32_t segment_seconds = 0;
  {
    // The values are copied out and the lock is released at the end of this block; holding it on
    // would keep writers of the settings waiting for the whole cut.
    auto held = co_await settings.read();
    ring_dir = camera_ring_dir(held->ring_root, camera_id);
    segment_seconds = held->segment_seconds;
  }
  // A window of zero length is refused as well.
  if (window_end <= window_start) co_return failure(kClipWindowText);
  const WallTime now = options.clock->wall_now();

  const auto listed = co_await on_pool([ring_dir] { return lumetra::list_segments_sorted(ring_dir); });
  // A listing job that did not finish is treated like an empty ring and ends with the same text.
  const std::vector<lumetra::SegmentFile> selected =
      listed ? select_clip_segments(*listed, window_start, window_end, segment_seconds, now)
             : std::vector<lumetra::SegmentFile>{};
  if (selected.empty()) co_return failure(kClipNoSegmentsText);

  const std::optional<fs::path> ffmpeg = co_await capture::validate_ffmpeg_binary();
  if (!ffmpeg) co_return failure(kClipNoFfmpegText);

  const fs::path clip_folder = clip_path.parent_path();
  // A clip path that is a bare file name has no parent, and there is nothing to create.
  if (!clip_folder.empty()) {
    // The job returns the error text, which keeps three outcomes apart: no value when the job did
    // not finish, an empty text on success, and the reason otherwise.
    const auto made = co_await on_pool([clip_folder]() -> std::string {
      std::error_code ec;
      fs::create_directories(clip_folder, ec);
      return ec ? ec.message() : std::string();
    });
    if (!made) co_return std::unexpected(fmt::format("{}{}", kClipFolderFailedPrefix, kBackgroundTaskFailedText));
    if (!made->empty()) co_return std::unexpected(fmt::format("{}{}", kClipFolderFailedPrefix, *made));
  }

  std::vector<fs::path> paths;
  paths.reserve(selected.size());
  for (const auto& segment : selected) paths.push_back(segment.path);
  const auto written = co_await on_pool(
      [clip_folder, list = lumetra::quote_concat_path(paths)] { return write_concat_list(clip_folder, list); });
  if (!written) co_return std::unexpected(fmt::format("{}{}", kClipListFailedPrefix, kBackgroundTaskFailedText));
  if (!*written) co_return std::unexpected(fmt::format("{}{}", kClipListFailedPrefix, written->error().text));
  // Takes over the folder that write_concat_list released, so later exits remove it even when an
  // exception ends the cut.
  WorkFolder work{**written};
  const fs::path list_path = work.path() / kListFileName;

  // "-safe 0" lets the concat demuxer accept absolute paths, and the whitelist limits the input to
  // local files; both must precede "-i". "-y" overwrites an existing clip, since ffmpeg has no
  // stdin to ask on. Nothing trims the output, so a 10 s window inside one 60 s segment yields
  // that whole segment.
  std::vector<std::string> args{"-hide_banner",    "-loglevel", "error", "-y", "-protocol_whitelist", "file", "-f",
                                "concat",          "-safe",     "0",     "-i", list_path.string(),    "-c",   "copy",
                                clip_path.string()};
  auto ran = co_await run_concat(*ffmpeg, std::move(args), options.ffmpeg_limit);
  // The folder goes before the result is examined, so the failure returns below need no cleanup of
  // their own. Capturing by reference works because the coroutine waits here; if the job does not
  // run, the destructor removes the folder.
  co_await on_pool([&work] {
    work.remove_now();
    return true;
  });

  if (!ran) co_return std::unexpected(fmt::format("{}{}", kClipStartFailedPrefix, ran.error().text));
  if (!ran->status || !ran->status->success()) {
    // ffmpeg may have left a partial clip, which must not remain under the final name.
    co_await on_pool([clip_path] { return remove_quietly(clip_path); });
    const std::string status =
        ran->status ? lumetra::exit_status_text(*ran->status)
                    : fmt::format("killed after {} s",
                                  std::chrono::duration_cast<std::chrono::seconds>(options.ffmpeg_limit).count());
    co_return std::unexpected(fmt::format("固化失败（{}）：{}", status, tail_line(*ran->tail)));
  }

  const auto size = co_await on_pool([clip_path]() -> std::uint64_t {
    std::error_code ec;
    const auto bytes = fs::file_size(clip_path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(bytes);
  });
  // An unreadable size counts as 0 and is refused below. The limit itself is refused too: 4096
  // bytes fail and 4097 pass.
  const std::uint64_t clip_bytes = size.value_or(0);
  if (clip_bytes <= kClipMinBytes) {
    co_await on_pool([clip_path] { return remove_quietly(clip_path); });
    co_return failure(kClipTooSmallText);
  }

  const std::optional<double> probed = co_await probe_duration(clip_path, options.ffprobe_limit);
  co_return EvidenceClip{clip_path, clip_bytes, probed.value_or(seconds_between(window_start, window_end))};
}

}  // namespace corvane::vision
