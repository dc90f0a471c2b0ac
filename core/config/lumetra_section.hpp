#pragma once
// The pack-video recorder's settings: the `[lumetra]` table of config.toml and its local cameras.
// While `cameras` is empty, the section's own camera keys describe the station's one camera.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/record_codec.hpp"

namespace corvane::config {

struct LocalCameraEntry {
  std::string local_key;                 // the camera's key on this station; required
  std::optional<std::string> camera_id;  // cloud camera id; an empty text is present
  std::string source_type = "uvc";       // "uvc" or "rtsp"
  std::string device_ref;                // capture device name or stream address
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t fps = 30;
  bool capture_auto = false;
  bool live_enabled = true;

  bool operator==(const LocalCameraEntry&) const = default;
};

struct LumetraSection {
  bool enabled = false;
  std::string source_type = "uvc";
  std::string device;
  std::optional<std::string> camera_id;
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t fps = 30;
  bool capture_auto = false;
  bool live_enabled = true;
  std::uint32_t live_bitrate_kbps = 1500;
  std::string segments_dir;  // empty or blank: the `lumetra` folder of the configuration folder
  std::uint64_t disk_cap_gb = 100;
  std::int64_t ring_hours = 72;  // kept as written, negative too; retention code clamps it
  std::uint32_t segment_seconds = 60;
  std::string inference_mode = "local";
  std::string inference_endpoint;
  std::vector<LocalCameraEntry> cameras;  // left out of the file when empty

  bool operator==(const LumetraSection&) const = default;
};

// The section of a file without `[lumetra]`, and of the first run.
LumetraSection default_lumetra_section();

const codec::RecordInfo& describe(codec::Tag<LocalCameraEntry>);
const codec::RecordInfo& describe(codec::Tag<LumetraSection>);

}  // namespace corvane::config
