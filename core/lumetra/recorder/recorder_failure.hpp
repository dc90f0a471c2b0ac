#pragma once
// Why an ffmpeg capture child ended, read from the newest lines of its standard error and its exit:
// the cause, advice for the user and ffmpeg's own error line. Pure functions; the recorder and the
// vision ingest classify their children with them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/process.hpp"

namespace corvane::lumetra {

enum class FfmpegFailureKind {
  OutputFile,         // the segment files could not be written
  Permission,         // the system refused access to the camera
  DeviceBusy,         // another program holds the camera
  DeviceGone,         // the camera is not there
  FormatUnsupported,  // the camera refuses the size, rate or format
  InputEnded,         // the input ended although ffmpeg reported no error
  Unknown,
};

// The name written into log lines, e.g. "DeviceBusy".
std::string_view failure_kind_name(FfmpegFailureKind kind);

struct FfmpegFailure {
  std::string message;                // advice for the user
  std::optional<std::string> detail;  // ffmpeg's error line, credentials masked, at most 160 characters
  FfmpegFailureKind kind = FfmpegFailureKind::Unknown;

  bool operator==(const FfmpegFailure&) const = default;
};

// The longest detail, in characters.
inline constexpr std::size_t kFailureDetailChars = 160;

// Classifies a child's end from its exit code and its stderr tail (the lines joined with '\n').
// An input read through a concat list is named by its (masked) address, as ffmpeg names a direct one.
FfmpegFailure classify_ffmpeg_stderr(std::int32_t exit_code, std::string_view stderr_text);

// The same from a reaped child's status and tail lines. A death by signal counts as a failed exit,
// so a killed child is never taken for an input that ended cleanly.
FfmpegFailure classify_child_end_for_tests(const platform::ExitStatus& status, const std::vector<std::string>& tail);

// "exit code: N", or "signal: N" for a child a signal ended.
std::string exit_status_text(const platform::ExitStatus& status);

// The WARN line for a failed read of a recorder child's standard error, after which the tail stops.
void log_recorder_stderr_read_error(std::string_view error);

}  // namespace corvane::lumetra
