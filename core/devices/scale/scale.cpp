/*
 * Turns a scale's id into one weight in grams. A HidBackend lists the interfaces, open_hid_scale
 * opens the first match, read_hid_report fetches one report, and one of two decoders turns its
 * bytes into a unit, grams and a stable flag. The vendor seen at opening picks the decoder,
 * because the two layouts differ. Failures travel back as ScaleError values, whose display_text
 * builds the sentence for the user. The hidapi calls that touch process-wide state share one
 * mutex, while reads on an open handle run outside it.
 */
#include "core/devices/scale/scale.hpp"

#include <algorithm>
#include <mutex>

#include <hidapi.h>

#include <fmt/core.h>

#include "core/base/text.hpp"
#include "core/logging/logging.hpp"

namespace corvane::devices {
namespace {

const logging::Logger kScaleLog{"corvane_core::devices::scale"};

// hidapi's global error text and its device list are process-wide, so global calls are serialised.
std::mutex& hidapi_mutex() {
  // process-wide: hidapi's init and exit are the library's, one per process
  static std::mutex mutex;
  return mutex;
}

// Converts one wchar_t at a time as a whole code point, which fits Linux, where wchar_t has 32
// bits. A null pointer gives an empty string, so a descriptor string that hidapi lacks becomes an
// empty field.
std::string from_wide(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != L'\0'; ++text) text::append_utf8(out, static_cast<char32_t>(*text));
  return out;
}

// Keeps the brackets in the user texts from being empty when hidapi has no message.
std::string error_text(const wchar_t* text) {
  auto out = from_wide(text);
  return out.empty() ? std::string("unknown error") : out;
}

// Owns the hidapi handle and closes it in the destructor. Copying is deleted because two owners
// would close the same handle twice.
class HidrawDevice final : public HidDevice {
 public:
  explicit HidrawDevice(hid_device* handle) : handle_(handle) {}
  ~HidrawDevice() override { hid_close(handle_); }
  HidrawDevice(const HidrawDevice&) = delete;
  HidrawDevice& operator=(const HidrawDevice&) = delete;

  Result<std::size_t> read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
    // hidapi returns -1 on failure, 0 when the time-out passes and the byte count otherwise. A
    // negative time-out would make it wait without limit.
    const int n = hid_read_timeout(handle_, buffer.data(), buffer.size(), static_cast<int>(timeout.count()));
    if (n < 0) return fail(error_text(hid_error(handle_)));
    return static_cast<std::size_t>(n);
  }

 private:
  hid_device* handle_;
};

class HidrawBackend final : public HidBackend {
 public:
  Result<std::vector<HidDeviceInfo>> enumerate() override {
    // Held until the list is copied and freed, and also while the error text is read, so that the
    // text belongs to this call and not to another thread's.
    std::lock_guard lock(hidapi_mutex());
    // Calling hid_init again once hidapi is initialised does nothing and returns 0, so no separate
    // start-up step is needed.
    if (hid_init() != 0) return fail(error_text(hid_error(nullptr)));
    // hidapi returns no list both for "no devices" and for a failed scan; either way nothing matches.
    hid_device_info* list = hid_enumerate(0, 0);
    std::vector<HidDeviceInfo> devices;
    for (const auto* d = list; d != nullptr; d = d->next) {
      // The strings are copied because hid_free_enumeration below releases the list that holds
      // them.
      devices.push_back({d->path ? d->path : "", d->vendor_id, d->product_id, from_wide(d->serial_number),
                         from_wide(d->manufacturer_string), from_wide(d->product_string), d->usage_page});
    }
    hid_free_enumeration(list);
    return devices;
  }

  Result<std::unique_ptr<HidDevice>> open_path(const std::string& path) override {
    std::lock_guard lock(hidapi_mutex());
    if (hid_init() != 0) return fail(error_text(hid_error(nullptr)));
    hid_device* handle = hid_open_path(path.c_str());
    if (handle == nullptr) return fail(error_text(hid_error(nullptr)));
    // From here the HidrawDevice owns the handle, and destroying the returned pointer closes it.
    return std::unique_ptr<HidDevice>(std::make_unique<HidrawDevice>(handle));
  }
};

// Joins two bytes, low one first, and reads the result as signed: 0x2C, 0x01 gives 300 and 0xFF,
// 0xFF gives -1.
std::int16_t le16(std::uint8_t lo, std::uint8_t hi) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
}

