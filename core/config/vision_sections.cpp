/*
 * Maps the vision and frame pipeline settings to their keys, and the frame source kinds to the
 * texts that stand for them. The pipeline table leads to its camera entries, and an entry's
 * source_kind leads to the enumeration table.
 */
#include "core/config/vision_sections.hpp"

namespace corvane::config {

// The texts are what files hold, so enumerators can be renamed or reordered freely, but changing a
// text cuts off existing entries. A new kind needs a pair here.
const codec::EnumInfo& describe(codec::Tag<FrameSourceKind>) {
  static const codec::EnumInfo info =
      codec::enumeration<FrameSourceKind>("FrameSourceKind", {{FrameSourceKind::kUsbSnapshot, "usb_snapshot"},
                                                              {FrameSourceKind::kDirectRtsp, "direct_rtsp"},
                                                              {FrameSourceKind::kNvrChannel, "nvr_channel"}});
  return info;
}

const codec::RecordInfo& describe(codec::Tag<VisionSection>) {
  static const codec::RecordInfo info = codec::record<VisionSection>("VisionSection", codec::kDefault)
                                            .field("enabled", &VisionSection::enabled)
                                            .field("ring_seconds", &VisionSection::ring_seconds)
                                            .field("segment_seconds", &VisionSection::segment_seconds)
                                            .field("dev_sources_enabled", &VisionSection::dev_sources_enabled);
  return info;
}

// origin, camera_id and source_kind carry no flag and are therefore required. nvr_host is marked
// kMemoryOnly, so do not count on it surviving a write and a read.
const codec::RecordInfo& describe(codec::Tag<FrameCameraEntry>) {
  static const codec::RecordInfo info = codec::record<FrameCameraEntry>("FrameCameraEntry")
                                            .field("origin", &FrameCameraEntry::origin)
                                            .field("camera_id", &FrameCameraEntry::camera_id)
                                            .field("source_kind", &FrameCameraEntry::source_kind)
                                            .field("source_ref", &FrameCameraEntry::source_ref, codec::kDefault)
                                            .field("enabled", &FrameCameraEntry::enabled, codec::kDefault)
                                            .field("nvr_host", &FrameCameraEntry::nvr_host, codec::kMemoryOnly);
  return info;
}

// kDefault covers the section's own keys, not those inside cameras: leaving out interval_secs is
// fine, while an entry without camera_id is still an error.
const codec::RecordInfo& describe(codec::Tag<FramePipelineSection>) {
  static const codec::RecordInfo info = codec::record<FramePipelineSection>("FramePipelineSection", codec::kDefault)
                                            .field("enabled", &FramePipelineSection::enabled)
                                            .field("interval_secs", &FramePipelineSection::interval_secs)
                                            .field("wall_interval_secs", &FramePipelineSection::wall_interval_secs)
                                            .field("cameras", &FramePipelineSection::cameras);
  return info;
}

}  // namespace corvane::config
