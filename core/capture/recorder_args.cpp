#include "core/capture/recorder_args.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/hash.hpp"
#include "core/base/text.hpp"
#include "core/platform/process.hpp"
#include "core/platform/single_instance.hpp"

namespace corvane::capture {
namespace {

// Packets the tap's fifo keeps while its reader is away (none connected, or one that stopped
// reading). Whatever it keeps reaches the next reader at once and seconds late, so it keeps little:
// a quarter of a second at the tap's 30 fps cap. Once full it drops, and the reader then starts
// again at the next key frame.
constexpr std::string_view kTapQueuePackets = "8";
// Lowest bit rate of the live tap, kbit/s.
constexpr std::uint32_t kTapBitrateFloorKbps = 100;
// The tap's picture: fitted into 1280x720 and padded to it, one filter argument.
constexpr const char* kFitTo720p =
    "scale=w=1280:h=720:force_original_aspect_ratio=decrease:force_divisible_by=2,"
    "pad=w=1280:h=720:x=(ow-iw)/2:y=(oh-ih)/2";

bool is_kept_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::unique_ptr<CaptureBackend> capture_backend_for(std::string_view source_type) {
  const std::string_view name = text::trim_white(source_type);
  if (name == "uvc") return std::make_unique<UvcBackend>();
  if (name == "rtsp") return std::make_unique<RtspBackend>();
  if (name == "lavfi") return std::make_unique<LavfiBackend>();
  return nullptr;
}

std::vector<std::string_view> supported_backend_names() {
  return {kCaptureBackendNames.begin(), kCaptureBackendNames.end()};
}

std::string unknown_source_type_text(std::string_view source_type) {
  return fmt::format("不认识的视频源类型「{}」，已支持的源：{}", source_type,
                     fmt::join(supported_backend_names(), "、"));
}

namespace {

std::uint64_t tap_hash(std::string_view camera_id) {
  std::string bytes(camera_id);
  bytes.push_back('\xFF');
  return siphash13(bytes);
}

}  // namespace

std::uint16_t live_ingest_tap_helper(std::string_view camera_id) {
  return static_cast<std::uint16_t>(kTapPortBase + tap_hash(camera_id) % kTapPortSpan);
}

Result<std::filesystem::path> live_tap_socket_path(std::string_view camera_id) {
  auto folder = platform::runtime_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  return *folder / fmt::format("tap-{:016x}.sock", tap_hash(camera_id));
}

void push_sanitized_chars(std::string& out, std::string_view text) {
  while (!text.empty()) {
    if (is_kept_ascii(text[0])) {
      out.push_back(text[0]);
      text.remove_prefix(1);
      continue;
    }
    // One "_" per character, and per byte of what is not UTF-8.
    const text::Utf8Step step = text::decode_utf8(text, 0);
    out.push_back('_');
    text.remove_prefix(step.valid ? step.len : 1);
  }
}

std::vector<std::string> with_segment_read_timeout(std::vector<std::string> input_args) {
  for (std::size_t i = 0; i + 1 < input_args.size(); ++i) {
    if (input_args[i] != "-i") continue;
    const std::string scheme = text::ascii_lower(std::string_view(input_args[i + 1]).substr(0, 8));
    if (!scheme.starts_with("rtsp://") && !scheme.starts_with("rtsps://")) continue;
    const auto at = input_args.begin() + static_cast<std::ptrdiff_t>(i);
    input_args.insert(at, {"-timeout", std::string(kSegmentReadTimeoutMicros)});
    break;
  }
  return input_args;
}

std::string segment_output_pattern(const std::filesystem::path& folder) {
  return text::to_valid_utf8((folder / std::string(kSegmentNamePattern)).native());
}

Result<std::vector<std::string>> build_recorder_ffmpeg_args(const config::LumetraSection& settings,
                                                            const std::filesystem::path& segments_dir,
                                                            const CaptureInputConfig& capture) {
  const auto backend = capture_backend_for(settings.source_type);
  if (!backend) return fail(unknown_source_type_text(settings.source_type));

  std::vector<std::string> args{"-hide_banner", "-loglevel", "warning", "-y"};
  auto input = backend->open(capture);
  if (!input) return std::unexpected(std::move(input.error()));
  *input = with_segment_read_timeout(std::move(*input));
  const bool tap = settings.live_enabled && settings.camera_id && !text::trim_white(*settings.camera_id).empty();
  // A live viewer waits on the tap's pictures; the segments alone wait on nobody.
  if (tap) *input = with_live_decoding(std::move(*input));
  args.insert(args.end(), std::make_move_iterator(input->begin()), std::make_move_iterator(input->end()));

  const std::string seconds = fmt::format("{}", settings.segment_seconds);
  // Each segment's clock starts at zero: the preview picture seeks from a segment's end, and a file
  // that carried the recording's running time would be seeked past its last frame.
  // Every frame reaches the file as it is encoded (flush_packets), and the parameter sets travel
  // with every key frame (repeat-headers): a segment cut off without its index (the hub killed, a
  // power cut) then still holds all its frames and everything needed to rebuild it from them.
  args.insert(args.end(), {"-map", "0:v", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"});
  args.insert(args.end(), kCameraFrameTiming.begin(), kCameraFrameTiming.end());
  args.insert(args.end(), {"-force_key_frames", fmt::format("expr:gte(t,n_forced*{})", seconds), "-x264-params",
                           "repeat-headers=1", "-f", "segment", "-segment_time", seconds, "-segment_format", "mp4",
                           "-segment_format_options", std::string(kSegmentFormatOptions), "-reset_timestamps", "1",
                           "-strftime", "1", segment_output_pattern(segments_dir)});

  if (tap) {
    auto socket = live_tap_socket_path(*settings.camera_id);
    if (!socket) return std::unexpected(std::move(socket.error()));
    // Only ever a path inside the private runtime folder.
    std::error_code stale;
    std::filesystem::remove(*socket, stale);
    const std::uint32_t kbps = std::max(settings.live_bitrate_kbps, kTapBitrateFloorKbps);
    const std::string rate = fmt::format("{}k", kbps);
    // Encoded for a live viewer: no B-frames and no look-ahead (zerolatency), Constrained Baseline
    // at level 3.1 as the peer's SDP offers it, and a key frame every second so a new viewer starts
    // within one; each camera picture at most once, at most 30 a second (kTapFrameTiming). The fifo
    // keeps the tap's socket (listening for its one reader, through the inner output's options)
    // from ever holding up the segment output: it drops packets while nobody reads
    // (kTapQueuePackets) and reopens after an error. Each packet is flushed to the socket as it is
    // muxed, and every PES carries its length, so the ingest can hand a frame on as soon as its
    // last byte arrives.
    args.insert(args.end(), {"-map",        "0:v",        "-c:v",     "libx264",  "-preset", "veryfast", "-tune",
                             "zerolatency", "-profile:v", "baseline", "-level:v", "3.1",     "-bf",      "0",
                             "-pix_fmt",    "yuv420p",    "-vf",      kFitTo720p, "-fpsmax", "30"});
    args.insert(args.end(), kTapFrameTiming.begin(), kTapFrameTiming.end());
    args.insert(args.end(), {"-b:v",
                             rate,
                             "-maxrate",
                             rate,
                             "-bufsize",
                             fmt::format("{}k", std::uint64_t{kbps} * 2),
                             "-force_key_frames",
                             "expr:gte(t,n_forced*1)",
                             "-x264-params",
                             "repeat-headers=1",
                             "-muxdelay",
                             "0",
                             "-muxpreload",
                             "0",
                             "-fflags",
                             "+flush_packets",
                             "-flush_packets",
                             "1",
                             "-f",
                             "fifo",
                             "-fifo_format",
                             "mpegts",
                             "-format_opts",
                             "omit_video_pes_length=0:listen=1",
                             "-queue_size",
                             std::string(kTapQueuePackets),
                             "-drop_pkts_on_overflow",
                             "1",
                             "-attempt_recovery",
                             "1",
                             "-recover_any_error",
                             "1",
                             "-restart_with_keyframe",
                             "1",
                             "unix:" + socket->native()});
  }
  return args;
}

std::vector<std::string> transcode_args(std::vector<std::string> args, std::string_view push_url) {
  args = with_live_decoding(std::move(args));
  args.insert(args.end(),
              {"-map", "0:v", "-vf", "scale=-2:'min(720,ih)'", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
               "zerolatency", "-force_key_frames", "expr:gte(t,n_forced*1)", "-pix_fmt", "yuv420p"});
  args.insert(args.end(), kCameraFrameTiming.begin(), kCameraFrameTiming.end());
  args.insert(args.end(), {"-f", "rtsp", "-rtsp_transport", "tcp", std::string(push_url)});
  return args;
}

}  // namespace corvane::capture
