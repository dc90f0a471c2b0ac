/*
 * Checks how attached HID devices and serial ports become lists of scale candidates. A fake HID
 * backend or a hand-made port list goes in, and whole records are compared, so id, name, address,
 * name code and order all count. A failed listing must give an empty list and a log line. The last
 * test runs the same functions on the real machine, where it can check only what holds whatever is
 * attached.
 */
#include "core/devices/scale/scale_discovery.hpp"

#include <gtest/gtest.h>

#include "core/base/record_codec.hpp"
#include "tests/fakes/fake_hid_backend.hpp"
#include "tests/unit/devices/scale_engine_support.hpp"

using namespace corvane;
using namespace corvane::devices;

namespace {

HidDeviceInfo hid(std::uint16_t page, std::uint16_t vendor, std::uint16_t product, std::string serial,
                  std::string manufacturer, std::string name) {
  HidDeviceInfo info;
  // The path is the same for all devices here, and the expected addresses show that it is not used
  // as one: they hold the serial number or the vendor and product ids.
  info.path = "/dev/hidraw0";
  info.usage_page = page;
  info.vendor_id = vendor;
  info.product_id = product;
  info.serial_number = std::move(serial);
  info.manufacturer = std::move(manufacturer);
  info.product = std::move(name);
  return info;
}

DiscoveredScale found(std::string id, std::string name, std::string connection, std::string address, std::string family,
                      std::optional<std::string> name_code = std::nullopt) {
  // The values fill the record by position, so their order must follow the order of its fields. A
  // missing name_code means that the name came from the device itself.
  return {std::move(id), std::move(name),   std::move(connection), std::move(address),
          "ready",       std::move(family), std::move(name_code)};
}

SerialPortInfo usb_port(std::string node, std::uint16_t vendor, std::uint16_t product, std::string serial,
                        std::string manufacturer, std::string name) {
  // Filling the Usb part marks the port as a USB one; a port without it gets a different made-up
  // name and code.
  return {std::move(node),
          SerialPortInfo::Usb{vendor, product, std::move(serial), std::move(manufacturer), std::move(name)}};
}

}  // namespace

// The keyboard is dropped for its usage page. A serial number is trimmed only at its ends, so "
// SN 7 " becomes "SN 7"; without one, the id is built from vendor and product as four lower-case
// hex digits each. Two devices alike in both ids and lacking a serial are both listed, under the
// same id.
TEST(ScaleDiscovery, HidScalesOfTheScalePageInOrder) {
  corvane::testing::LogCapture log;
  corvane::testing::FakeHidBackend backend;
  backend.devices = {
      hid(0x01, 0x046d, 0xc52b, "KB", "Logitech", "Keyboard"),
      hid(kScaleUsagePage, 0x0922, 0x8003, "  SN 7 ", "DYMO", "M10"),
      hid(kScaleUsagePage, 0x1A2B, 0x00C3, "", "", "Bench"),
      hid(kScaleUsagePage, 0x1A2B, 0x00C3, "", "", ""),
      hid(kScaleUsagePage, 0x0001, 0x0002, "X", "Acme", ""),
  };
  const std::vector<DiscoveredScale> expected{
      found("scale:SN 7", "DYMO M10", "usb", "SN 7", "hid"),
      found("scale:1a2b:00c3", "Bench", "usb", "1a2b:00c3", "hid"),
      found("scale:1a2b:00c3", "USB 电子秤", "usb", "1a2b:00c3", "hid", "usb_scale"),
      found("scale:X", "Acme", "usb", "X", "hid"),
  };
  EXPECT_EQ(discover_hid_scales(backend), expected);
  EXPECT_TRUE(backend.opened().empty());  // listing opens nothing
  EXPECT_TRUE(log.contains("发现电子秤: DYMO M10 (scale:SN 7)"));
}

