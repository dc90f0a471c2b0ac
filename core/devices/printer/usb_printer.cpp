/*
 * Finds USB printers and opens one for printing, both through the backend that `detail::usb_of`
 * gives for the context. Listing gives each device an address, its serial or else its vendor and
 * product ids, and opening matches a configured address against those same values. Opening then
 * runs in a fixed order: list, match, open, choose bulk endpoints, claim the interface. A failure
 * at any of these steps returns a `PrintError`, while a failed listing in `list_usb_printers` just
 * gives an empty result.
 */
#include "core/devices/printer/usb_printer.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace corvane::devices {
namespace {

constexpr std::uint16_t kZebraVendorId = 0x0A5F;
constexpr std::uint8_t kPrinterClass = 7;

// Four uppercase digits per id, such as "0A5F:0012"; `match_device` can parse this form back when
// it serves as an address.
std::string vid_pid_text(const UsbDeviceInfo& device) {
  return fmt::format("{:04X}:{:04X}", device.vendor_id, device.product_id);
}

// The interface classes are checked too, because a device may leave its own class at 0 and declare
// the printer class only on an interface.
bool printer_like(const UsbDeviceInfo& device) {
  return device.device_class == kPrinterClass || device.vendor_id == kZebraVendorId ||
         std::ranges::find(device.interface_classes, kPrinterClass) != device.interface_classes.end();
}

// A 16-bit hexadecimal id after one leading "0x": an optional "+", then hex digits up to 0xFFFF.
std::optional<std::uint16_t> parse_hex_id(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
    // Checking after each digit keeps `value` small enough that the next multiplication cannot
    // overflow. "0A5F" runs through 0, 10, 165 and 2655; leading zeros do no harm.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Tests one device against the rules in order and returns the name of the first that holds, which
// the caller only logs. The names are literals, so the views stay valid.
std::optional<std::string_view> match_device(const UsbDeviceInfo& device, std::string_view address,
                                             std::string_view name) {
  // An exact comparison, case included.
  if (device.serial && *device.serial == address) return "serial";
  // A colon alone decides nothing: unless both halves parse and equal the device's ids, the name
  // rule is still tried.
  if (auto colon = address.find(':'); colon != std::string_view::npos) {
    auto vid = parse_hex_id(address.substr(0, colon));
    auto pid = parse_hex_id(address.substr(colon + 1));
    if (vid && pid && *vid == device.vendor_id && *pid == device.product_id) return "vid:pid";
  }
  // An empty name is contained in every product string, so it never selects a device.
  if (device.vendor_id == kZebraVendorId && device.product && !text::trim_ascii_space(name).empty() &&
      text::ascii_lower(*device.product).find(text::ascii_lower(name)) != std::string::npos) {
    return "zebra_name_fallback";
  }
  return std::nullopt;
}

std::string endpoint_text(std::optional<std::uint8_t> endpoint) {
  return endpoint ? fmt::format("0x{:02X}", *endpoint) : std::string("<无>");
}

}  // namespace

std::vector<DiscoveredPrinter> list_usb_printers(const PrinterContext& context) {
  auto devices = detail::usb_of(context).list_devices();
  if (!devices) return {};
  std::vector<DiscoveredPrinter> found;
  // Entry i belongs to `found[i]`, so both vectors must grow together.
  std::vector<std::optional<std::string>> serials;  // beside `found`, for de-duplication
  for (const auto& device : *devices) {
    std::string name;
    if (device.product) {
      const std::string product = text::ascii_lower(*device.product);
      const bool named_like_printer = product.find("zebra") != std::string::npos ||
                                      product.find("printer") != std::string::npos ||
                                      product.find("label") != std::string::npos;
      // With a product name, one of the three words is enough even if neither class nor vendor
      // fits; without one, only `printer_like` decides.
      if (!printer_like(device) && !named_like_printer) continue;
      name = *device.product;
    } else {
      if (!printer_like(device)) continue;
      name = "USB Printer " + vid_pid_text(device);
    }
    // Only the display name gets the manufacturer: "Acme" and "Label 2" show as "Acme Label 2",
    // while `model` stays "Label 2".
    if (device.manufacturer) name.insert(0, *device.manufacturer + " ");

    DiscoveredPrinter entry;
    entry.address = device.serial ? *device.serial : vid_pid_text(device);
    entry.device_id = "usb:" + entry.address;
    entry.name = std::move(name);
    entry.model = device.product;
    entry.connection = "usb";
    entry.state = "unknown";
    entry.kind = "label";

    // Devices without a serial are never merged, as equal ids do not prove that they are the same
    // unit.
    if (device.serial) {
      auto earlier = std::ranges::find(serials, device.serial);
      if (earlier != serials.end()) {
        auto& kept = found[static_cast<std::size_t>(earlier - serials.begin())];
        // The first entry wins unless it lacks a product name and this one has it. Replacing it in
        // place keeps its position, and its serial is the same, so `serials` still fits.
        if (device.product && !kept.model) kept = std::move(entry);
        continue;
      }
    }
    serials.push_back(device.serial);
    found.push_back(std::move(entry));
  }
  return found;
}

// Shared by the open and the claim step, which both report a refusal as missing access rights.
std::string usb_access_denied_text(std::string_view system_error) {
  return fmt::format(
      "无法打开 USB 打印机（需要 USB 设备访问权限）：{}。请安装 Hub 的 udev 规则或把当前用户加入 lp 组，或改用网口连接。",
      system_error);
}

PrintResultOf<OpenedUsbPrinter> open_usb_printer(const config::PrinterEntry& printer, const PrinterContext& context) {
  const std::string tag = printer_log_tag(printer);
  auto log = [&](std::string line) { detail::log_line(context, line); };
  UsbBackend& usb = detail::usb_of(context);

  auto devices = usb.list_devices();
  if (!devices) return std::unexpected(PrintError::usb_failed(fmt::format("枚举 USB 失败: {}", devices.error().text)));
  const std::string address(text::trim_ascii_space(printer.address));
  log(fmt::format("{} usb 枚举完成，共 {} 台设备，按 address={} 匹配", tag, devices->size(), address));

  const UsbDeviceInfo* chosen = nullptr;
  std::string_view method;
  for (const auto& device : *devices) {
    // The first device in enumeration order that meets a rule is taken, so of two with equal ids
    // an ids-only address selects the one listed first.
    if (auto rule = match_device(device, address, printer.name)) {
      // Points into `devices`, which must stay unchanged while `chosen` is used below.
      chosen = &device;
      method = *rule;
      break;
    }
  }
  if (chosen == nullptr) {
    log(fmt::format("{} usb 枚举未命中: address={}，无匹配设备", tag, address));
    return std::unexpected(PrintError::offline(fmt::format("未找到 USB 打印机: {}", printer.name)));
  }
  const std::string serial = chosen->serial ? *chosen->serial : std::string("<无序列号>");
  log(fmt::format("{} usb 枚举命中（匹配方式={}）: vid={:04X} pid={:04X} serial={} address={}", tag, method,
                  chosen->vendor_id, chosen->product_id, serial, address));

  log(fmt::format("{} usb open 开始: vid={:04X} pid={:04X} serial={}", tag, chosen->vendor_id, chosen->product_id,
                  serial));
  auto opened = usb.open(*chosen);
  if (!opened) {
    log(fmt::format("{} usb open 失败: {}", tag, opened.error().text));
    return std::unexpected(PrintError::win_usb_driver_required(usb_access_denied_text(opened.error().text)));
  }
  log(fmt::format("{} usb open 成功", tag));

  std::optional<std::uint8_t> out_endpoint;
  std::optional<std::uint8_t> in_endpoint;
  std::optional<std::uint8_t> interface_number;
  // Takes the first bulk endpoint of each direction. Bit 7 decides: 0x81 is IN, 0x02 is OUT. The
  // interface number comes from the OUT endpoint, as that is the interface claimed for sending.
  for (const auto& endpoint : chosen->endpoints) {
    if (!endpoint.bulk) continue;
    if (endpoint.address & 0x80) {
      if (!in_endpoint) in_endpoint = endpoint.address;
    } else if (!out_endpoint) {
      out_endpoint = endpoint.address;
      interface_number = endpoint.interface_number;
    }
  }
  log(fmt::format("{} usb 端点选择: 接口={} OUT={} IN={}", tag,
                  interface_number ? fmt::format("Some({})", *interface_number) : std::string("None"),
                  endpoint_text(out_endpoint), endpoint_text(in_endpoint)));
  // Only OUT is required; a missing IN endpoint is passed on as empty. Returning here destroys
  // `opened`, which closes the device.
  if (!out_endpoint) return std::unexpected(PrintError::usb_failed("未找到 bulk OUT 端点"));

  log(fmt::format("{} usb claim 接口 {} 开始", tag, *interface_number));
  // From here the shared pointer owns the device, so a failed claim closes it on return, and after
  // success the claim lasts as long as someone holds the device.
  std::shared_ptr<UsbDevice> device = std::move(*opened);
  if (auto claimed = device->claim_interface(*interface_number); !claimed) {
    log(fmt::format("{} usb claim 接口 {} 失败: {}", tag, *interface_number, claimed.error().text));
    return std::unexpected(PrintError::win_usb_driver_required(usb_access_denied_text(claimed.error().text)));
  }
  log(fmt::format("{} usb claim 接口 {} 成功", tag, *interface_number));
  return OpenedUsbPrinter{std::move(device), *interface_number, *out_endpoint, in_endpoint};
}

}  // namespace corvane::devices
