#pragma once
// Camera and diagnostic results that the window and the local API only ever receive. The first
// three go out inside JSON values (to_json_value: members by name); bundle requests as compact text
// in declaration order (write_json).
#include <cstdint>
#include <optional>
#include <string>

#include "core/base/record_codec.hpp"

namespace corvane::records {

// One pack camera of the Lumetra recorder.
struct LumetraCameraStatus {
  std::string local_key;
  std::optional<std::string> camera_id;
  std::string state;
  std::optional<std::string> reason;
  std::optional<std::string> detail;
  std::optional<std::string> station_id;
  std::optional<std::string> last_snapshot_at;
  std::optional<std::string> snapshot_degraded_reason;
  std::optional<std::string> snapshot_reason;

  bool operator==(const LumetraCameraStatus&) const = default;
};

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

// A diagnostic bundle request waiting for the user's consent.
struct DiagBundleRequest {
  std::string id;
  std::uint32_t hours = 0;  // hours of logs the bundle covers
  std::optional<std::string> note;
  std::optional<std::string> requested_at;

  bool operator==(const DiagBundleRequest&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<LumetraCameraStatus>);
const codec::RecordInfo& describe(codec::Tag<CaptureDevice>);
const codec::RecordInfo& describe(codec::Tag<CaptureMode>);
const codec::RecordInfo& describe(codec::Tag<DiagBundleRequest>);

}  // namespace corvane::records