TEST(ScaleDiscovery, HidFailureIsLoggedAndGivesNothing) {
  corvane::testing::LogCapture log;
  corvane::testing::FakeHidBackend backend;
  // Makes the fake's listing fail with this text, which the log line must carry after its own
  // message.
  backend.enumerate_error = "hidraw unavailable";
  EXPECT_TRUE(discover_hid_scales(backend).empty());
  EXPECT_TRUE(log.contains("HID 初始化失败，秤发现中止: hidraw unavailable"));
}

// The address is the port's node in each case. The id uses vendor, product and serial only when
// the trimmed serial is not empty; otherwise it holds the node, so it changes if the device
// appears under another one. Blank manufacturer and product texts count as missing.
TEST(ScaleDiscovery, EverySerialPortIsACandidate) {
  corvane::testing::LogCapture log;
  const std::vector<SerialPortInfo> ports{
      usb_port("/dev/ttyUSB0", 0x0403, 0x6001, " A1B2 ", " FTDI ", "FT232R USB UART"),
      usb_port("/dev/ttyUSB1", 0x1a86, 0x7523, "  ", "", "USB Serial"),
      usb_port("/dev/ttyACM0", 0x2341, 0x0043, "", " ", "  "),
      SerialPortInfo{"/dev/ttyS0", std::nullopt},
  };
  const std::vector<DiscoveredScale> expected{
      found("scale-ser:0403:6001:A1B2", "FTDI FT232R USB UART", "serial", "/dev/ttyUSB0", "serial"),
      found("scale-ser:/dev/ttyUSB1", "USB Serial", "serial", "/dev/ttyUSB1", "serial"),
      // Names the hub made up carry their code, so that a page can say them in its language.
      found("scale-ser:/dev/ttyACM0", "USB 串口秤（/dev/ttyACM0）", "serial", "/dev/ttyACM0", "serial",
            "usb_serial_port"),
      found("scale-ser:/dev/ttyS0", "串口秤（/dev/ttyS0）", "serial", "/dev/ttyS0", "serial", "serial_port"),
  };
  EXPECT_EQ(discover_serial_scales(ports), expected);
  EXPECT_TRUE(log.contains("发现串口: 串口秤（/dev/ttyS0） (scale-ser:/dev/ttyS0)"));
}

TEST(ScaleDiscovery, SerialListingFailureIsLoggedAndGivesNothing) {
  corvane::testing::LogCapture log;
  EXPECT_TRUE(discover_serial_scales(Result<std::vector<SerialPortInfo>>(fail("no udev"))).empty());
  EXPECT_TRUE(log.contains("串口枚举失败，串口秤发现中止: no udev"));
}

// The optional name code is left out of the JSON when it is not set, rather than written as null.
TEST(ScaleDiscovery, WrittenWithTheSixFieldsInOrder) {
  EXPECT_EQ(codec::write_json(found("scale:X", "Acme", "usb", "X", "hid")),
            R"({"device_id":"scale:X","name":"Acme","connection":"usb","address":"X","state":"ready","family":"hid"})");
}

TEST(ScaleDiscovery, RealPassesOnThisMachineReturn) {
  // Whatever is attached here: only pseudo-terminals and virtual consoles must never be listed.
  const auto ports = list_serial_ports();
  // Stops the test on a failed listing, since the loop below reads the list.
  ASSERT_TRUE(ports) << ports.error().text;
  for (const auto& port : *ports) {
    EXPECT_FALSE(port.port_name.starts_with("/dev/pts/")) << port.port_name;
    EXPECT_NE(port.port_name, "/dev/tty0");
    EXPECT_NE(port.port_name, "/dev/ptmx");
  }
  // Each listed port yields one candidate, with no filter; the ports are listed anew here, so the
  // counts agree while none comes or goes in between.
  EXPECT_EQ(discover_serial_scales().size(), ports->size());
  // With no HID scale attached the loop has nothing to check and the test still passes.
  for (const auto& scale : discover_hid_scales()) EXPECT_EQ(scale.family, "hid");
}
