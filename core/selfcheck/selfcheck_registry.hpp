#pragma once
// The self-check's registry: the thirteen fixed checks (key, group, applicability rule), the order in
// which the runner plans them, the rows it owes a result for, and the device lists it gathers once
// per run for the device checks.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/capture/capture_device.hpp"
#include "core/config/hub_config.hpp"
#include "core/records/device_records.hpp"

namespace corvane::selfcheck {

// One fixed check: its key (also its item's key), its group, and whether it concerns this station.
struct FixedSpec {
  std::string_view key;
  std::string_view capability;
  bool (*applicable)(const config::HubConfig& config);
};

bool always_applies(const config::HubConfig& config);
// Dimensioning `enabled`, or its `device_id` or `station_code` present (an empty text counts).
bool dimensioning_applies(const config::HubConfig& config);
// Lumetra `camera_id` present or Lumetra `enabled`.
bool cloud_relay_applies(const config::HubConfig& config);
// Lumetra `camera_id` present, or `enabled`, or `device` not blank: a camera row exists.
bool lumetra_in_use(const config::HubConfig& config);
// Whether something that puts a secret on a child's command line is set up: the recorder camera
// or a local camera with live view (the relay token of its push, the media server's logins of its
// live fork and push commands), or the vision ring, whose writers may carry a live split.
bool command_line_secrets_configured(const config::HubConfig& config);

inline constexpr std::size_t kFixedCheckCount = 13;
extern const std::array<FixedSpec, kFixedCheckCount> FIXED_SPECS;

// The fixed checks that need the environment snapshot, in planning order.
extern const std::array<std::string_view, 7> ENV_DEPENDENT_KEYS;
// The fixed checks that need only the configuration, in planning order.
extern const std::array<std::string_view, 6> CONFIG_ONLY_KEYS;

// The row with exactly this key (case-sensitive), or null.
const FixedSpec* find_fixed_spec(std::span<const FixedSpec> specs, std::string_view key);

// Programming-error texts for a key the runner plans without a row.
inline constexpr std::string_view kMissingStartedSpec = "固定项必须先登记 FIXED_SPECS";
inline constexpr std::string_view kMissingDependentSpec = "依赖项必须先登记 FIXED_SPECS";

// The row of `key`; throws std::logic_error with `missing_text` when the table has none.
const FixedSpec& require_fixed_spec(std::span<const FixedSpec> specs, std::string_view key,
                                    std::string_view missing_text);

// One row the run owes a result for.
struct PlannedCheck {
  std::string key;
  std::string capability;
  bool applicable = true;

  bool operator==(const PlannedCheck&) const = default;
};

// Device row keys.
std::string camera_row_key(const config::HubConfig& config);  // "camera:" + camera_id, or "camera:local"
std::string printer_row_key(const config::PrinterEntry& printer);
std::string scale_row_key(const config::ScaleEntry& scale);

inline constexpr std::string_view kCameraCapability = "lumetra";
inline constexpr std::string_view kPrinterCapability = "printing";
inline constexpr std::string_view kScaleCapability = "weighing";

// The lists gathered once per run for the device checks. A list is absent when its gatherer was
// not needed or the gathering limit ran out; an empty list means it ran and found nothing.
struct SelfCheckDevices {
  std::optional<std::vector<records::DiscoveredPrinter>> printers;
  std::optional<std::vector<capture::CaptureDevice>> capture_devices;
  std::optional<std::vector<records::DiscoveredScale>> hid_scales;
  std::optional<std::vector<records::DiscoveredScale>> serial_scales;
};

}  // namespace corvane::selfcheck
