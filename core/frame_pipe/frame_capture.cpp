/*
 * Takes one picture from a camera and either queues it or records and reports a failure code.
 * capture_frame picks the source: read_snapshot for a snapshot file, grab_stream for a network
 * stream. Both return a Shot, so queueing and error handling exist once, at the end of
 * capture_frame. File work goes to the blocking pool and ffmpeg is awaited with a time limit, so
 * the calling task's thread is not held up. The modification times in the context carry over
 * between calls and keep an unchanged snapshot from being queued twice.
 */
#include "core/frame_pipe/frame_capture.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

#include <sys/stat.h>

#include <fmt/core.h>

#include "core/base/atomic_file.hpp"
#include "core/base/text.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/capture/ffmpeg_exec.hpp"
#include "core/capture/input_list.hpp"
#include "core/capture/recorder_args.hpp"
#include "core/capture/rtsp_url.hpp"
#include "core/logging/logging.hpp"
#include "core/platform/private_temp_dir.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::frame_pipe {
namespace {

const logging::Logger kLog{"corvane_core::framepipe"};

constexpr std::size_t kGrabOutputCap = 64 * 1024;
constexpr std::size_t kStderrExcerptChars = 200;

struct Picture {
  std::string jpeg;
  WallTime captured_at{};
};

using Shot = std::variant<Picture, std::string_view>;  // the picture or a failure code

WallTime to_wall(const struct timespec& at) {
  // The nanoseconds matter: capture_frame compares these times for equality, and whole seconds
  // would hide a second write within the same second.
  return WallTime{std::chrono::seconds{at.tv_sec} + std::chrono::nanoseconds{at.tv_nsec}};
}

// The snapshot file as it is, stamped with its modification time (now when that cannot be read).
Shot read_snapshot(const config::FrameCameraEntry& entry, const Clock& clock) {
  const std::filesystem::path path = entry.source_ref;
  struct stat info{};
  // The time is read before the bytes. If the file is replaced in between, the new picture carries
  // the old time and is merely queued again next time; in the other order an old picture could
  // carry the new time, and the new one would be skipped.
  const WallTime captured_at = ::stat(path.c_str(), &info) == 0 ? to_wall(info.st_mtim) : clock.wall_now();
  auto bytes = read_whole_file(path);
  if (!bytes) {
    kLog.warn("framepipe: usb 快照读取失败（相机 {}，{}）：{}", entry.camera_id, entry.source_ref,
              errno_text(bytes.error()));
    return kFrameSourceUnavailable;
  }
  return Picture{std::move(*bytes), captured_at};
}

boost::asio::awaitable<Shot> grab_stream(const config::FrameCameraEntry& entry, const std::string& url,
                                         const FrameCaptureContext& context) {
  const Clock& clock = context.shared.clock();
  // effective_source_url may hand back the configured text unchanged, so the scheme is checked
  // here, before a file is made or ffmpeg started. The log line leaves the address out.
  if (!is_rtsp_url(url)) {
    kLog.warn("framepipe: 摄像头地址不是 rtsp:// 或 rtsps://，不抓取（相机 {}）", entry.camera_id);
    co_return kFrameCaptureFailed;
  }
  const std::optional<std::filesystem::path> ffmpeg = co_await capture::validate_ffmpeg_binary();
  if (!ffmpeg) co_return kFrameSourceUnavailable;

  std::string name = "framepipe-";
  // The camera id becomes part of a file name, so it is sanitized before use.
  capture::push_sanitized_chars(name, entry.camera_id);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch());
  name += fmt::format("-{}-", millis.count());
  // Random characters after the millisecond: two grabs of one camera may start in the same one.
  auto file = co_await runtime::run_blocking([&] { return platform::create_unique_private_temp_file(name, ".jpg"); });
  if (!file) {
    kLog.warn("framepipe: ffmpeg 拉起失败（相机 {}）：{}", entry.camera_id, file.error().text);
    co_return kFrameCaptureFailed;
  }

  platform::Command command;
  command.program = ffmpeg->string();
  command.args = frame_grab_args(url, text::to_valid_utf8(file->native()));
  command.std_in = platform::Input::null();
  command.std_out = platform::Output::capture(kGrabOutputCap);
  command.std_err = platform::Output::capture(kGrabOutputCap);
  // Starts as an error because both branches below replace it; a failure to hide the logins is
  // then handled like a failed start.
  Result<platform::RunResult> ran = std::unexpected(Error{});
  // Has to run before the command is moved into run_async. When it fails, ffmpeg is not started at
  // all.
  if (const Status hidden = capture::hide_input_logins(command); !hidden) {
    ran = std::unexpected(hidden.error());
  } else {
    ran = co_await platform::run_async(std::move(command), context.grab_limit);
  }

