#pragma once
// The vision ring writer's command line and folders: one ffmpeg per camera that copies (or, for a
// USB camera, encodes) the camera's video into MP4 segment files of the camera's ring folder,
// optionally with a live split output pushed to the live relay. Pure apart from the ring state's
// shared ONVIF adapter; nothing here starts a process.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/vision/ingest/vision_ingest.hpp"
#include "core/vision/ingest/vision_source.hpp"

namespace corvane::vision {

// Appended once to the running status of a camera without a sub-stream address.
inline constexpr std::string_view kSingleStreamNote = "（单流降级：未配子码流地址，主/子共用一路流）";

// The camera's folder name in the ring root: the id (untrimmed) with every character but ASCII
// letters, digits and "-" replaced by "_", one per character; "unknown" for an empty id. Ids that
// differ only in replaced characters share a folder.
std::string ring_dir_name(std::string_view camera_id);
// `ring_root` joined with ring_dir_name(camera_id).
std::filesystem::path camera_ring_dir(const std::filesystem::path& ring_root, std::string_view camera_id);

// The adapter of a trimmed `adapter_code`: the ring state's one ONVIF adapter for
// "generic_onvif_rtsp" (so all ONVIF cameras share its cache), else a new one from the adapter
// table ("file_replay" only with `dev_sources_enabled`); null for an unknown code.
std::shared_ptr<SourceAdapter> ingest_adapter_for(const VisionRingState& state, std::string_view adapter_code,
                                                  bool dev_sources_enabled);

// "-hide_banner" "-loglevel" "warning" "-y", the adapter's main-stream input, the video only
// ("-map" "0:v", stream copy; libx264 veryfast yuv420p when `adapter_code` is exactly "hub_uvc"),
// then the segment muxer writing `camera_dir`/seg-%Y%m%dT%H%M%S.mp4 every `segment_seconds`.
// Fails with the adapter's refusal.
Result<std::vector<std::string>> build_ring_ffmpeg_args(const SourceAdapter& adapter,
                                                        const capture::VisionSourceEntry& source,
                                                        const std::filesystem::path& camera_dir,
                                                        std::uint32_t segment_seconds);

// The ring arguments unchanged without a split; with one, the live push to its target appended
// (capture::transcode_args), so that one process feeds both.
std::vector<std::string> add_live_split_args(std::vector<std::string> ring_args, const std::optional<LiveSplit>& split);

// Whether the USB camera's device name (`source_ref`) is set.
bool uvc_device_named(const capture::VisionSourceEntry& source);

}  // namespace corvane::vision
