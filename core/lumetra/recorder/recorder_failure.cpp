/*
 * Turns the stderr of an ended ffmpeg process into a failure kind, a text for the user and one
 * quoted line of detail. Listed inputs are renamed first, and both the kind and the detail are
 * then taken from that renamed text. The kind comes from searching the lower-cased whole, whereas
 * the detail keeps its original case and is masked before it is shortened. The exit code matters
 * just when no known wording is found.
 */
#include "core/lumetra/recorder/recorder_failure.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/capture/input_list.hpp"
#include "core/capture/rtsp_url.hpp"
#include "core/logging/logging.hpp"

namespace corvane::lumetra {
namespace {

const logging::Logger kLog{"corvane_core::lumetra"};

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Lines split at '\n', a trailing '\r' dropped from each; no empty line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into `text` and must not outlive it. "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

// Prefers the last line with "error" that is not ffmpeg's closing summary about output files, as
// an earlier line tends to name the cause. The summary is used if no other error line exists, then
// simply the last line. Empty input gives none.
std::optional<std::string_view> detail_line(const std::vector<std::string_view>& lines) {
  if (lines.empty()) return std::nullopt;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string lower = text::ascii_lower(*it);
    if (contains(lower, "error") && !lower.starts_with("error opening output files:")) return *it;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (contains(text::ascii_lower(*it), "error")) return *it;
  }
  return lines.back();
}

// The order of the tests decides when several wordings occur. "Error opening output file x:
// Permission denied" is an output failure, not a camera permission one, because output wording is
// tested first. `lower` must already be lower case, since the words are compared exactly.
FfmpegFailureKind decide_kind(std::int32_t exit_code, std::string_view lower) {
  using enum FfmpegFailureKind;
  if (contains_any(lower, {"error opening output", "not overwriting", "no space left", "read-only file system"})) {
    return OutputFile;
  }
  if (contains_any(lower, {"busy", "in use", "could not run graph"})) return DeviceBusy;
  // EIO reads "I/O error" in some C libraries and "Input/output error" in glibc.
  if (contains(lower, "error opening input") && contains_any(lower, {"i/o error", "input/output error"})) {
    return DeviceBusy;
  }
  if (contains(lower, "no such device")) return DeviceGone;
  if (contains(lower, "not found")) return DeviceGone;
  if (contains_any(lower, {"permission", "not authorized", "operation not permitted", "denied"})) return Permission;
  // Both word groups must occur, though not necessarily on the same line, so a bare "invalid
  // argument" does not blame the picture format.
  if (contains_any(lower, {"not supported", "invalid argument"}) &&
      contains_any(lower, {"framerate", "frame rate", "video_size", "resolution", "format"})) {
    return FormatUnsupported;
  }
  // Wording outranks the code: exit 0 with "busy" in the text was already returned as DeviceBusy,
  // and exit 0 with no known wording means the input ended.
  return exit_code == 0 ? InputEnded : Unknown;
}

std::string_view message_for(FfmpegFailureKind kind) {
  switch (kind) {
    case FfmpegFailureKind::OutputFile:
      return "录像文件没能写进磁盘（磁盘空间不足或片段目录不可写）——请检查片段目录所在磁盘的剩余空间，处理好后录像会自动恢复";
    case FfmpegFailureKind::Permission:
      return "多半是摄像头权限被系统拒绝——请确认运行 Hub 的用户有权访问摄像头设备（例如属于 video 组）；改好后把打包录像关掉再打开一次";
    case FfmpegFailureKind::DeviceBusy:
      return "摄像头被其它程序占用了——请关掉正在用摄像头的程序（视频会议、摄像头 App 等），录像会自动恢复";
    case FfmpegFailureKind::DeviceGone:
      return "摄像头找不到了（可能被拔掉或换了接口）——请重新插好摄像头，录像会自动恢复";
    case FfmpegFailureKind::FormatUnsupported:
      return "摄像头不支持当前设置的分辨率或帧率——请把打包录像的分辨率或帧率调低一档";
    case FfmpegFailureKind::InputEnded:
      return "摄像头画面中途断了（多为摄像头权限被系统收回、或摄像头被其它程序接管）——请确认摄像头权限与摄像头连接，录像会自动恢复";
    case FfmpegFailureKind::Unknown: break;
  }
  return "录像进程异常退出";
}

}  // namespace

std::string_view failure_kind_name(FfmpegFailureKind kind) {
  // Indexed by the enum's numeric value, so the names must stay in the enum's declaration order.
  // at() throws for a value beyond the table.
  static constexpr std::array<std::string_view, 7> kNames = {
      "OutputFile", "Permission", "DeviceBusy", "DeviceGone", "FormatUnsupported", "InputEnded", "Unknown"};
  return kNames.at(static_cast<std::size_t>(kind));
}

FfmpegFailure classify_ffmpeg_stderr(std::int32_t exit_code, std::string_view raw_stderr) {
  // Owns the text that the views below point into, so it has to live until the detail has been
  // copied.
  const std::string named = capture::name_listed_inputs(raw_stderr);
  const std::string_view stderr_text = named;
  const std::string lower = text::ascii_lower(stderr_text);
  const auto lines = split_lines(stderr_text);
  FfmpegFailure failure;
  failure.kind = decide_kind(exit_code, lower);
  failure.message = std::string(message_for(failure.kind));
  if (const auto line = detail_line(lines)) {
    // Masking precedes the cut, because a URL cut in the middle might no longer be recognised and
    // could leave part of its credentials in the detail.
    const std::string masked = capture::redact_url_credentials(*line);
    failure.detail = std::string(text::first_chars(masked, kFailureDetailChars));
  }
  return failure;
}

FfmpegFailure classify_child_end_for_tests(const platform::ExitStatus& status, const std::vector<std::string>& tail) {
  std::string text;
  // Joins without a trailing line feed, the same form as the tail of a real child end.
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (i > 0) text += '\n';
    text += tail[i];
  }
  // A signal leaves no exit code; any non-zero code classifies it as a failed exit.
  const std::int32_t code = status.code.value_or(-1);
  return classify_ffmpeg_stderr(code, text);
}

std::string exit_status_text(const platform::ExitStatus& status) {
  // A signal takes precedence over a code, so signal 9 gives "signal: 9"; with neither present the
  // text is "exit code: -1".
  if (status.signal) return fmt::format("signal: {}", *status.signal);
  return fmt::format("exit code: {}", status.code.value_or(-1));
}

void log_recorder_stderr_read_error(std::string_view error) {
  kLog.warn("读取录像进程 stderr 失败，尾部回收停止：{}", error);
}

}  // namespace corvane::lumetra
