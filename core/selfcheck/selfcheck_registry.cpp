/*
 * Holds the table of fixed checks and answers, from the configuration alone, which of them concern
 * this station. Each table row carries a predicate as a plain function pointer, and the two key
 * lists split the same thirteen keys by whether a check needs the environment snapshot. Lookups go
 * by key, and device rows get prefixed keys. The tables are constant and the functions keep no
 * state.
 */
#include "core/selfcheck/selfcheck_registry.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/base/text.hpp"

namespace corvane::selfcheck {

bool always_applies(const config::HubConfig&) { return true; }

bool dimensioning_applies(const config::HubConfig& config) {
  const auto& dim = config.dimensioning;
  return dim.enabled || dim.device_id.has_value() || dim.station_code.has_value();
}

bool cloud_relay_applies(const config::HubConfig& config) {
  return config.lumetra.camera_id.has_value() || config.lumetra.enabled;
}

bool lumetra_in_use(const config::HubConfig& config) {
  return cloud_relay_applies(config) || !text::trim_white(config.lumetra.device).empty();
}

// A live switch alone is not enough for the recorder camera: with `live_enabled` set but neither
// `camera_id` nor `enabled`, the first test fails. Local cameras are judged by their own switch,
// and an empty camera list yields false.
bool command_line_secrets_configured(const config::HubConfig& config) {
  const auto& lumetra = config.lumetra;
  if (cloud_relay_applies(config) && lumetra.live_enabled) return true;
  const bool camera_live = std::any_of(lumetra.cameras.begin(), lumetra.cameras.end(),
                                       [](const config::LocalCameraEntry& camera) { return camera.live_enabled; });
  return camera_live || config.vision.enabled;
}

// The array size is fixed, so a row left out still compiles and leaves a last entry with an empty
// key and a null `applicable`. Change `kFixedCheckCount` together with the rows.
const std::array<FixedSpec, kFixedCheckCount> FIXED_SPECS = {{
    {"os_baseline", "global", always_applies},
    {"ffmpeg", "lumetra", always_applies},
    {"pdfium", "printing", always_applies},
    {"python_sidecar", "dimensioning", dimensioning_applies},
    {"clock", "global", always_applies},
    {"storage", "lumetra", always_applies},
    {"cloud_link", "cloud", always_applies},
    {"cloud_relay", "lumetra", cloud_relay_applies},
    {"local_state", "global", always_applies},
    {"process_privacy", "global", always_applies},
    {"dimensioning_camera", "dimensioning", dimensioning_applies},
    {"dimensioning_ready", "dimensioning", dimensioning_applies},
    {"calibration", "dimensioning", dimensioning_applies},
}};

// A key belongs in exactly one of the two lists, and it needs a row in FIXED_SPECS, since
// `require_fixed_spec` throws for a key without one.
const std::array<std::string_view, 7> ENV_DEPENDENT_KEYS = {
    "os_baseline", "ffmpeg", "pdfium", "python_sidecar", "clock", "storage", "dimensioning_camera"};

const std::array<std::string_view, 6> CONFIG_ONLY_KEYS = {"cloud_link",         "cloud_relay", "local_state",
                                                          "dimensioning_ready", "calibration", "process_privacy"};

// The returned pointer refers into the caller's table and is valid only as long as that table.
const FixedSpec* find_fixed_spec(std::span<const FixedSpec> specs, std::string_view key) {
  for (const auto& spec : specs) {
    if (spec.key == key) return &spec;
  }
  return nullptr;
}

const FixedSpec& require_fixed_spec(std::span<const FixedSpec> specs, std::string_view key,
                                    std::string_view missing_text) {
  if (const FixedSpec* spec = find_fixed_spec(specs, key)) return *spec;
  throw std::logic_error(std::string(missing_text));
}

std::string camera_row_key(const config::HubConfig& config) {
  // Only an absent id becomes "local"; a present but empty one gives "camera:".
  return "camera:" + config.lumetra.camera_id.value_or("local");
}

std::string printer_row_key(const config::PrinterEntry& printer) { return "printer:" + printer.device_id; }

std::string scale_row_key(const config::ScaleEntry& scale) { return "scale:" + scale.device_id; }

}  // namespace corvane::selfcheck
