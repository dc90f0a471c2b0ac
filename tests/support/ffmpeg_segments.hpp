#pragma once
// Running Debian's ffmpeg on a built argument list in tests: start it, wait for the segment files it
// writes (folder polled against a deadline), stop it the way an operator does (SIGINT: ffmpeg
// finishes the open segment) and look into the results with ffprobe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/platform/process.hpp"

namespace corvane::testing {

inline constexpr std::chrono::seconds kFfmpegDeadline{60};

// ffmpeg with `args` (stdin /dev/null, stderr captured). Fails the test on a start error.
platform::Child start_ffmpeg(std::vector<std::string> args);

// The "seg-*.mp4" files of `folder`, sorted by name (so by start time).
std::vector<std::filesystem::path> segment_files(const std::filesystem::path& folder);

// Waits until `folder` holds at least `count` segment files. False when `child` ends first or the
// deadline passes.
bool wait_for_segments(const std::filesystem::path& folder, std::size_t count, platform::Child& child,
                       std::chrono::seconds deadline = kFfmpegDeadline);

// SIGINT, then waits for the exit; an ffmpeg still running after the deadline is killed and the
// result is none. Returns the captured stderr too (credentials masked).
struct StopResult {
  std::optional<platform::ExitStatus> status;
  std::string std_err;
};
StopResult stop_with_sigint(platform::Child& child, std::chrono::seconds deadline = kFfmpegDeadline);

// ffprobe -v error <args> <file>: its standard output, or "" when it fails.
std::string ffprobe(const std::vector<std::string>& args, const std::filesystem::path& file);
struct ProbedStream {
  std::string type;   // "video", "audio"
  std::string codec;  // "h264"
  int width = 0;      // 0 for streams without a picture
  int height = 0;
};
// The file's streams in order; empty when ffprobe cannot read it.
std::vector<ProbedStream> probe_streams(const std::filesystem::path& file);
// Whether the first video frame of the file is a key frame.
bool opens_on_key_frame(const std::filesystem::path& file);

// Runs ffmpeg to completion (for making test input files); fails the test when it fails.
void make_media(std::vector<std::string> args);

// A camera's H.264 whose frame rate ffmpeg can only guess, and guesses wrong: 60 frames, 10 a second,
// as many network cameras send them (tests/support/untimed_h264.py: no frame rate in the stream),
// with timestamps that waver by up to 40 ms either way, as from a loaded sender. No standard rate
// fits them, so ffmpeg takes the stream's 90 kHz clock for its frame rate. Made in `workdir`.
inline constexpr int kWaveringCameraFrames = 60;
std::filesystem::path make_wavering_camera_file(const std::filesystem::path& workdir);

// What a power cut in the middle of a recording leaves: `closed`, a closed 4 s segment of real
// H.264 frames (320x240, 10 frames a second, libx264 as the recorder encodes), and `cut`, the bytes
// of the 4 s segment after it as ffmpeg had written them: header and frames (40), no index, the
// frame box's length still 0. The files are made in `workdir`.
struct PowerCutSegment {
  std::filesystem::path closed;
  std::string cut;
};
PowerCutSegment make_power_cut_segment(const std::filesystem::path& workdir);

// The name a writer gives the segment that begins at `at` (kSegmentNamePattern, local time).
std::string segment_name_at(std::chrono::system_clock::time_point at);

// How many frames ffprobe decodes from the file's video; -1 when it cannot read it.
int decoded_frames(const std::filesystem::path& file);

// A closed segment laid into `folder` as the newest, under the name of a second that has just begun
// (as if a writer had begun it a moment ago), so that a writer restarted at once starts within the
// second that segment is named after. What it was when laid there is kept for the comparison.
struct PlantedSegment {
  std::filesystem::path path;
  std::uintmax_t size = 0;
  int frames = 0;
};
PlantedSegment plant_segment_of_this_second(const std::filesystem::path& folder, const std::filesystem::path& closed);

// A child of this process whose command line names `folder` (the ffmpeg writing into it), or none.
std::optional<pid_t> child_writing_into(const std::filesystem::path& folder);

// The children of this process (ended but not yet reaped ones too) whose command name is ffmpeg.
std::vector<pid_t> own_ffmpeg_children();

}  // namespace corvane::testing