// A negative exponent divides by a whole power of ten, because 10, 100 and so on are exact in a
// double while 0.1 is not: 125 with exponent -1 gives 12.5. The loop runs once per power, and both
// decoders limit the exponent to -6..6 first.
double times_power_of_ten(double value, int exponent) {
  double factor = 1.0;
  for (int k = 0; k < (exponent < 0 ? -exponent : exponent); ++k) factor *= 10.0;
  return exponent < 0 ? value / factor : value * factor;
}

// Requires a status of 1 to 8, since it indexes the table with status - 1 and checks nothing
// itself.
const char* pos_status_name(std::uint8_t status) {
  static constexpr const char* kNames[] = {"故障", "已置零", "称重中", "稳定", "欠载", "超载", "需校准", "需置零"};
  return kNames[status - 1];
}

}  // namespace

ScaleError ScaleError::read_timed_out() { return {Kind::ReadTimedOut, std::string(kHidReadTimeoutText), 0}; }

std::string ScaleError::display_text() const {
  switch (kind_) {
    case Kind::UsbInit: return fmt::format("USB 设备访问初始化失败（{}），请重启 Hub 再试", detail_);
    case Kind::NotFound: return "找不到该电子秤（可能已被拔出），请重新插拔后点重新搜索";
    case Kind::NoResponse:
      return fmt::format("电子秤无响应（可能已拔出或被其他程序占用：{}），请重新插拔后点重新搜索", detail_);
    case Kind::ReadFailed:
    case Kind::ReadTimedOut:
      return fmt::format("读取电子秤数据失败（{}），请确认秤已开机并放在平稳台面，再点重新读取", detail_);
    case Kind::ShortReport:
      return fmt::format("电子秤返回的数据异常（仅 {} 字节），请重新读取；若反复出现请联系厂商确认型号兼容性", number_);
    case Kind::UnknownUnit:
      return fmt::format("电子秤报告的单位代码无法识别（{}），该型号可能不受支持，请联系技术支持", number_);
    case Kind::UnknownStatus:
      return fmt::format("电子秤报告的状态代码无法识别（{}），请重新读取；若反复出现请联系技术支持", number_);
    case Kind::BadExponent:
      return fmt::format("电子秤返回的数值指数异常（10^{}），请重新读取；若反复出现请联系技术支持", number_);
  }
  return {};
}

// Vendor 0x0922 and product 0x8003 without a serial give "scale:0922:8003". open_hid_scale
// rebuilds this text to find a device, so a change of format stops stored ids from matching.
std::string hid_scale_id(const HidDeviceInfo& info) {
  const auto serial = text::trim_white(info.serial_number);
  if (!serial.empty()) return fmt::format("scale:{}", serial);
  return fmt::format("scale:{:04x}:{:04x}", info.vendor_id, info.product_id);
}

HidBackend& hidraw_backend() {
  // process-wide: hidapi's init and exit are the library's, one per process
  static HidrawBackend backend;
  return backend;
}

ScaleResult<HidScale> open_hid_scale(HidBackend& backend, std::string_view device_id) {
  auto devices = backend.enumerate();
  if (!devices) return std::unexpected(ScaleError::usb_init(devices.error().text));
  for (const auto& info : *devices) {
    // The usage page is tested as well as the id, because one device can list several interfaces
    // that share a serial number.
    if (info.usage_page != kScaleUsagePage || hid_scale_id(info) != device_id) continue;
    auto device = backend.open_path(info.path);
    // A match that cannot be opened ends the search; later entries are not tried.
    if (!device) return std::unexpected(ScaleError::no_response(device.error().text));
    return HidScale(std::move(*device), info.vendor_id == kDymoVendorId);
  }
  return std::unexpected(ScaleError::not_found());
}

ScaleResult<HidScale> open_hid_scale(std::string_view device_id) { return open_hid_scale(hidraw_backend(), device_id); }

ScaleResult<std::vector<std::uint8_t>> read_hid_report(HidScale& scale) {
  std::vector<std::uint8_t> buffer(kMaxHidReport);
  const auto n = scale.device().read(buffer, kHidReadTimeout);
  if (!n) return std::unexpected(ScaleError::read_failed(n.error().text));
  // Silence gets its own error kind, so that a reader that polls repeatedly can tell an idle scale
  // from a failed read.
  if (*n == 0) return std::unexpected(ScaleError::read_timed_out());
  // Cuts the buffer to the bytes received. The min keeps a backend's larger count from growing it
  // with zero bytes.
  buffer.resize(std::min(*n, kMaxHidReport));
  return buffer;
}

