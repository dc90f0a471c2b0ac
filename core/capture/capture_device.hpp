#pragma once
// Capture devices found on this computer and their fixed capture modes, as the window and the local
// API receive them: inside JSON values (to_json_value: members by name).
#include <cstdint>
#include <optional>
#include <string>

#include "core/base/record_codec.hpp"

namespace corvane::capture {

// A capture device found on this computer.
struct CaptureDevice {
  std::string id;
  std::string label;
  std::string kind;
  std::optional<std::string> stable_id;
  std::string local_key;
  std::optional<std::string> port_path;
  std::string capability;

  bool operator==(const CaptureDevice&) const = default;
};

// One capture mode of a device; `pixel_format` is always written, null when unknown.
struct CaptureMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps_max = 0;
  std::optional<std::string> pixel_format;

  bool operator==(const CaptureMode&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<CaptureDevice>);
const codec::RecordInfo& describe(codec::Tag<CaptureMode>);

}  // namespace corvane::capture
