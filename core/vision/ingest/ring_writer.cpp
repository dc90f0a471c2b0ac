/*
 * Assembles ffmpeg argument lists in the order ffmpeg reads them: global flags, the adapter's
 * input, stream choice and codec, then the segment output. Folder names come from the camera id
 * alone, so whoever calls camera_ring_dir with the same root and id reaches the same folder.
 * ingest_adapter_for can return null while build_ring_ffmpeg_args takes a reference, so the
 * pointer must be checked between the two. add_live_split_args takes a finished ring list and
 * extends it.
 */
#include "core/vision/ingest/ring_writer.hpp"

#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/capture/recorder_args.hpp"

namespace corvane::vision {

std::string ring_dir_name(std::string_view camera_id) {
  std::string out;
  capture::push_sanitized_chars(out, camera_id);
  // Joining an empty name would give the ring root itself, and the segments would land beside the
  // other cameras' folders.
  if (out.empty()) out = "unknown";
  return out;
}

std::filesystem::path camera_ring_dir(const std::filesystem::path& ring_root, std::string_view camera_id) {
  return ring_root / ring_dir_name(camera_id);
}

std::shared_ptr<SourceAdapter> ingest_adapter_for(const VisionRingState& state, std::string_view adapter_code,
                                                  bool dev_sources_enabled) {
  const std::string_view code = text::trim_white(adapter_code);
  if (code == kGenericOnvifRtspCode) return state.onvif_adapter();
  return source_adapter_for(code, dev_sources_enabled);
}

Result<std::vector<std::string>> build_ring_ffmpeg_args(const SourceAdapter& adapter,
                                                        const capture::VisionSourceEntry& source,
                                                        const std::filesystem::path& camera_dir,
                                                        std::uint32_t segment_seconds) {
  std::vector<std::string> args{"-hide_banner", "-loglevel", "warning", "-y"};
  auto input = adapter.resolve(source, true);
  if (!input) return std::unexpected(std::move(input.error()));
  *input = capture::with_segment_read_timeout(std::move(*input));
  // ffmpeg applies options to the next file named, so the input and its options must stand before
  // the mapping and codec options of the output.
  args.insert(args.end(), std::make_move_iterator(input->begin()), std::make_move_iterator(input->end()));

  // Only the video goes into the ring. A USB camera delivers raw pictures, which must be encoded, each
  // once with its own timestamp (one that slows down in poor light is not padded back to its rate);
  // network cameras already send H.264/H.265, copied as it is.
  if (source.adapter_code == kHubUvcCode) {
    args.insert(args.end(), {"-map", "0:v", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"});
    args.insert(args.end(), capture::kCameraFrameTiming.begin(), capture::kCameraFrameTiming.end());
  } else {
    args.insert(args.end(), {"-map", "0:v", "-c", "copy"});
  }
  // Segments start at key frames, so copied video can overrun the length: with 10 s asked and a
  // key frame every 4 s, the first cut falls at 12 s. The output pattern comes last because the
  // options before it belong to it.
  args.insert(args.end(), {"-f", "segment", "-segment_time", fmt::format("{}", segment_seconds), "-segment_format",
                           "mp4", "-segment_format_options", std::string(capture::kSegmentFormatOptions), "-strftime",
                           "1", capture::segment_output_pattern(camera_dir)});
  return args;
}

std::vector<std::string> add_live_split_args(std::vector<std::string> ring_args,
                                             const std::optional<LiveSplit>& split) {
  if (!split) return ring_args;
  return capture::transcode_args(std::move(ring_args), split->target);
}

bool uvc_device_named(const capture::VisionSourceEntry& source) { return !text::trim_white(source.source_ref).empty(); }

}  // namespace corvane::vision