// Example without a report id: status 4, unit 3, weight bytes 2C 01 and exponent FF decode to 300
// × 10^-1 = 30 g, stable.
ScaleResult<ScaleReading> parse_pos_scale_report(std::span<const std::uint8_t> report) {
  if (report.size() < 6) return std::unexpected(ScaleError::short_report(report.size()));
  // A leading byte that cannot be a status code is a report id.
  if (report.size() > 6 && (report[0] == 0 || report[0] > 8)) report = report.subspan(1);
  const std::uint8_t status = report[0];
  const std::uint8_t unit_code = report[1];
  const std::int16_t weight = le16(report[2], report[3]);
  const auto exponent = static_cast<std::int8_t>(report[4]);
  // Tested before scaling, so a garbled exponent becomes an error and not a huge or tiny weight.
  if (exponent < -6 || exponent > 6) return std::unexpected(ScaleError::bad_exponent(exponent));
  const double value = times_power_of_ten(weight, exponent);
  std::string unit;
  double grams = 0.0;
  switch (unit_code) {
    case 2:
      unit = "mg";
      grams = value / 1000.0;
      break;
    case 3:
      unit = "g";
      grams = value;
      break;
    case 4:
      unit = "kg";
      grams = value * 1000.0;
      break;
    case 11:
      unit = "oz";
      grams = value * 28.3495;
      break;
    case 12:
      unit = "lb";
      grams = value * 453.592;
      break;
    default: return std::unexpected(ScaleError::unknown_unit(unit_code));
  }
  // Must come before the log line, which looks the status up in an eight-entry table. As the unit
  // is tested earlier, a report with both codes bad is reported as an unknown unit.
  if (status < 1 || status > 8) return std::unexpected(ScaleError::unknown_status(status));
  kScaleLog.info("秤读数: {} {} = {:.2f} g，状态={}（{}）", value, unit, grams, status, pos_status_name(status));
  return ScaleReading{std::move(unit), grams, status == 4};
}

// Here the exponent comes before the weight, and the unit codes differ from the other decoder's: 2
// is g here but mg there. The two switches therefore cannot be merged.
ScaleResult<ScaleReading> parse_dymo_report(std::span<const std::uint8_t> report) {
  if (report.size() < 5) return std::unexpected(ScaleError::short_report(report.size()));
  // Length alone decides here: with more than five bytes the first is taken as the report id. Five
  // remain at least, so the indexes up to 4 stay in range.
  if (report.size() > 5) report = report.subspan(1);
  const std::uint8_t flags = report[0];
  const std::uint8_t unit_code = report[1];
  const auto exponent = static_cast<std::int8_t>(report[2]);
  const std::int16_t weight = le16(report[3], report[4]);
  if (exponent < -6 || exponent > 6) return std::unexpected(ScaleError::bad_exponent(exponent));
  const double value = times_power_of_ten(weight, exponent);
  std::string unit;
  double grams = 0.0;
  switch (unit_code) {
    case 1:
      unit = "mg";
      grams = value / 1000.0;
      break;
    case 2:
      unit = "g";
      grams = value;
      break;
    case 3:
      unit = "kg";
      grams = value * 1000.0;
      break;
    case 11:
      unit = "oz";
      grams = value * 28.3495;
      break;
    case 12:
      unit = "lb";
      grams = value * 453.592;
      break;
    default: return std::unexpected(ScaleError::unknown_unit(unit_code));
  }
  const bool stable = (flags & 0x02) != 0;
  kScaleLog.info("秤读数（DYMO）: {} {} = {:.2f} g，flags={:#04x}（稳定={}）", value, unit, grams, flags, stable);
  return ScaleReading{std::move(unit), grams, stable};
}

// `scale` is a local value, so the device is closed on return, whether reading or decoding
// succeeded or not.
ScaleResult<ScaleReading> read_hid_scale_once(HidBackend& backend, std::string_view device_id) {
  auto scale = open_hid_scale(backend, device_id);
  if (!scale) return std::unexpected(scale.error());
  const auto report = read_hid_report(*scale);
  if (!report) return std::unexpected(report.error());
  return scale->dymo() ? parse_dymo_report(*report) : parse_pos_scale_report(*report);
}

ScaleResult<ScaleReading> read_hid_scale_once(std::string_view device_id) {
  return read_hid_scale_once(hidraw_backend(), device_id);
}

}  // namespace corvane::devices
