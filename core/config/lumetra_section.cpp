/*
 * Maps the [lumetra] table and its camera entries to their keys. The section table reaches the
 * entries through its cameras list, whose elements are read and written by the LocalCameraEntry
 * table. Both tables are built on first use and constant afterwards.
 */
#include "core/config/lumetra_section.hpp"

namespace corvane::config {

// The values come solely from the member initialisers, so a first run and a file without the table
// agree.
LumetraSection default_lumetra_section() { return LumetraSection{}; }

// kRequired on local_key overrides the record-wide kDefault: an entry without it is an error,
// whereas one holding only local_key reads as a uvc camera of 1280 by 720 at 30 fps.
const codec::RecordInfo& describe(codec::Tag<LocalCameraEntry>) {
  static const codec::RecordInfo info = codec::record<LocalCameraEntry>("LocalCameraEntry", codec::kDefault)
                                            .field("local_key", &LocalCameraEntry::local_key, codec::kRequired)
                                            .field("camera_id", &LocalCameraEntry::camera_id, codec::kOmitAbsent)
                                            .field("source_type", &LocalCameraEntry::source_type)
                                            .field("device_ref", &LocalCameraEntry::device_ref)
                                            .field("width", &LocalCameraEntry::width)
                                            .field("height", &LocalCameraEntry::height)
                                            .field("fps", &LocalCameraEntry::fps)
                                            .field("capture_auto", &LocalCameraEntry::capture_auto)
                                            .field("live_enabled", &LocalCameraEntry::live_enabled);
  return info;
}

// source_type, width, height, fps, capture_auto and live_enabled exist both here and in the camera
// entry, with equal defaults; check the other record when changing one. kOmitEmpty on cameras
// keeps a one-camera station's file free of the list, and reading that file gives the empty list
// that makes the section's own camera keys count. ring_hours is signed, so -5 survives a read and
// a write.
const codec::RecordInfo& describe(codec::Tag<LumetraSection>) {
  static const codec::RecordInfo info = codec::record<LumetraSection>("LumetraSection", codec::kDefault)
                                            .field("enabled", &LumetraSection::enabled)
                                            .field("source_type", &LumetraSection::source_type)
                                            .field("device", &LumetraSection::device)
                                            .field("camera_id", &LumetraSection::camera_id, codec::kOmitAbsent)
                                            .field("width", &LumetraSection::width)
                                            .field("height", &LumetraSection::height)
                                            .field("fps", &LumetraSection::fps)
                                            .field("capture_auto", &LumetraSection::capture_auto)
                                            .field("live_enabled", &LumetraSection::live_enabled)
                                            .field("live_bitrate_kbps", &LumetraSection::live_bitrate_kbps)
                                            .field("segments_dir", &LumetraSection::segments_dir)
                                            .field("disk_cap_gb", &LumetraSection::disk_cap_gb)
                                            .field("ring_hours", &LumetraSection::ring_hours)
                                            .field("segment_seconds", &LumetraSection::segment_seconds)
                                            .field("inference_mode", &LumetraSection::inference_mode)
                                            .field("inference_endpoint", &LumetraSection::inference_endpoint)
                                            .field("cameras", &LumetraSection::cameras, codec::kOmitEmpty);
  return info;
}

}  // namespace corvane::config