  // Failure is the default, and only a non-empty file replaces it. From here no branch returns
  // early, so the temporary file is removed at the end whatever the outcome.
  Shot shot = kFrameCaptureFailed;
  if (!ran) {
    kLog.warn("framepipe: ffmpeg 拉起失败（相机 {}）：{}", entry.camera_id,
              capture::redact_url_credentials(ran.error().text));
  } else if (ran->timed_out) {
    kLog.warn("framepipe: ffmpeg 单帧抓取超时（相机 {}）", entry.camera_id);
  } else if (!ran->status.success()) {
    // Redacted before it is shortened: a cut through the middle of a URL could leave a piece that
    // redaction no longer recognizes.
    const std::string redacted = capture::redact_url_credentials(ran->std_err);
    kLog.warn("framepipe: ffmpeg 单帧抓取失败（相机 {}）：{}", entry.camera_id,
              text::first_chars(redacted, kStderrExcerptChars));
  } else {
    // ffmpeg overwrote the file made for it; an empty one means it wrote no picture.
    auto bytes = co_await runtime::run_blocking([&] { return read_whole_file(*file); });
    // The capture time is left blank here and filled in after the clean-up.
    if (bytes && !bytes->empty()) shot = Picture{std::move(*bytes), {}};
  }
  // An error while deleting is ignored, so it cannot turn a good picture into a failure.
  co_await runtime::run_blocking([&] {
    std::error_code ignored;
    std::filesystem::remove(*file, ignored);
  });
  // A grabbed frame has no usable file time of its own, so it gets the time at which the grab was
  // finished.
  if (auto* picture = std::get_if<Picture>(&shot)) picture->captured_at = clock.wall_now();
  co_return shot;
}

}  // namespace

std::string effective_source_url(const config::FrameCameraEntry& entry,
                                 const std::optional<config::CameraLogin>& login) {
  std::optional<capture::RtspCredentials> credentials;
  if (login) credentials = capture::RtspCredentials{login->username, login->password};
  auto url = capture::build_rtsp_url(entry.source_ref, credentials);
  // The unchanged text still has to pass is_rtsp_url before grab_stream gives it to ffmpeg.
  if (!url) return entry.source_ref;
  return std::move(*url);
}

bool is_rtsp_url(std::string_view url) {
  return text::ascii_istarts_with(url, "rtsp://") || text::ascii_istarts_with(url, "rtsps://");
}

std::vector<std::string> frame_grab_args(std::string url, std::string output_path) {
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error"};
  for (std::string& arg : capture::with_live_decoding(capture::rtsp_url_input_args(std::move(url)))) {
    args.push_back(std::move(arg));
  }
  // ffmpeg applies options to the file named after them, so these stand between the input and the
  // output path. A height of -2 keeps the proportions and rounds to an even number: 1920x1080
  // becomes 640x360. "-y" is needed because the output file already exists, and with no input
  // ffmpeg could not be told to overwrite it.
  for (const char* arg : {"-frames:v", "1", "-vf", "scale=640:-2", "-q:v", "5", "-y"}) args.emplace_back(arg);
  args.push_back(std::move(output_path));
  return args;
}

// The entry is taken by value because the coroutine suspends several times; the context is only
// referenced and must outlive the call.
boost::asio::awaitable<void> capture_frame(config::FrameCameraEntry entry, FrameCaptureContext& context) {
  const std::string key = camera_key(entry.origin, entry.camera_id);
  std::optional<config::CameraLogin> login;
  // Only cameras of this origin get a login looked up; for others the URL is built from
  // `source_ref` without one.
  if (entry.origin == "vision")
    login = config::lookup_rtsp_credentials(context.config, entry.camera_id, entry.nvr_host);
  const std::string url = effective_source_url(entry, login);

  Shot shot = kFrameCaptureFailed;
  if (entry.source_kind == config::FrameSourceKind::kUsbSnapshot) {
    shot = co_await runtime::run_blocking([&] { return read_snapshot(entry, context.shared.clock()); });
  } else {
    shot = co_await grab_stream(entry, url, context);
  }

  if (auto* picture = std::get_if<Picture>(&shot)) {
    if (entry.source_kind == config::FrameSourceKind::kUsbSnapshot) {
      const auto seen = context.usb_snapshot_times.find(key);
      // An unchanged file ends the call quietly, with neither a queued frame nor an error. The
      // test is for equality, so a file with an earlier time than before still counts as new.
      if (seen != context.usb_snapshot_times.end() && seen->second == picture->captured_at) co_return;
      context.usb_snapshot_times[key] = picture->captured_at;
    }
    // Requested only once the picture is ready, so the queue is not held during a slow grab.
    auto held = co_await context.queue.write();
    queue_pending_frame(
        *held, PendingFrame{entry.origin, entry.camera_id, std::move(picture->jpeg), picture->captured_at, false});
    co_return;
  }

  const std::string_view code = std::get<std::string_view>(shot);
  // The status is stored before the report is sent. The report is awaited as well and only its
  // result dropped, so capture_frame returns after that attempt has ended.
  co_await context.shared.record_frame_error(entry.origin, entry.camera_id, std::string(code),
                                             context.shared.clock().wall_now());
  // Fire and forget: the code stays in the status map whatever becomes of the report.
  (void)co_await lumetra::hub_authenticated_post(context.api, std::string(kReportPath),
                                                 frame_failure_report(entry.origin, entry.camera_id, code), false);
}

}  // namespace corvane::frame_pipe
