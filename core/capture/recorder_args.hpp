#pragma once
// The ffmpeg command lines that record camera video: the recorder's (its capture backend's input,
// libx264 segment files with a key frame at every cut, an optional loopback MPEG-TS tap for the
// live ingest), the extra live push output that the recorder and the vision ring writer append, the
// capture backend registry and the tap port. Pure: they build argument lists and start nothing.
//
// Every element is one argument for an argument vector; nothing is quoted. Camera credentials can
// only travel inside the RTSP URL, so log these lists only through redact_url_credentials.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/config/lumetra_section.hpp"

namespace corvane::capture {

// File name pattern of segment files; ffmpeg fills in each segment's local start time.
inline constexpr std::string_view kSegmentNamePattern = "seg-%Y%m%dT%H%M%S.mp4";

// The backend names in lookup order.
inline constexpr std::array<std::string_view, 3> kCaptureBackendNames{"uvc", "rtsp", "lavfi"};

// A new backend for the source type trimmed of white space and compared case-sensitively with
// kCaptureBackendNames; none for anything else.
std::unique_ptr<CaptureBackend> capture_backend_for(std::string_view source_type);
std::vector<std::string_view> supported_backend_names();

// "不认识的视频源类型「<source_type as given>」，已支持的源：uvc、rtsp、lavfi".
std::string unknown_source_type_text(std::string_view source_type);

// The range of the cameras' tap numbers: kTapPortBase and the kTapPortSpan - 1 above it. It lies in
// Linux's ephemeral range, and the package reserves it as ports (scripts/build-deb.sh).
inline constexpr std::uint16_t kTapPortBase = 49152;
inline constexpr std::uint16_t kTapPortSpan = 2000;

// A camera's tap number: 49152 + siphash13(id bytes, 0xFF) mod 2000, so 49152..51151. Cameras
// that share one are refused live sessions after the first (the tap socket is not the issue: it
// follows from the whole hash), kept so that the same pairs are refused as before.
std::uint16_t live_ingest_tap_helper(std::string_view camera_id);

// The Unix socket of a camera's live tap, shared by the recorder (which listens) and the live ingest
// (which connects): "tap-<siphash13(id bytes, 0xFF) as 16 hex digits>.sock" in the hub user's
// runtime folder (platform::runtime_folder, mode 0700), so no other local account can reach it,
// neither to watch the camera nor to take the tap's one connection from the ingest. Fails with the
// runtime folder's refusal.
Result<std::filesystem::path> live_tap_socket_path(std::string_view camera_id);

// Appends `text` to `out`, one character (UTF-8 code point) at a time: ASCII letters, digits and
// "-" as they are, one "_" for anything else (a byte that starts no valid sequence counts as one
// character).
void push_sanitized_chars(std::string& out, std::string_view text);

// How long a segment writer's network read may stall, in microseconds (ffmpeg's RTSP "-timeout"). A
// stalled camera otherwise blocks ffmpeg in its read for good: SIGINT is only honoured between two
// reads, so the stop grace passes and the open segment is killed without its index. Shorter than
// the writers' stop grace (5 s), so a stop always gets the trailer written.
inline constexpr std::string_view kSegmentReadTimeoutMicros = "3000000";

// The MP4 options of every segment writer's segment muxer: each packet is written out at once, so
// the file on disk holds every frame encoded so far (nothing waits in ffmpeg's write buffer when
// the process is killed).
inline constexpr std::string_view kSegmentFormatOptions = "flush_packets=1";

// The frame timing of every output encoded from a camera: each picture keeps the camera's own
// timestamp, in the input's time base, and none is made up. The H.264 of many cameras carries no
// frame rate, so ffmpeg guesses one from the first timestamps; when no usual rate fits them (a
// loaded sender's uneven ones), it takes the stream's 90 kHz clock, and a constant-rate output then
// repeats every picture thousands of times, more than the encoder keeps up with (the whole process,
// a live tap with it, falls behind).
inline constexpr std::array<std::string_view, 4> kCameraFrameTiming{"-fps_mode", "vfr", "-enc_time_base", "-1"};

// The live tap's frame timing: as above, no picture is made up or shown twice (a constant-rate output
// repeats the last picture through a camera's stall, then leaves out the ones it owed when they come
// at once), but on a grid of the tap's 30 fps cap, so that pictures coming faster than that are left
// out rather than sent.
inline constexpr std::array<std::string_view, 4> kTapFrameTiming{"-fps_mode", "vfr", "-enc_time_base", "1:30"};

// A segment writer's input arguments with the read time-out before an RTSP input ("-i rtsp://" or
// "rtsps://", any letter case); any other input is returned unchanged.
std::vector<std::string> with_segment_read_timeout(std::vector<std::string> input_args);

// `folder` joined with kSegmentNamePattern, as UTF-8 text (invalid bytes become U+FFFD).
std::string segment_output_pattern(const std::filesystem::path& folder);

// The recorder child's arguments (without the program): "-hide_banner" "-loglevel" "warning" "-y",
// the backend's input (with_live_decoding when the tap is on), the segment output (libx264 veryfast
// yuv420p, a key frame every `segment_seconds`), and, when `live_enabled` and `camera_id` is not
// blank, the live tap (1280x720 padded, at most 30 fps, `live_bitrate_kbps` but at least 100,
// MPEG-TS through a fifo to a listening unix:<live_tap_socket_path>). A socket file that a killed
// recorder left there is removed first (ffmpeg removes its own only when it closes). Fails for an
// unknown source type, with the backend's refusal or without a runtime folder.
Result<std::vector<std::string>> build_recorder_ffmpeg_args(const config::LumetraSection& settings,
                                                            const std::filesystem::path& segments_dir,
                                                            const CaptureInputConfig& capture);

// `args` with one more output (and with_live_decoding): the first input's video at most 720 lines high, libx264
// ultrafast zero-latency with a key frame every second, pushed over RTSP (TCP) to `push_url` (the last element).
std::vector<std::string> transcode_args(std::vector<std::string> args, std::string_view push_url);

}  // namespace corvane::capture
