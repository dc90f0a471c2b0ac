#pragma once
// The USB layer under the printer code: what the listing and the open step read from the system's
// USB stack, and the bulk transfers of an opened device. The libusb implementation is the real one;
// tests script their own.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/result.hpp"

namespace corvane::devices {

struct UsbEndpointInfo {
  std::uint8_t interface_number = 0;
  std::uint8_t address = 0;  // bit 7 set: IN
  bool bulk = false;
};

// One attached device as listed; strings are absent when the device has none (or they are empty).
struct UsbDeviceInfo {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t device_class = 0;
  std::vector<std::uint8_t> interface_classes;  // every interface of every configuration
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial;
  // Every endpoint of every configuration, interface and alternate setting, in that walk order.
  std::vector<UsbEndpointInfo> endpoints;
  std::string key;  // the backend's own handle on the device (bus and address for libusb)
};

// How a bulk transfer ended. `error` is one of "Cancelled", "Stall", "Disconnected", "Fault", "Unknown".
struct UsbTransfer {
  enum class Outcome { Completed, Error, TimedOut };
  Outcome outcome = Outcome::Completed;
  std::string error;
  std::string data;  // bytes received (IN transfers)
};

// An opened device; destroying it releases a claimed interface and closes the device.
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  // Claims the interface (detaching a kernel driver first); the system's error text on failure.
  virtual Status claim_interface(std::uint8_t interface_number) = 0;
  virtual UsbTransfer bulk_out(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                               std::chrono::milliseconds timeout) = 0;
  virtual UsbTransfer bulk_in(std::uint8_t endpoint, std::size_t max_bytes, std::chrono::milliseconds timeout) = 0;
};

class UsbBackend {
 public:
  virtual ~UsbBackend() = default;
  // The attached devices in enumeration order; the system's error text when they cannot be listed.
  virtual Result<std::vector<UsbDeviceInfo>> list_devices() = 0;
  // Opens a listed device; the system's error text on failure.
  virtual Result<std::unique_ptr<UsbDevice>> open(const UsbDeviceInfo& device) = 0;
};

// The process's libusb-1.0 backend (created on first use).
std::shared_ptr<UsbBackend> libusb_backend();

}  // namespace corvane::devices
