#pragma once
// USB scales of the HID Scale usage page (0x8D): their ids, opening and reading one, decoding its
// reports, and ScaleError, the error with the user texts of every scale access (HID and serial).
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/devices/scale/scale_protocols.hpp"

namespace corvane::devices {

class ScaleError {
 public:
  enum class Kind {
    UsbInit,
    NotFound,
    NoResponse,
    ReadFailed,
    ReadTimedOut,  // no report within the read's time-out: an idle scale, not a fault
    ShortReport,
    UnknownUnit,
    UnknownStatus,
    BadExponent
  };

  static ScaleError usb_init(std::string detail) { return {Kind::UsbInit, std::move(detail), 0}; }
  static ScaleError not_found() { return {Kind::NotFound, {}, 0}; }
  static ScaleError no_response(std::string detail) { return {Kind::NoResponse, std::move(detail), 0}; }
  static ScaleError read_failed(std::string detail) { return {Kind::ReadFailed, std::move(detail), 0}; }
  static ScaleError read_timed_out();
  static ScaleError short_report(std::size_t bytes) {
    return {Kind::ShortReport, {}, static_cast<std::int64_t>(bytes)};
  }
  static ScaleError unknown_unit(std::uint8_t code) { return {Kind::UnknownUnit, {}, code}; }
  static ScaleError unknown_status(std::uint8_t code) { return {Kind::UnknownStatus, {}, code}; }
  static ScaleError bad_exponent(std::int8_t exponent) { return {Kind::BadExponent, {}, exponent}; }

  Kind kind() const { return kind_; }
  // Text payload of UsbInit, NoResponse and ReadFailed (the system's own words, passed through), and
  // of ReadTimedOut (kHidReadTimeoutText).
  const std::string& detail() const { return detail_; }
  // Number payload of ShortReport (byte count), UnknownUnit, UnknownStatus and BadExponent.
  std::int64_t number() const { return number_; }
  // The sentence shown to the user.
  std::string display_text() const;

  bool operator==(const ScaleError&) const = default;

 private:
  ScaleError(Kind kind, std::string detail, std::int64_t number)
      : kind_(kind), detail_(std::move(detail)), number_(number) {}
  Kind kind_;
  std::string detail_;
  std::int64_t number_;
};

template <class T>
using ScaleResult = std::expected<T, ScaleError>;

inline constexpr std::uint16_t kScaleUsagePage = 0x8D;
inline constexpr std::uint16_t kDymoVendorId = 0x0922;
inline constexpr std::chrono::milliseconds kHidReadTimeout{1000};
inline constexpr std::size_t kMaxHidReport = 64;
// The detail of ReadTimedOut, shown as a read failure's.
inline constexpr std::string_view kHidReadTimeoutText = "超时：1 秒内没有收到数据";

// One HID interface as the system lists it.
struct HidDeviceInfo {
  std::string path;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::string serial_number;
  std::string manufacturer;
  std::string product;
  std::uint16_t usage_page = 0;
};

// "scale:" + trimmed serial number, or "scale:vvvv:pppp" (lower-case hex) without one.
std::string hid_scale_id(const HidDeviceInfo& info);

// An open HID device; destroying it closes it.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Bytes read into `buffer`, 0 when nothing came within `timeout`; the library's error text on failure.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) = 0;
};

// Access to the system's HID devices; errors carry the library's own text.
class HidBackend {
 public:
  virtual ~HidBackend() = default;
  virtual Result<std::vector<HidDeviceInfo>> enumerate() = 0;
  virtual Result<std::unique_ptr<HidDevice>> open_path(const std::string& path) = 0;
};

// The machine's HID devices through hidapi (hidraw). Safe to use from several threads.
HidBackend& hidraw_backend();

// An open HID scale. The DYMO flag (vendor 0x0922) selects the report decoder.
class HidScale {
 public:
  HidScale(std::unique_ptr<HidDevice> device, bool dymo) : device_(std::move(device)), dymo_(dymo) {}
  bool dymo() const { return dymo_; }
  HidDevice& device() { return *device_; }

 private:
  std::unique_ptr<HidDevice> device_;
  bool dymo_;
};

// Finds the first Scale-page interface whose id equals `device_id` and opens it.
// UsbInit, NotFound or NoResponse on failure.
ScaleResult<HidScale> open_hid_scale(HidBackend& backend, std::string_view device_id);
ScaleResult<HidScale> open_hid_scale(std::string_view device_id);

// One input report (1 to 64 bytes) within 1 s; ReadTimedOut when none came, ReadFailed when the read failed.
ScaleResult<std::vector<std::uint8_t>> read_hid_report(HidScale& scale);

// HID POS scale report: [report id] status, unit, weight (int16 LE), exponent.
ScaleResult<ScaleReading> parse_pos_scale_report(std::span<const std::uint8_t> report);
// DYMO report: [report id] flags, unit, exponent, weight (int16 LE).
ScaleResult<ScaleReading> parse_dymo_report(std::span<const std::uint8_t> report);

// Opens the scale, reads and decodes one report, and closes it again on every path.
ScaleResult<ScaleReading> read_hid_scale_once(HidBackend& backend, std::string_view device_id);
ScaleResult<ScaleReading> read_hid_scale_once(std::string_view device_id);

}  // namespace corvane::devices
