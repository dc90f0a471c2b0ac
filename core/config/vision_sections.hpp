#pragma once
// The vision segment ring's settings (`[vision]`) and the frame pipe's settings and local camera
// list (`[frame_pipeline]`) of config.toml.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/record_codec.hpp"

namespace corvane::config {

struct VisionSection {
  bool enabled = false;
  std::int64_t ring_seconds = 600;  // kept as written, negative too; the ring clamps it
  std::uint32_t segment_seconds = 60;
  bool dev_sources_enabled = false;  // allows the development-only `file_replay` sources

  bool operator==(const VisionSection&) const = default;
};

// How a camera's frame is obtained; written as "usb_snapshot", "direct_rtsp" or "nvr_channel".
enum class FrameSourceKind { kUsbSnapshot, kDirectRtsp, kNvrChannel };

struct FrameCameraEntry {
  std::string origin;     // "pack", "vision" or any text of the local list; required
  std::string camera_id;  // required
  FrameSourceKind source_kind = FrameSourceKind::kUsbSnapshot;  // required when read
  std::string source_ref;                                       // image path or stream reference
  bool enabled = true;
  // The recorder host of a vision camera, set by the roster for the credential lookup; never in the file.
  std::optional<std::string> nvr_host;

  bool operator==(const FrameCameraEntry&) const = default;
};

struct FramePipelineSection {
  bool enabled = false;
  std::uint64_t interval_secs = 30;
  std::uint64_t wall_interval_secs = 10;
  std::vector<FrameCameraEntry> cameras;  // always written; `cameras = []` when empty

  bool operator==(const FramePipelineSection&) const = default;
};

const codec::EnumInfo& describe(codec::Tag<FrameSourceKind>);
const codec::RecordInfo& describe(codec::Tag<VisionSection>);
const codec::RecordInfo& describe(codec::Tag<FrameCameraEntry>);
const codec::RecordInfo& describe(codec::Tag<FramePipelineSection>);

}  // namespace corvane::config
