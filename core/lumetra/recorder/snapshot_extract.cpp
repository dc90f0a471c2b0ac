/*
 * Pulls one preview frame out of a closed recording segment with ffmpeg and puts it in place as
 * the snapshot file. The folder listing is narrowed to usable and then closed segments, which are
 * tried from the back of the list until one works or the attempts run out. Each try writes a temp
 * file and a rename publishes it, so a reader finds either the old picture or the new one. A
 * timeout ends the call, while other failures of a try move on to the next segment.
 */
#include "core/lumetra/recorder/snapshot_extract.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/capture/rtsp_url.hpp"
#include "core/lumetra/recorder/recorder_failure.hpp"
#include "core/lumetra/recorder/snapshot.hpp"
#include "core/lumetra/segments/recorder_helpers.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::lumetra {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The last line of ffmpeg's error output, credentials masked, at most 160 characters.
std::string last_error_line(std::string_view std_err) {
  // Masking runs over the whole text first, since cutting first could split a URL so that its
  // login is no longer recognised.
  const std::string masked = capture::redact_url_credentials(std_err);
  std::string_view text = masked;
  // Without this a closing newline would make the last line empty: "a\nb\n" must give "b".
  if (text.ends_with('\n')) text.remove_suffix(1);
  const std::size_t feed = text.rfind('\n');
  std::string_view line = feed == std::string_view::npos ? text : text.substr(feed + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(text::first_chars(line, kFailureDetailChars));
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

std::vector<std::string> snapshot_ffmpeg_args(const fs::path& segment, const fs::path& temp_file) {
  // -sseof is an input option and must stand before -i; it starts two seconds before the segment's
  // end. The -2 in the scale keeps the aspect ratio with an even height, so 1920x1080 becomes
  // 480x270. -y overwrites a temp file left by an earlier run.
  return {"-hide_banner", "-loglevel", "error", "-sseof", "-2",     "-i", segment.string(),  "-frames:v", "1", "-vf",
          "scale=480:-2", "-q:v",      "5",     "-f",     "image2", "-y", temp_file.string()};
}

asio::awaitable<Status> extract_snapshot(fs::path ffmpeg, fs::path folder, std::uint32_t segment_seconds,
                                         std::chrono::milliseconds limit, std::shared_ptr<const Clock> clock) {
  // One deadline covers the listing and all tries. It uses the steady clock, so a change of the
  // wall clock cannot stretch or cut it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::vector<SegmentFile> listed =
      co_await runtime::run_blocking([folder] { return list_segments_sorted(folder); });
  const std::vector<SegmentFile> usable = usable_segments(listed, clock->wall_now(), segment_seconds);
  // `closed` holds pointers to segments, so `usable` has to stay alive and unchanged until the
  // loop ends.
  const std::vector<const SegmentFile*> closed = closed_segments(usable, clock->wall_now(), segment_seconds);
  if (closed.empty()) co_return fail(coded_message("SNAP_NO_CLOSED_SEGMENT", "暂无已收尾片段可抽帧"));

  const fs::path temp_file = folder / kSnapshotTempFileName;
  const fs::path final_file = folder / kSnapshotFileName;
  std::string last_failure;
  std::size_t attempts = 0;
  // A `continue` also counts as an attempt, including one where ffmpeg did not start.
  for (auto it = closed.rbegin(); it != closed.rend() && attempts < kSnapshotAttempts; ++it, ++attempts) {
    // Each try gets only what is left: with a limit of 10 s and a first try that fails after 4 s,
    // the second may run 6 s. A remainder under one millisecond is cut to zero and counts as a
    // timeout.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) co_return fail(coded_message("SNAP_TIMEOUT", "抽帧超时"));
    platform::Command command;
    command.program = ffmpeg.string();
    command.args = snapshot_ffmpeg_args((*it)->path, temp_file);
    command.std_in = platform::Input::null();
    command.std_out = platform::Output::capture();
    command.std_err = platform::Output::capture();
    auto child = platform::spawn(command);
    if (!child) {
      last_failure = coded_message("SNAP_SPAWN_FAILED", fmt::format("抽帧进程启动失败：{}", child.error().text));
      continue;
    }
    // Awaited here rather than on the blocking pool, so that a cancelled recorder task (its stop)
    // kills and reaps the child at once instead of waiting for it up to the limit.
    auto ended = co_await platform::await_exit(*child, left);
    // The result has two layers: an error means the wait itself failed, an empty value that the
    // time ran out, and a value is the exit status.
    if (!ended) {
      last_failure = coded_message("SNAP_SPAWN_FAILED", fmt::format("抽帧进程启动失败：{}", ended.error().text));
      continue;
    }
    if (!*ended) {
      // await_exit killed the child's process group and reaped it.
      co_await runtime::run_blocking([temp_file] { remove_quietly(temp_file); });
      co_return fail(coded_message("SNAP_TIMEOUT", "抽帧超时"));
    }
    const platform::ExitStatus status = **ended;
    if (!status.success()) {
      co_await runtime::run_blocking([temp_file] { remove_quietly(temp_file); });
      last_failure = coded_message("SNAP_SEGMENT_UNREADABLE",
                                   fmt::format("抽帧失败（{}）：{}", exit_status_text(status),
                                               last_error_line(text::to_valid_utf8(child->take_stderr()))));
      continue;
    }
    const int rename_error = co_await runtime::run_blocking([temp_file, final_file] {
      if (std::rename(temp_file.c_str(), final_file.c_str()) == 0) return 0;
      // errno is saved before the cleanup, which may overwrite it.
      const int error = errno;
      remove_quietly(temp_file);
      return error;
    });
    if (rename_error == 0) co_return ok();
    last_failure = coded_message("SNAP_WRITE_FAILED",
                                 fmt::format("快照落盘改名失败：{}", std::system_category().message(rename_error)));
  }
  // Only the last try's failure is reported; each one replaces the message before it.
  co_return fail(last_failure);
}

}  // namespace corvane::lumetra
