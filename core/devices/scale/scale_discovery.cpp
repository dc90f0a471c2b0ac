/*
 * Builds the list of scale candidates from two sources: HID interfaces with the Scale usage page,
 * and tty devices found through libudev. list_serial_ports gathers the raw port data, and
 * discover_serial_scales turns each port into a candidate, while discover_hid_scales does the same
 * for HID entries. No device is opened and no weight is read. The ids made here identify a scale
 * later on, so their format has to stay stable.
 */
#include "core/devices/scale/scale_discovery.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>

#include <libudev.h>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/devices/scale/scale_protocols.hpp"
#include "core/logging/logging.hpp"

namespace corvane::devices {
namespace {

const logging::Logger kLog{"corvane_core::devices::scale_discovery"};

std::string trimmed(std::string_view text) { return std::string(text::trim_white(text)); }

// Pads each number to four lower-case digits, so 0x0922 becomes "0922" and keeps its leading zero.
std::string vid_pid(std::uint16_t vendor, std::uint16_t product) {
  return fmt::format("{:04x}:{:04x}", vendor, product);
}

// Manufacturer and product joined when both are there, else the one that is, else nothing.
std::string joined_name(const std::string& manufacturer, const std::string& product) {
  if (!manufacturer.empty() && !product.empty()) return manufacturer + " " + product;
  return manufacturer.empty() ? product : manufacturer;
}

// One deleter for the three libudev handle types; the overload follows from the pointer type.
// libudev counts references, so each call drops just the one this code holds.
struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// libudev returns null for a missing value, and building a std::string from null is undefined
// behaviour.
std::string text_or_empty(const char* text) { return text ? std::string(text) : std::string(); }

// Accepts one to four hex digits and nothing else: "0922" gives 0x0922. "0x0922" fails on its
// length, and "092g" fails because from_chars stops before the end.
std::optional<std::uint16_t> parse_hex16(std::string_view text) {
  text = text::trim_white(text);
  if (text.empty() || text.size() > 4) return std::nullopt;
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A udev property of the tty, else the sysfs attribute of its USB device (no udev database, e.g. in
// containers).
std::string property_or_attribute(udev_device* tty, const char* property, udev_device* usb, const char* attribute) {
  if (const char* value = udev_device_get_property_value(tty, property)) return value;
  return text_or_empty(udev_device_get_sysattr_value(usb, attribute));
}

}  // namespace

// Fails only when the enumeration itself cannot be set up or run. A single device that cannot be
// examined is left out and the rest are still listed.
Result<std::vector<SerialPortInfo>> list_serial_ports() {
  UdevPtr<udev> context(udev_new());
  if (!context) return failf("udev 不可用: {}", std::strerror(errno));
  UdevPtr<udev_enumerate> enumerate(udev_enumerate_new(context.get()));
  if (!enumerate) return failf("udev 枚举创建失败: {}", std::strerror(errno));
  if (int rc = udev_enumerate_add_match_subsystem(enumerate.get(), "tty"); rc < 0) {
    // These libudev calls return a negative errno value, so the sign is turned round for strerror.
    return failf("udev 枚举失败: {}", std::strerror(-rc));
  }
  if (int rc = udev_enumerate_scan_devices(enumerate.get()); rc < 0) {
    return failf("udev 枚举失败: {}", std::strerror(-rc));
  }
  std::vector<SerialPortInfo> ports;
  udev_list_entry* item = nullptr;
  udev_list_entry_foreach(item, udev_enumerate_get_list_entry(enumerate.get())) {
    UdevPtr<udev_device> tty(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(item)));
    // A device can be unplugged between the scan and this lookup.
    if (!tty) continue;
    // Virtual terminals, pseudo-terminals and the console have no hardware parent.
    udev_device* parent = udev_device_get_parent(tty.get());
    // The parent belongs to `tty` and is released with it, so it is a plain pointer; putting it in
    // a UdevPtr would drop a reference this code does not hold.
    if (parent == nullptr) continue;
    const std::string sysname = text_or_empty(udev_device_get_sysname(tty.get()));
    // Placeholders of the 8250 driver for UARTs that are not there.
    if (sysname.starts_with("ttyS")) {
      const char* type = udev_device_get_sysattr_value(tty.get(), "type");
      // A port without a "type" attribute is kept; only an explicit 0 drops it.
      if (type != nullptr && text::trim_white(type) == "0") continue;
    }
    SerialPortInfo port;
    const char* node = udev_device_get_devnode(tty.get());
    port.port_name = node ? std::string(node) : "/dev/" + sysname;
    // Climbs to the USB device itself, because idVendor, serial and the name strings are
    // attributes of the device and not of its interfaces. The result is borrowed from `tty`, like
    // the parent above.
    if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty.get(), "usb", "usb_device")) {
      SerialPortInfo::Usb info;
      // An id that is missing or not hex becomes 0, and the port still counts as a USB one.
      info.vendor_id = parse_hex16(property_or_attribute(tty.get(), "ID_VENDOR_ID", usb, "idVendor")).value_or(0);
      info.product_id = parse_hex16(property_or_attribute(tty.get(), "ID_MODEL_ID", usb, "idProduct")).value_or(0);
      info.serial_number = property_or_attribute(tty.get(), "ID_SERIAL_SHORT", usb, "serial");
      info.manufacturer = text_or_empty(udev_device_get_sysattr_value(usb, "manufacturer"));
      info.product = text_or_empty(udev_device_get_sysattr_value(usb, "product"));
      port.usb = std::move(info);
    }
    ports.push_back(std::move(port));
  }
  return ports;
}

