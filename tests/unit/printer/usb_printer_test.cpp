// USB printers through a scripted USB layer: listing, matching, opening, label jobs and status.
#include "core/devices/printer/usb_printer.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/devices/printer/printer.hpp"
#include "core/devices/printer/raw_transport.hpp"
#include "tests/fakes/fake_usb_backend.hpp"
#include "tests/unit/printer/printer_test_util.hpp"

namespace corvane::devices {
namespace {

using namespace std::chrono_literals;
using testing::FakeUsbBackend;
using testing::LogLines;
using testing::printer_entry;
using testing::run_to_end;

// Runs listing, opening, label jobs and status queries against a fake USB backend, whose log
// records what was opened, claimed, written and read. A test fills the backend's devices, errors
// and scripted transfers, takes a PrinterContext from the fixture, and compares the result, the
// backend log and the log lines. The endpoints here, an IN and an OUT on interface 0, are the
// default for scripted devices; bit 7 of an endpoint address marks IN. The last test uses the real
// backend and so accepts whatever the machine offers.
const std::vector<UsbEndpointInfo> kPrinterEndpoints{{0, 0x81, true}, {0, 0x02, true}};

// Gives the device the default endpoint pair and sets no interface classes. Tests that need other
// values change the returned struct.
UsbDeviceInfo device(std::string key, std::uint16_t vid, std::uint16_t pid, std::uint8_t device_class,
                     std::optional<std::string> product = std::nullopt,
                     std::optional<std::string> serial = std::nullopt,
                     std::optional<std::string> manufacturer = std::nullopt) {
  UsbDeviceInfo info;
  info.key = std::move(key);
  info.vendor_id = vid;
  info.product_id = pid;
  info.device_class = device_class;
  info.product = std::move(product);
  info.serial = std::move(serial);
  info.manufacturer = std::move(manufacturer);
  info.endpoints = kPrinterEndpoints;
  return info;
}

class UsbPrinterTest : public ::testing::Test {
 protected:
  // Copies the backend pointer as it is at the time of the call. A test that replaces usb has to
  // call this again afterwards.
  PrinterContext context() {
    PrinterContext context;
    context.usb = usb;
    context.log = lines.sink();
    return context;
  }
  // Status reads always offer the 4096-byte buffer.
  void TearDown() override {
    // Sees only the backend held when the test ends; StatusQuery replaces it for each case and
    // therefore repeats this check itself.
    for (std::size_t size : usb->log->read_sizes) EXPECT_EQ(size, 4096u);
  }
  std::shared_ptr<FakeUsbBackend> usb = std::make_shared<FakeUsbBackend>();
  LogLines lines;
};

TEST_F(UsbPrinterTest, ListingTable) {
  auto keyboard = device("kbd", 0x046D, 0xC31C, 0, "USB Keyboard");
  // USB class 3 is human interface devices and 7 is printers. The keyboard has no printer
  // interface and must be left out.
  keyboard.interface_classes = {3};
  auto label_writer = device("dymo", 0x0922, 0x0020, 0, "Label Writer 450", std::nullopt, "DYMO");
  // Listed although neither its device class nor its interface class says printer.
  label_writer.interface_classes = {3};
  auto by_interface = device("hp", 0x03F0, 0x0517, 0, "LaserJet 1020", "HP1", "HP");
  // One interface of class 7 is enough, even next to one of another class.
  by_interface.interface_classes = {3, 7};
  usb->devices = {
      device("zebra", 0x0A5F, 0x0166, 0),
      keyboard,
      label_writer,
      device("dup-a", 0x1234, 0x0001, 7, std::nullopt, "SN-9"),
      by_interface,
      device("dup-b", 0x1234, 0x0001, 7, "Thermal 80", "SN-9"),
      device("dup-c", 0x1234, 0x0001, 7, "Other name", "SN-9"),
      device("mouse", 0x046D, 0xC077, 0),
  };
  const auto printers = list_usb_printers(context());
  // Three devices share the serial SN-9 and become one entry at the place of the first. Its name
  // comes from the first of them with a product string, "Thermal 80", and the later "Other name"
  // does not replace it. Without a serial, the address is the vendor and product id.
  const std::vector<DiscoveredPrinter> expected{
      {"usb:0A5F:0166", "USB Printer 0A5F:0166", std::nullopt, "usb", "0A5F:0166", "unknown", "label"},
      {"usb:0922:0020", "DYMO Label Writer 450", "Label Writer 450", "usb", "0922:0020", "unknown", "label"},
      {"usb:SN-9", "Thermal 80", "Thermal 80", "usb", "SN-9", "unknown", "label"},
      {"usb:HP1", "HP LaserJet 1020", "LaserJet 1020", "usb", "HP1", "unknown", "label"},
  };
  EXPECT_EQ(printers, expected);
  // The window's discovery list leaves an unknown model out.
  EXPECT_EQ(corvane::codec::write_json(printers[0]),
            R"({"device_id":"usb:0A5F:0166","name":"USB Printer 0A5F:0166","connection":"usb",)"
            R"("address":"0A5F:0166","state":"unknown","kind":"label"})");
}

TEST_F(UsbPrinterTest, ListingFailureGivesAnEmptyList) {
  // Listing turns the failure into an empty result; opening a printer reports it as an error, as
  // OpenStepFailures shows.
  usb->list_error = "no USB";
  EXPECT_TRUE(list_usb_printers(context()).empty());
}

TEST_F(UsbPrinterTest, MatchOrder) {
  struct Case {
    std::string address;
    std::string name;
    std::optional<std::string> key;  // none: not found
    std::string method;
  };
  // The HP product name contains "gk420d" and comes first in the list, so the fallback cases fail
  // if a name match alone were enough to pick a device.
  usb->devices = {
      device("hp", 0x03F0, 0x0517, 7, "LaserJet gk420d", "HP1"),
      device("ids", 0x0A5F, 0x0166, 7, "ZTC GK420d"),
      device("serial", 0x0A5F, 0x0100, 7, "ZTC ZD420", "SN-7"),
  };
  // Serials are trimmed but stay case-sensitive. The ids are read as hex numbers, so "a5f" equals
  // "0A5F". "10166" does not fit 16 bits and must not be cut down to 0166. Blank names match
  // nothing.
  const std::vector<Case> cases{
      {"SN-7", "x", "serial", "serial"},
      {"  SN-7\t", "x", "serial", "serial"},
      {"0x0a5f:0x0166", "x", "ids", "vid:pid"},
      {"0A5F:0166", "x", "ids", "vid:pid"},
      {"a5f:+166", "x", "ids", "vid:pid"},
      {"0A5F-0166", "x", std::nullopt, ""},
      {"0A5F:10166", "x", std::nullopt, ""},
      {"", "gk420d", "ids", "zebra_name_fallback"},
      {"", "ZD420", "serial", "zebra_name_fallback"},
      {"", "", std::nullopt, ""},
      {"", "   ", std::nullopt, ""},
      {"sn-7", "LaserJet", std::nullopt, ""},
      // Devices are walked in order: the first device any rule accepts wins over a later serial match.
      {"0A5F:0100", "gk420d", "ids", "zebra_name_fallback"},
  };
  for (const auto& c : cases) {
    // The backend is shared by the cases, so its record of opened devices is cleared. The log
    // lines keep growing, which is why the last hit is the one read below.
    usb->log->opened.clear();
    auto printer = printer_entry("usb", c.address, "label", c.name);
    auto opened = open_usb_printer(printer, context());
    if (!c.key) {
      ASSERT_FALSE(opened.has_value()) << c.address << "/" << c.name;
      EXPECT_EQ(opened.error(), PrintError::offline("未找到 USB 打印机: " + c.name));
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << c.address << "/" << c.name << ": " << opened.error().debug_text();
    EXPECT_EQ(usb->log->opened, std::vector<std::string>{*c.key}) << c.address << "/" << c.name;
    const auto hits = lines.containing("usb 枚举命中");
    ASSERT_FALSE(hits.empty());
    EXPECT_NE(hits.back().find("匹配方式=" + c.method + "）"), std::string::npos) << hits.back();
  }
}

TEST_F(UsbPrinterTest, EndpointChoiceAndClaim) {
  auto zebra = device("z", 0x0A5F, 0x0166, 7, "ZTC GK420d", "SN-1");
  // The fields are interface, address and whether the endpoint is bulk. Interface 0 has no bulk
  // endpoint and is passed over; the first bulk OUT is 0x02 on interface 2, ahead of 0x04 on
  // interface 3. The IN endpoint may come from another interface.
  zebra.endpoints = {{0, 0x83, false}, {0, 0x03, false}, {1, 0x81, true}, {2, 0x02, true}, {3, 0x04, true}};
  usb->devices = {zebra};
  auto opened = open_usb_printer(printer_entry("usb", "SN-1"), context());
  ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
  EXPECT_EQ(opened->interface_number, 2);
  EXPECT_EQ(opened->out_endpoint, 0x02);
  EXPECT_EQ(opened->in_endpoint, std::optional<std::uint8_t>(0x81));
  // The claim follows the OUT endpoint, so interface 2 is claimed and interface 1 is not.
  EXPECT_EQ(usb->log->claimed, std::vector<int>{2});
  EXPECT_EQ(lines.containing("usb 端点选择: 接口=Some(2) OUT=0x02 IN=0x81").size(), 1u);
  EXPECT_EQ(lines.containing("usb claim 接口 2 成功").size(), 1u);
}

TEST_F(UsbPrinterTest, OpenStepFailures) {
  const std::string denied =
      "无法打开 USB 打印机（需要 USB 设备访问权限）：{}。请安装 Hub 的 udev 规则或把当前用户加入 lp 组，或改用网口连接。";
  auto only_in = device("z", 0x0A5F, 0x0166, 7, "ZTC", "SN-1");
  // The OUT endpoint exists but is not bulk, so it must not be chosen.
  only_in.endpoints = {{0, 0x81, true}, {0, 0x02, false}};
  usb->devices = {only_in};
  auto printer = printer_entry("usb", "SN-1");

  auto no_out = open_usb_printer(printer, context());
  EXPECT_EQ(no_out.error(), PrintError::usb_failed("未找到 bulk OUT 端点"));
  EXPECT_EQ(lines.containing("接口=None OUT=<无> IN=0x81").size(), 1u);

  usb->devices = {device("z", 0x0A5F, 0x0166, 7, "ZTC", "SN-1")};
  // The errors set from here on stay in place, and each new one belongs to an earlier step: claim,
  // then open, then listing. A result that shows the newest error proves the order of the steps.
  usb->claim_error = "Access denied (insufficient permissions)";
  auto claim = open_usb_printer(printer, context());
  // The message template is an ordinary string and not a compile-time constant, so fmt::runtime is
  // needed.
  EXPECT_EQ(claim.error(), PrintError::win_usb_driver_required(fmt::format(fmt::runtime(denied), *usb->claim_error)));
  EXPECT_EQ(claim.error().code(), "USB_DRIVER_WINUSB_REQUIRED");

  usb->open_error = "Resource busy";
  auto open = open_usb_printer(printer, context());
  EXPECT_EQ(open.error(), PrintError::win_usb_driver_required(fmt::format(fmt::runtime(denied), "Resource busy")));

  usb->list_error = "Other error";
  EXPECT_EQ(open_usb_printer(printer, context()).error(), PrintError::usb_failed("枚举 USB 失败: Other error"));
}

TEST_F(UsbPrinterTest, LabelCopiesGoOutOneTransferEach) {
  usb->devices = {device("z", 0x0A5F, 0x0166, 7, "ZTC GK420d", "SN-1")};
  auto ctx = context();
  // A distinctive value shows that the write timeout is taken from the context's limits.
  ctx.limits.usb_write_per_copy = 1234ms;
  auto result = run_to_end(print_zpl(printer_entry("usb", "SN-1"), "^XA^XZ", 3, std::nullopt, ctx));
  ASSERT_TRUE(result.has_value()) << result.error().debug_text();
  // Three copies are three separate transfers of the same data, not one joined buffer.
  ASSERT_EQ(usb->log->writes.size(), 3u);
  for (const auto& write : usb->log->writes) {
    EXPECT_EQ(write.endpoint, 0x02);
    EXPECT_EQ(write.data, "^XA^XZ");
    EXPECT_EQ(write.timeout, 1234ms);
  }
  EXPECT_EQ(usb->log->closed, 1);  // interface released when the job ends
  EXPECT_EQ(lines.containing("usb open/claim 完成，OUT 端点=0x02，开始写入").size(), 1u);
  EXPECT_EQ(lines.containing("usb 写返回 Ok").size(), 3u);
  EXPECT_EQ(lines.containing("usb print 完成: 3 份全部写完").size(), 1u);
}

TEST_F(UsbPrinterTest, TransferErrorsEndTheJob) {
  struct Case {
    // What the second transfer does; the first one succeeds, so the failure hits copy 2 of 3.
    UsbTransfer second;
    PrintError error;
    std::string line;
  };
  const std::vector<Case> cases{
      {{UsbTransfer::Outcome::Error, "Disconnected", {}},
       PrintError::io("USB 发送失败: Disconnected"),
       "usb 写返回 Err: 第 2/3 份"},
      {{UsbTransfer::Outcome::TimedOut, {}, {}},
       PrintError::timeout(),
       "usb 写超时触发: 第 2/3 份，15s 无响应（USB_WRITE_TIMEOUT）"},
  };
  for (const auto& c : cases) {
    usb->log->writes.clear();
    usb->log->out_script = {UsbTransfer{}, c.second};
    usb->devices = {device("z", 0x0A5F, 0x0166, 7, "ZTC", "SN-1")};
    auto result = run_to_end(print_zpl(printer_entry("usb", "SN-1"), "^XA^XZ", 3, std::nullopt, context()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    // The third copy is not tried after the failure.
    EXPECT_EQ(usb->log->writes.size(), 2u);
    EXPECT_EQ(lines.containing(c.line).size(), 1u) << c.line;
  }
  // With no device attached, the job ends as offline, and the message carries the configured name.
  usb->devices.clear();
  auto missing = run_to_end(print_zpl(printer_entry("usb", "SN-1", "label", "Zebra"), "x", 1, std::nullopt, context()));
  EXPECT_EQ(missing.error(), PrintError::offline("未找到 USB 打印机: Zebra"));
}

TEST_F(UsbPrinterTest, StatusQuery) {
  // The literal is split because a hex escape takes in as many hex digits as follow; joined,
  // "\x02" would swallow the "030". The third field, 1, is the pause flag of the ~HS reply.
  const std::string paused =
      "\x02"
      "030,0,1,1245\x03\r\n";
  struct Case {
    std::string label;
    std::function<void(FakeUsbBackend&)> setup;
    PrinterStatus state;
    std::string end_line;
  };
  // Failures after the device is found, and silence, give Unknown; a device that is not found
  // gives Offline. A silent printer and a failed query return the same state and differ only in
  // the closing log line.
  const std::vector<Case> cases{
      {"reply", [&](FakeUsbBackend& u) { u.log->in_script = {{UsbTransfer::Outcome::Completed, {}, paused}}; },
       PrinterStatus::Paused, "查询结束: paused"},
      {"silent", [](FakeUsbBackend&) {}, PrinterStatus::Unknown, "查询结束: unknown"},
      {"read error", [](FakeUsbBackend& u) { u.log->in_script = {{UsbTransfer::Outcome::Error, "Stall", {}}}; },
       PrinterStatus::Unknown, "查询结束: <错误>"},
      {"write error", [](FakeUsbBackend& u) { u.log->out_script = {{UsbTransfer::Outcome::Error, "Fault", {}}}; },
       PrinterStatus::Unknown, "查询结束: <错误>"},
      {"no IN endpoint", [](FakeUsbBackend& u) { u.devices[0].endpoints = {{0, 0x02, true}}; }, PrinterStatus::Unknown,
       "查询结束: <错误>"},
      {"claim refused", [](FakeUsbBackend& u) { u.claim_error = "Access denied"; }, PrinterStatus::Unknown,
       "查询结束: <错误>"},
      {"unplugged", [](FakeUsbBackend& u) { u.devices.clear(); }, PrinterStatus::Offline, "查询结束: <错误>"},
  };
  for (const auto& c : cases) {
    // A new backend per case keeps scripts and errors from carrying over. It must be in place
    // before context() copies the pointer.
    usb = std::make_shared<FakeUsbBackend>();
    usb->devices = {device("z", 0x0A5F, 0x0166, 7, "ZTC", "SN-1")};
    c.setup(*usb);
    LogLines case_lines;
    auto ctx = context();
    // A sink of its own makes the last line collected the closing line of this case.
    ctx.log = case_lines.sink();
    ctx.limits.status_usb_write = 111ms;
    ctx.limits.status_read = 222ms;
    EXPECT_EQ(run_to_end(usb_printer_status(printer_entry("usb", "SN-1"), ctx)), c.state) << c.label;
    const auto all = case_lines.all();
    ASSERT_FALSE(all.empty());
    EXPECT_NE(all.back().find(c.end_line), std::string::npos) << c.label << ": " << all.back();
    for (std::size_t size : usb->log->read_sizes) EXPECT_EQ(size, 4096u) << c.label;
    // These two cases get through the write and the read without an error, so exactly one command
    // and one read, with their own timeouts, are expected.
    if (c.label == "reply" || c.label == "silent") {
      ASSERT_EQ(usb->log->writes.size(), 1u);
      EXPECT_EQ(usb->log->writes[0].data, "~HS\r\n");
      EXPECT_EQ(usb->log->writes[0].timeout, 111ms);
      EXPECT_EQ(usb->log->reads, std::vector<std::chrono::milliseconds>{222ms});
    }
  }
}

// The real libusb backend: whatever this machine has attached, nothing may crash.
TEST(LibusbBackendTest, ListsAndFailsToOpenAnAbsentPrinter) {
  PrinterContext context;
  context.log = [](std::string_view) {};
  // With no printer attached the loop runs zero times, which is accepted.
  for (const auto& printer : list_usb_printers(context)) EXPECT_EQ(printer.connection, "usb");
  // The empty name rules out a match by name, so only the made-up serial could match.
  auto opened = open_usb_printer(printer_entry("usb", "no-such-serial-7f3a", "label", ""), context);
  ASSERT_FALSE(opened.has_value());
  // Offline means the devices were listed without a match; UsbFailed covers machines where listing
  // them fails.
  EXPECT_TRUE(opened.error().kind() == PrintError::Kind::Offline ||
              opened.error().kind() == PrintError::Kind::UsbFailed)
      << opened.error().debug_text();
}

}  // namespace
}  // namespace corvane::devices
