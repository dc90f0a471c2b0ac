/*
 * Checks HID scales from device listing to decoded weight, mostly on a fake backend. An id made
 * from the serial, or from vendor and product, selects the interface to open; one report is read
 * from it and goes to the DYMO or the POS decoder, depending on the vendor. Failures at any of
 * these steps come back as a ScaleError, compared by value here, with the display texts checked
 * separately. The last test uses the machine's real hidraw backend.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/devices/scale/scale.hpp"
#include "tests/fakes/fake_hid_backend.hpp"

using namespace corvane;
using namespace corvane::devices;

namespace corvane::devices {
// GoogleTest finds this by argument-dependent lookup, so it has to be in the namespace of
// ScaleError. Failed comparisons then print the message instead of raw bytes.
void PrintTo(const ScaleError& error, std::ostream* os) { *os << error.display_text(); }
}  // namespace corvane::devices

namespace {

using Report = std::vector<std::uint8_t>;

using FakeBackend = corvane::testing::FakeHidBackend;

HidDeviceInfo scale_info(std::string path, std::uint16_t vendor, std::uint16_t product, std::string serial,
                         std::uint16_t usage_page = kScaleUsagePage) {
  HidDeviceInfo info;
  info.path = std::move(path);
  info.vendor_id = vendor;
  info.product_id = product;
  info.serial_number = std::move(serial);
  info.usage_page = usage_page;
  return info;
}

// A row sets either reading or error and leaves the other as {}. check_decoder relies on this when
// it dereferences them.
struct DecodeCase {
  const char* name;
  Report report;
  std::optional<ScaleReading> reading;
  std::optional<ScaleError> error;
};

void check_decoder(ScaleResult<ScaleReading> (*decode)(std::span<const std::uint8_t>),
                   const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = decode(c.report);
    ASSERT_EQ(out.has_value(), c.reading.has_value());
    if (out) {
      EXPECT_EQ(out->unit, c.reading->unit);
      EXPECT_DOUBLE_EQ(out->weight_g, c.reading->weight_g);
      EXPECT_EQ(out->stable, c.reading->stable);
    } else {
      EXPECT_EQ(out.error(), *c.error);
    }
  }
}

// Success becomes nullopt, so comparing with an expected error simply fails when there was none,
// instead of reading an error that does not exist.
template <class T>
std::optional<ScaleError> error_of(const ScaleResult<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// The weight is in grams whatever the unit says: r("kg", 500, true) stands for half a kilogram
// shown by a scale that reports kilograms.
ScaleReading r(std::string unit, double grams, bool stable) { return {std::move(unit), grams, stable}; }

}  // namespace

// The serial is trimmed first, and one of blanks alone counts as missing. Vendor and product are
// written as four lower-case hex digits, so 0x0ABC gives "0abc".
TEST(HidScaleId, SerialOrVendorAndProduct) {
  EXPECT_EQ(hid_scale_id(scale_info("p", 0x0922, 0x8003, "  AB12 ")), "scale:AB12");
  EXPECT_EQ(hid_scale_id(scale_info("p", 0x0922, 0x8003, "")), "scale:0922:8003");
  EXPECT_EQ(hid_scale_id(scale_info("p", 0x0922, 0x8003, " \t")), "scale:0922:8003");
  EXPECT_EQ(hid_scale_id(scale_info("p", 0x0001, 0x0ABC, "")), "scale:0001:0abc");
}

TEST(ScaleError, DisplayTexts) {
  const std::vector<std::pair<ScaleError, std::string>> cases = {
      {ScaleError::usb_init("no udev"), "USB 设备访问初始化失败（no udev），请重启 Hub 再试"},
      {ScaleError::not_found(), "找不到该电子秤（可能已被拔出），请重新插拔后点重新搜索"},
      {ScaleError::no_response("Permission denied"),
       "电子秤无响应（可能已拔出或被其他程序占用：Permission denied），请重新插拔后点重新搜索"},
      {ScaleError::read_failed("I/O error"),
       "读取电子秤数据失败（I/O error），请确认秤已开机并放在平稳台面，再点重新读取"},
      {ScaleError::read_timed_out(),
       "读取电子秤数据失败（超时：1 秒内没有收到数据），请确认秤已开机并放在平稳台面，再点重新读取"},
      {ScaleError::short_report(4),
       "电子秤返回的数据异常（仅 4 字节），请重新读取；若反复出现请联系厂商确认型号兼容性"},
      {ScaleError::unknown_unit(200), "电子秤报告的单位代码无法识别（200），该型号可能不受支持，请联系技术支持"},
      {ScaleError::unknown_status(9), "电子秤报告的状态代码无法识别（9），请重新读取；若反复出现请联系技术支持"},
      {ScaleError::bad_exponent(-7), "电子秤返回的数值指数异常（10^-7），请重新读取；若反复出现请联系技术支持"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display_text(), text);
}

// The bytes are status, unit, weight (low byte first, signed) and signed exponent. In the first
// row 0x03E8 is 1000 and 0xFE is -2, so the weight is 10 g; 0xFC18 is -1000. A leading report id
// is skipped in reports longer than 6 bytes, unless it could be a status: 7 bytes starting with
// 0x03 are kept as they are, while 0x00 and 0x09 are dropped. In 6 bytes those two are unknown
// statuses. The exponent is judged before unit and status.
TEST(PosScaleReport, DecodesTheReportTable) {
  check_decoder(parse_pos_scale_report,
                {
                    {"10 g stable", {0x04, 0x03, 0xE8, 0x03, 0xFE, 0x00}, r("g", 10, true), {}},
                    {"status 3 not stable", {0x03, 0x03, 0xE8, 0x03, 0xFE, 0x00}, r("g", 10, false), {}},
                    {"7 bytes starting 0x03 kept", {0x03, 0x03, 0xE8, 0x03, 0xFE, 0x00, 0x00}, r("g", 10, false), {}},
                    {"report id 0 skipped", {0x00, 0x04, 0x03, 0xE8, 0x03, 0xFE, 0x00}, r("g", 10, true), {}},
                    {"report id 9 skipped", {0x09, 0x04, 0x03, 0xE8, 0x03, 0xFE, 0x00, 0x00}, r("g", 10, true), {}},
                    {"overload not stable", {0x06, 0x03, 0xE8, 0x03, 0x00, 0x00}, r("g", 1000, false), {}},
                    {"negative weight", {0x04, 0x03, 0x18, 0xFC, 0x00, 0x00}, r("g", -1000, true), {}},
                    {"milligrams", {0x04, 0x02, 0xE8, 0x03, 0x00, 0x00}, r("mg", 1, true), {}},
                    {"kilograms", {0x04, 0x04, 0x05, 0x00, 0xFF, 0x00}, r("kg", 500, true), {}},
                    {"ounces", {0x04, 0x0B, 0x10, 0x00, 0xFF, 0x00}, r("oz", 1.6 * 28.3495, true), {}},
                    {"pounds", {0x04, 0x0C, 0x01, 0x00, 0x00, 0x00}, r("lb", 453.592, true), {}},
                    {"exponent 7", {0x04, 0x03, 0xE8, 0x03, 0x07, 0x00}, {}, ScaleError::bad_exponent(7)},
                    {"exponent -7", {0x04, 0x03, 0xE8, 0x03, 0xF9, 0x00}, {}, ScaleError::bad_exponent(-7)},
                    {"4 bytes", {0x04, 0x03, 0xE8, 0x03}, {}, ScaleError::short_report(4)},
                    {"unknown unit", {0x04, 0x05, 0xE8, 0x03, 0x00, 0x00}, {}, ScaleError::unknown_unit(5)},
                    {"status 0 in 6 bytes", {0x00, 0x03, 0xE8, 0x03, 0x00, 0x00}, {}, ScaleError::unknown_status(0)},
                    {"status 9 in 6 bytes", {0x09, 0x03, 0xE8, 0x03, 0x00, 0x00}, {}, ScaleError::unknown_status(9)},
                    {"exponent checked first", {0x00, 0x05, 0x00, 0x00, 0x07, 0x00}, {}, ScaleError::bad_exponent(7)},
                });
  EXPECT_EQ(ScaleError::bad_exponent(7).display_text(),
            "电子秤返回的数值指数异常（10^7），请重新读取；若反复出现请联系技术支持");
}

// Here the order is flags, unit, exponent, weight, with a report id in front when there are 6
// bytes. In the first row 0x10 is 16 and 0xFF is -1, so 1.6 oz or 45.3592 g; 0xFFFE is -2. Bit 1
// of the flags means stable. Unit codes differ from the POS table: kilograms are 3 here and 4
// there, so 4 is unknown here.
TEST(DymoReport, DecodesTheReportTable) {
  check_decoder(parse_dymo_report,
                {
                    {"1.6 oz", {0x03, 0x02, 0x0B, 0xFF, 0x10, 0x00}, r("oz", 45.3592, true), {}},
                    {"5 bytes not skipped", {0x02, 0x0B, 0xFF, 0x10, 0x00}, r("oz", 45.3592, true), {}},
                    {"flags without bit 1", {0x03, 0x04, 0x0B, 0xFF, 0x10, 0x00}, r("oz", 45.3592, false), {}},
                    {"milligrams", {0x03, 0x02, 0x01, 0x00, 0xE8, 0x03}, r("mg", 1, true), {}},
                    {"grams", {0x03, 0x02, 0x02, 0x00, 0x0A, 0x00}, r("g", 10, true), {}},
                    {"kilograms", {0x03, 0x02, 0x03, 0xFE, 0x96, 0x00}, r("kg", 1500, true), {}},
                    {"pounds", {0x03, 0x02, 0x0C, 0x00, 0xFE, 0xFF}, r("lb", -2 * 453.592, true), {}},
                    {"4 bytes", {0x02, 0x0B, 0xFF, 0x10}, {}, ScaleError::short_report(4)},
                    {"unit 4 unknown", {0x03, 0x02, 0x04, 0x00, 0x10, 0x00}, {}, ScaleError::unknown_unit(4)},
                    {"exponent 7", {0x03, 0x02, 0x02, 0x07, 0x10, 0x00}, {}, ScaleError::bad_exponent(7)},
                });
}

TEST(OpenHidScale, FindsTheFirstScaleInterfaceWithTheId) {
  FakeBackend backend;
  // hidraw0 has the right serial but the wrong usage page. hidraw2 matches once its serial is
  // trimmed and comes before hidraw3, so it is the one opened. The DYMO flag goes with vendor
  // 0x0922.
  backend.devices = {
      scale_info("/dev/hidraw0", 0x0922, 0x8003, "AB12", 0x0001),  // same id, keyboard page
      scale_info("/dev/hidraw1", 0x1234, 0x0001, ""),
      scale_info("/dev/hidraw2", 0x0922, 0x8003, " AB12 "),
      scale_info("/dev/hidraw3", 0x0922, 0x8003, "AB12"),
  };
  {
    auto scale = open_hid_scale(backend, "scale:AB12");
    ASSERT_TRUE(scale) << scale.error().display_text();
    EXPECT_TRUE(scale->dymo());
    EXPECT_EQ(backend.opened(), (std::vector<std::string>{"/dev/hidraw2"}));
  }
  EXPECT_EQ(backend.closed(), 1);

  auto other = open_hid_scale(backend, "scale:1234:0001");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->dymo());

  // Ids must match in full: other letter case, a shortened serial or a missing "scale:" prefix
  // finds nothing.
  for (const char* id : {"scale:ab12", "scale:AB1", "AB12", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(error_of(open_hid_scale(backend, id)), ScaleError::not_found());
  }
}

TEST(OpenHidScale, LibraryFailuresCarryTheLibrarysText) {
  FakeBackend backend;
  backend.devices = {scale_info("/dev/hidraw0", 0x0922, 0x8003, "AB12")};
  backend.open_error = "Permission denied";
  EXPECT_EQ(error_of(open_hid_scale(backend, "scale:AB12")), ScaleError::no_response("Permission denied"));
  // The open error is still set, yet the enumeration error is reported, because the devices are
  // listed before one is opened.
  backend.enumerate_error = "Couldn't create udev context";
  EXPECT_EQ(error_of(open_hid_scale(backend, "scale:AB12")), ScaleError::usb_init("Couldn't create udev context"));
}

TEST(ReadHidReport, OneReadOfAtMost64BytesWithinOneSecond) {
  FakeBackend backend;
  backend.devices = {scale_info("/dev/hidraw0", 0x1234, 0x0001, "S1")};
  backend.push(Report{0x04, 0x03, 0xE8, 0x03, 0xFE, 0x00});
  backend.push(fail("device disconnected"));
  auto scale = open_hid_scale(backend, "scale:S1");
  ASSERT_TRUE(scale);
  EXPECT_EQ(read_hid_report(*scale), (Report{0x04, 0x03, 0xE8, 0x03, 0xFE, 0x00}));
  EXPECT_EQ(error_of(read_hid_report(*scale)), ScaleError::read_failed("device disconnected"));
  // Both queued results are used up, so the fake has nothing left and this read times out.
  const auto timeout = read_hid_report(*scale);
  ASSERT_EQ(error_of(timeout), ScaleError::read_timed_out());
  for (const auto& [size, wait] : backend.reads()) {
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(wait, std::chrono::milliseconds(1000));
  }
}

TEST(ReadHidScaleOnce, ClosesTheDeviceOnEveryPath) {
  const Report dymo_report{0x03, 0x02, 0x0B, 0xFF, 0x10, 0x00};
  struct Case {
    const char* name;
    std::uint16_t vendor;
    // An empty optional queues nothing, which the fake turns into a time-out; a failed Result
    // stands for a read error.
    std::optional<Result<Report>> read;
    std::optional<ScaleReading> reading;
    std::optional<ScaleError> error;
  };
  // The product is the same in all rows, so the vendor alone picks the decoder. The first two rows
  // share their bytes: read as a POS report, the fifth byte, 0x10, is the exponent, and 16 is out
  // of range.
  const std::vector<Case> cases = {
      {"DYMO decoder for vendor 0x0922", 0x0922, dymo_report, r("oz", 45.3592, true), {}},
      {"POS decoder otherwise", 0x1234, dymo_report, {}, ScaleError::bad_exponent(0x10)},
      {"POS reading", 0x1234, Report{0x04, 0x03, 0xE8, 0x03, 0xFE, 0x00}, r("g", 10, true), {}},
      {"time-out", 0x0922, std::nullopt, {}, ScaleError::read_timed_out()},
      {"read error", 0x0922, Result<Report>(fail("I/O error")), {}, ScaleError::read_failed("I/O error")},
      {"short report", 0x0922, Report{0x01}, {}, ScaleError::short_report(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    backend.devices = {scale_info("/dev/hidraw5", c.vendor, 0x8003, "")};
    if (c.read) backend.push(*c.read);
    const auto id = hid_scale_id(backend.devices[0]);
    const auto out = read_hid_scale_once(backend, id);
    // Checked before the outcome, so a row that fails to decode must have closed its device just
    // like one that succeeds.
    EXPECT_EQ(backend.opened().size(), 1u);
    EXPECT_EQ(backend.closed(), 1);
    ASSERT_EQ(out.has_value(), c.reading.has_value());
    if (out) {
      EXPECT_EQ(out->unit, c.reading->unit);
      EXPECT_DOUBLE_EQ(out->weight_g, c.reading->weight_g);
      EXPECT_EQ(out->stable, c.reading->stable);
    } else {
      EXPECT_EQ(out.error(), *c.error);
    }
  }

  // With no device listed, the search ends before anything is opened.
  FakeBackend empty;
  EXPECT_EQ(error_of(read_hid_scale_once(empty, "scale:0922:8003")), ScaleError::not_found());
  EXPECT_TRUE(empty.opened().empty());
}

// What this machine offers is unknown, so both a listing without the id and a failure to list are
// accepted. The id is one that no attached scale is expected to carry.
TEST(HidrawBackend, UnknownScaleOnThisMachineIsAnError) {
  const auto out = read_hid_scale_once("scale:no-such-scale-serial");
  ASSERT_FALSE(out);
  const auto kind = out.error().kind();
  EXPECT_TRUE(kind == ScaleError::Kind::NotFound || kind == ScaleError::Kind::UsbInit) << out.error().display_text();
  // Listing works (or fails cleanly) without a device being present.
  const auto devices = hidraw_backend().enumerate();
  if (devices) {
    for (const auto& d : *devices) EXPECT_FALSE(d.path.empty());
  }
}