std::vector<DiscoveredScale> discover_hid_scales(HidBackend& backend) {
  auto devices = backend.enumerate();
  if (!devices) {
    kLog.error("HID 初始化失败，秤发现中止: {}", devices.error().text);
    return {};
  }
  std::vector<DiscoveredScale> found;
  for (const auto& info : *devices) {
    if (info.usage_page != kScaleUsagePage) continue;
    DiscoveredScale scale;
    scale.device_id = hid_scale_id(info);
    // The address is the id without its prefix: "scale:0922:8003" gives "0922:8003".
    scale.address = scale.device_id.substr(std::string_view("scale:").size());
    scale.name = joined_name(info.manufacturer, info.product);
    if (scale.name.empty()) {
      scale.name = std::string(kFallbackHidScaleName);
      // name_code is set only beside a built-in name; a name from the device leaves it untouched.
      scale.name_code = "usb_scale";
    }
    scale.connection = "usb";
    scale.state = "ready";
    scale.family = "hid";
    kLog.info("发现电子秤: {} ({})", scale.name, scale.device_id);
    found.push_back(std::move(scale));
  }
  return found;
}

std::vector<DiscoveredScale> discover_hid_scales() { return discover_hid_scales(hidraw_backend()); }

// Takes the listing as a Result, so a failed enumeration is logged and handled here and callers
// can pass it straight in.
std::vector<DiscoveredScale> discover_serial_scales(const Result<std::vector<SerialPortInfo>>& ports) {
  if (!ports) {
    kLog.error("串口枚举失败，串口秤发现中止: {}", ports.error().text);
    return {};
  }
  std::vector<DiscoveredScale> found;
  for (const auto& port : *ports) {
    DiscoveredScale scale;
    scale.device_id = "scale-ser:" + port.port_name;
    if (port.usb) {
      const auto serial = trimmed(port.usb->serial_number);
      if (!serial.empty()) {
        // With a serial number the id does not contain the port, so it stays the same when the
        // adapter comes back as another /dev/ttyUSB number. Otherwise the port name set above
        // remains the id.
        scale.device_id = "scale-ser:" + vid_pid(port.usb->vendor_id, port.usb->product_id) + ":" + serial;
      }
      scale.name = joined_name(trimmed(port.usb->manufacturer), trimmed(port.usb->product));
      if (scale.name.empty()) {
        scale.name = "USB 串口秤（" + port.port_name + "）";
        scale.name_code = "usb_serial_port";
      }
    } else {
      scale.name = "串口秤（" + port.port_name + "）";
      scale.name_code = "serial_port";
    }
    scale.connection = "serial";
    // The address is the current port even when the id is built from the serial number, since the
    // port is what has to be opened.
    scale.address = port.port_name;
    scale.state = "ready";
    scale.family = "serial";
    kLog.info("发现串口: {} ({})", scale.name, scale.device_id);
    found.push_back(std::move(scale));
  }
  return found;
}

std::vector<DiscoveredScale> discover_serial_scales() { return discover_serial_scales(list_serial_ports()); }

}  // namespace corvane::devices
