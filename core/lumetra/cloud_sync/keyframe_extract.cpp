/*
 * Finds the recording that covers a moment and pulls a single picture out of it.
 * locate_keyframe_source builds on locate_segment_offset and yields a list index and an offset;
 * the caller turns the index into a path and hands both to extract_keyframe. That coroutine runs
 * its steps strictly in order: find ffmpeg, make the folder, wait for the child, then read the
 * picture into memory before the folder guard deletes it.
 */
#include "core/lumetra/cloud_sync/keyframe_extract.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/capture/ffmpeg_exec.hpp"
#include "core/capture/recorder_args.hpp"
#include "core/lumetra/cloud_api/lumetra_hub_api.hpp"
#include "core/platform/private_temp_dir.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::lumetra {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTagChars = 64;

std::chrono::nanoseconds seconds_of(std::uint32_t s) { return std::chrono::seconds{s}; }

// Removes the grab's folder however the grab ends (a cancelled one included).
struct FolderGuard {
  fs::path folder;
  ~FolderGuard() {
    std::error_code ignored;
    // The error_code form reports a failed removal without throwing, since an exception leaving a
    // destructor would end the process.
    if (!folder.empty()) fs::remove_all(folder, ignored);
  }
};

// At most `cap` bytes of the file; a longer file is an error.
Result<std::string> read_capped(const fs::path& path, std::size_t cap) {
  // A symbolic link at the final path component makes the open fail, and the descriptor is not
  // inherited by programs started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return failf("读取关键帧失败：{}", errno_text(errno));
  UniqueFd owned(fd);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failf("读取关键帧失败：{}", errno_text(errno));
    }
    if (n == 0) break;
    // Checked before the append, so the string never grows past the cap; a file of exactly the cap
    // is accepted.
    if (bytes.size() + static_cast<std::size_t>(n) > cap) {
      return failf("读取关键帧失败：关键帧超过 {} MiB", cap / (1024 * 1024));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

// The returned pointer refers into the caller's vector and is valid only while that vector is left
// unchanged. A moment equal to a segment's end estimate is outside that segment.
std::optional<std::pair<const SegmentFile*, double>> locate_segment_offset(const std::vector<SegmentFile>& segments,
                                                                           WallTime moment,
                                                                           std::uint32_t segment_seconds) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const SegmentFile& segment = segments[i];
    const SegmentFile* next = i + 1 < segments.size() ? &segments[i + 1] : nullptr;
    if (segment.start <= moment && moment < segment_end_estimate(segment, next, segment_seconds)) {
      // The cast cuts off fractions of a millisecond: 12.3456 s into the segment becomes 12345 ms
      // and then 12.345.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(moment - segment.start).count();
      return std::pair{&segment, static_cast<double>(ms) / 1000.0};
    }
  }
  return std::nullopt;
}

KeyframeSource locate_keyframe_source(const std::vector<SegmentFile>& segments, WallTime moment,
                                      std::uint32_t segment_seconds, WallTime now) {
  const double limit = 2.0 * segment_seconds;
  // A segment can hold the moment by its end estimate and still be passed over here: with 60 s
  // segments an offset of 120 is accepted, while 120.001 falls through to the Gone and NotYet
  // checks.
  if (const auto found = locate_segment_offset(segments, moment, segment_seconds); found && found->second <= limit) {
    std::size_t index = 0;
    while (index < segments.size() && segments[index].name != found->first->name) ++index;
    return {KeyframeSourceKind::Found, index, found->second};
  }
  for (const SegmentFile& segment : segments) {
    if (segment.start > moment) return {KeyframeSourceKind::Gone};
  }
  // With 60 s segments a moment 119 s old is NotYet and one 120 s old is Gone. A moment ahead of
  // the clock gives a negative age and so is NotYet.
  if (now - moment < 2 * seconds_of(segment_seconds)) return {KeyframeSourceKind::NotYet};
  return {KeyframeSourceKind::Gone};
}

std::string keyframe_offset_text(double offset) { return fmt::format("{:.3f}", offset); }

boost::asio::awaitable<Result<std::string>> extract_keyframe(fs::path segment, std::string tag, double offset,
                                                             KeyframeGrabOptions options) {
  const auto ffmpeg = co_await capture::validate_ffmpeg_binary();
  if (!ffmpeg) co_return fail(std::string(kKeyframeNoFfmpeg));

  // A folder of its own per grab: the tag comes from the cloud, so it only names a file in there.
  auto made = co_await runtime::run_blocking([] { return platform::make_private_temp_subdir(); });
  if (!made) co_return failf("生成关键帧启动失败：{}", made.error().text);
  FolderGuard guard{*made};
  std::string name = "lumetra-kf-";
  std::string clean;
  capture::push_sanitized_chars(clean, tag);
  // Cut before the extension is added, so a long tag cannot push out the .jpg ending.
  if (clean.size() > kTagChars) clean.resize(kTagChars);
  name += clean + ".jpg";
  const fs::path output = guard.folder / name;

  platform::Command command;
  command.program = ffmpeg->string();
  // With -ss ahead of -i, ffmpeg seeks in the input instead of decoding and discarding everything
  // before the offset. The arguments are separate strings, so spaces in a path need no quoting.
  command.args = {"-hide_banner",
                  "-loglevel",
                  "error",
                  "-ss",
                  keyframe_offset_text(offset),
                  "-i",
                  segment.string(),
                  "-frames:v",
                  "1",
                  "-q:v",
                  "3",
                  "-y",
                  output.string()};
  command.std_in = platform::Input::null();
  command.std_out = platform::Output::discard();
  command.std_err = platform::Output::discard();
  auto child = platform::spawn(command);
  if (!child) co_return failf("生成关键帧启动失败：{}", child.error().text);
  const auto ended = co_await platform::await_exit(*child, options.limit);
  if (!ended) co_return failf("生成关键帧启动失败：{}", ended.error().text);
  // The wait has two layers: an error means the wait itself failed, while an empty value means the
  // time limit passed.
  if (!*ended) {
    co_return failf("生成关键帧启动失败：ffmpeg 超过 {} 秒未结束",
                    std::chrono::duration_cast<std::chrono::seconds>(options.limit).count());
  }
  if (!(*ended)->success()) co_return fail(std::string(kKeyframeGrabFailed));
  // The read is awaited inside this frame, so the guard still holds the folder until the bytes are
  // in memory. A zero exit that left no file ends as a read error, but an empty file comes back as
  // an empty string, which the caller must check for.
  co_return co_await runtime::run_blocking([output] { return read_capped(output, kSnapshotImageCap); });
}

}  // namespace corvane::lumetra
