#pragma once
// The window's scale commands: the configured scales (list, add or replace, default, remove), the
// preset list, discovery, single reads (direct HID, configured, unsaved probe) and live previews.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/command_router.hpp"
#include "core/base/result.hpp"
#include "core/config/printer_scale_entries.hpp"
#include "core/devices/scale/scale.hpp"
#include "core/devices/scale/scale_discovery.hpp"
#include "core/devices/scale/scale_engine.hpp"
#include "core/devices/scale/scale_preview.hpp"
#include "core/hub/hub_state.hpp"

namespace corvane::app {

inline constexpr std::string_view kScaleBlankIdOrName = "秤的标识和名称不能为空";
inline constexpr std::string_view kScaleNeedsPort = "串口秤必须选一个串口";

struct ScaleCommandOptions {
  // How long a test or probe read waits for a reading.
  std::chrono::milliseconds read_limit{5000};
  // Poll period of the previews (and, for tests, their pause).
  devices::ScalePreviewOptions preview;
  // Direct HID reads and discovery; null: the machine's HID devices. Must outlive the router.
  devices::HidBackend* hid_backend = nullptr;
  // The serial ports discovery looks at; empty: the system's list.
  std::function<Result<std::vector<devices::SerialPortInfo>>()> serial_ports;
};

// ---- configured scales (command thread: the configuration lock is taken blocking) ----

std::vector<config::ScaleEntry> cmd_list_configured_scales(hub::HubState& hub);
// Refuses a blank id or name, then a serial scale without a port; replaces the entry of the same id
// in place or appends it; a new default clears the others. A failed save keeps the change in memory.
Status cmd_register_scale(hub::HubState& hub, const config::ScaleEntry& entry);
// Saves also when no scale has the id (nothing changes then).
Status cmd_set_default_scale(hub::HubState& hub, std::string_view device_id);
Status cmd_remove_scale(hub::HubState& hub, std::string_view device_id);

// ---- reads ----

// The configured entry with exactly this id, under the configuration read lock.
boost::asio::awaitable<Result<config::ScaleEntry>> find_configured_scale(hub::HubState& hub, std::string device_id);

// HID scales first, then every serial port.
std::vector<devices::DiscoveredScale> cmd_discover_scales(devices::HidBackend& hid,
                                                          const Result<std::vector<devices::SerialPortInfo>>& ports);

// One report of the attached HID scale with this id (it does not look at the configuration).
Result<devices::ScaleReading> cmd_read_scale_weight(devices::HidBackend& hid, std::string_view device_id);

// One reading of `entry` through the engine, waited for on the blocking pool.
boost::asio::awaitable<Result<devices::ScaleReading>> read_scale_entry(std::shared_ptr<devices::ScaleRegistry> readers,
                                                                       config::ScaleEntry entry,
                                                                       std::chrono::milliseconds limit);

// ---- previews ----

// Opens (or joins) the configured scale's reader and starts its preview thread, which emits
// "scale-preview" through `app`.
boost::asio::awaitable<Status> cmd_start_scale_preview(std::shared_ptr<hub::HubState> hub,
                                                       std::shared_ptr<ScalePreviews> previews,
                                                       std::shared_ptr<AppHandle> app, std::string device_id,
                                                       devices::ScalePreviewOptions options = {});
void cmd_stop_scale_preview(ScalePreviews& previews, std::string_view device_id);

// The JSON form of a reading for the window: {weight_g, unit, stable}.
Json scale_reading_json(const devices::ScaleReading& reading);

// Binds every scale command, `cmd_list_scale_presets` included.
void bind_scale_commands(CommandRouter& router, ScaleCommandOptions options = {});

}  // namespace corvane::app
