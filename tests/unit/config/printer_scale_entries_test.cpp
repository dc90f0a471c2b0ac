#include "core/config/printer_scale_entries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config_test_util.hpp"
#include "core/base/toml_codec.hpp"

using corvane::config::PaperSize;
using corvane::config::PrinterEntry;
using corvane::config::ScaleEntry;
using ::testing::HasSubstr;
namespace codec = corvane::codec;

namespace printer_test {

// The two root lists as the configuration file holds them.
struct Devices {
  std::vector<PrinterEntry> printers;
  std::vector<ScaleEntry> scales;
};

const codec::RecordInfo& describe(codec::Tag<Devices>) {
  static const codec::RecordInfo info = codec::record<Devices>("Devices", codec::kDefault)
                                            .field("printers", &Devices::printers)
                                            .field("scales", &Devices::scales);
  return info;
}

}  // namespace printer_test

using printer_test::Devices;

namespace {

Devices read_devices_ok(const std::string& text) {
  auto devices = codec::read_toml<Devices>(text);
  EXPECT_TRUE(devices) << devices.error().text;
  return devices ? *devices : Devices{};
}

std::string read_devices_error(const std::string& text) {
  auto devices = codec::read_toml<Devices>(text);
  EXPECT_FALSE(devices) << text;
  return devices ? std::string() : devices.error().text;
}

std::string devices_written(const Devices& devices) {
  auto text = codec::write_toml(devices);
  EXPECT_TRUE(text) << text.error().text;
  return text ? *text : std::string();
}

}  // namespace

TEST(PrinterEntry, MinimalEntryGainsDefaultKeysOnWrite) {
  const Devices devices = read_devices_ok(R"(
[[printers]]
device_id = "usb:0a5f:0164"
name = "Zebra ZD421"
connection = "usb"
address = "0a5f:0164"
)");
  ASSERT_EQ(devices.printers.size(), 1u);
  const PrinterEntry& printer = devices.printers[0];
  EXPECT_EQ(printer.model, std::nullopt);
  EXPECT_FALSE(printer.is_default);
  EXPECT_EQ(printer.paper, std::nullopt);
  EXPECT_FALSE(printer.is_default_document);
  EXPECT_EQ(printer.kind, "label");
  const std::string text = devices_written(devices);
  EXPECT_EQ(text,
            "scales = []\n"
            "\n[[printers]]\n"
            "device_id = \"usb:0a5f:0164\"\n"
            "name = \"Zebra ZD421\"\n"
            "connection = \"usb\"\n"
            "address = \"0a5f:0164\"\n"
            "is_default = false\n"
            "is_default_document = false\n"
            "kind = \"label\"\n");
  EXPECT_EQ(read_devices_ok(text).printers, devices.printers);
}

TEST(PrinterEntry, InlinePaperIsWrittenAsSubTableAfterKind) {
  const Devices devices = read_devices_ok(R"(
[[printers]]
device_id = "net:10.0.0.7:9100"
name = "Dock"
model = "GK420d"
connection = "network"
address = "10.0.0.7:9100"
is_default = true
paper = { w_in = 4, h_in = 6 }
kind = "document"
)");
  ASSERT_EQ(devices.printers.size(), 1u);
  EXPECT_EQ(devices.printers[0].paper, (PaperSize{4.0f, 6.0f, "manual"}));
  const std::string text = devices_written(devices);
  EXPECT_EQ(text,
            "scales = []\n"
            "\n[[printers]]\n"
            "device_id = \"net:10.0.0.7:9100\"\n"
            "name = \"Dock\"\n"
            "model = \"GK420d\"\n"
            "connection = \"network\"\n"
            "address = \"10.0.0.7:9100\"\n"
            "is_default = true\n"
            "is_default_document = false\n"
            "kind = \"document\"\n"
            "\n[printers.paper]\n"
            "w_in = 4.0\n"
            "h_in = 6.0\n"
            "source = \"manual\"\n");
  const auto python = config_test::tomllib_read(text);
  EXPECT_TRUE(python["printers"][0]["paper"]["w_in"].is_number_float());
  EXPECT_EQ(read_devices_ok(text).printers, devices.printers);
}

TEST(PrinterEntry, PaperSizesAreWidenedFromSinglePrecision) {
  Devices devices;
  devices.printers.push_back(PrinterEntry{"cups:label", "Label", std::nullopt, "cups", "label", false,
                                          PaperSize{2.2f, 4.1f, "manual"}, false, "label"});
  const std::string text = devices_written(devices);
  EXPECT_THAT(text, HasSubstr("w_in = 2.200000047683716\nh_in = 4.099999904632568\n"));
  const auto python = config_test::tomllib_read(text);
  EXPECT_EQ(python["printers"][0]["paper"]["w_in"].get<double>(), static_cast<double>(2.2f));
  EXPECT_EQ(read_devices_ok(text).printers, devices.printers);
}

TEST(PrinterEntry, ReadFailures) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[[printers]]\ndevice_id = \"usb:1\"\nname = \"A\"\naddress = \"1\"\n",
       "missing field `connection` for key `printers[0]` at line 1 column 1"},
      {"[[printers]]\ndevice_id = \"usb:1\"\nname = \"A\"\nconnection = \"usb\"\naddress = \"1\"\n"
       "paper = { w_in = 4 }\n",
       "missing field `h_in` for key `printers[0].paper` at line 6 column 9"},
      {"printers = [[\"usb:1\", \"A\", \"M\", \"usb\"]]\n",
       "invalid length 4, expected struct PrinterEntry with 9 elements for key `printers[0]` at line 1 column 13"},
      {"printers = [[\"usb:1\", \"A\"]]\n",
       "invalid length 3, expected struct PrinterEntry with 9 elements for key `printers[0]` at line 1 column 13"},
      {"printers = [[\"usb:1\", \"A\", \"M\", \"usb\", \"1\", false, [4]]]\n",
       "invalid length 1, expected struct PaperSize with 3 elements for key `printers[0].paper` at line 1 column 52"},
      {"[printers]\ndevice_id = \"usb:1\"\n",
       "invalid type: map, expected a sequence for key `printers` at line 1 column 1"},
      {"printers = [\"usb:1\"]\n",
       "invalid type: string \"usb:1\", expected struct PrinterEntry for key `printers[0]` at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_devices_error(c.text), c.error) << c.text;
}

TEST(PrinterEntry, ArrayForm) {
  const Devices devices = read_devices_ok(
      "printers = [\n"
      "  [\"net:h:9100\", \"Dock\", \"GK420d\", \"network\", \"h:9100\"],\n"
      "  [\"usb:1\", \"A\", \"M\", \"usb\", \"1\", true, [4, 6], true, \"document\", \"ignored\"],\n"
      "  [\"usb:2\", \"B\", \"M\", \"usb\", \"2\", false, [2.5, 1, \"driver\", \"ignored\"]],\n"
      "]\n");
  ASSERT_EQ(devices.printers.size(), 3u);
  EXPECT_EQ(devices.printers[0],
            (PrinterEntry{"net:h:9100", "Dock", "GK420d", "network", "h:9100", false, std::nullopt, false, "label"}));
  EXPECT_EQ(devices.printers[1],
            (PrinterEntry{"usb:1", "A", "M", "usb", "1", true, PaperSize{4, 6, "manual"}, true, "document"}));
  EXPECT_EQ(devices.printers[2].paper, (PaperSize{2.5f, 1.0f, "driver"}));
}

TEST(PrinterEntry, DuplicateIdsAndUnknownValuesAreKeptInFileOrder) {
  const Devices devices = read_devices_ok(R"(
[[printers]]
device_id = "spooler:Office"
name = "first"
connection = "spooler"
address = "Office"
kind = "poster"
colour = "ignored"

[[printers]]
device_id = "spooler:Office"
name = "second"
connection = "cups"
address = "Office"
)");
  ASSERT_EQ(devices.printers.size(), 2u);
  EXPECT_EQ(devices.printers[0].name, "first");
  EXPECT_EQ(devices.printers[0].kind, "poster");
  EXPECT_EQ(devices.printers[1].name, "second");
  EXPECT_EQ(devices.printers[1].connection, "cups");
  const std::string text = devices_written(devices);
  EXPECT_THAT(text, ::testing::Not(HasSubstr("colour")));
  EXPECT_EQ(read_devices_ok(text).printers, devices.printers);
}

TEST(ScaleEntry, MinimalEntryIsWrittenWithEveryDefault) {
  const Devices devices =
      read_devices_ok("[[scales]]\ndevice_id = \"serial:1\"\nname = \"Bench\"\nport = \"/dev/ttyUSB0\"\n");
  ASSERT_EQ(devices.scales.size(), 1u);
  EXPECT_EQ(devices.scales[0],
            (ScaleEntry{"serial:1", "Bench", "/dev/ttyUSB0", 9600, "", "serial", 8, "none", 1, false, std::nullopt}));
  const std::string text = devices_written(devices);
  EXPECT_EQ(text,
            "printers = []\n"
            "\n[[scales]]\n"
            "device_id = \"serial:1\"\n"
            "name = \"Bench\"\n"
            "port = \"/dev/ttyUSB0\"\n"
            "baud = 9600\n"
            "protocol = \"\"\n"
            "family = \"serial\"\n"
            "data_bits = 8\n"
            "parity = \"none\"\n"
            "stop_bits = 1\n"
            "is_default = false\n");
  config_test::tomllib_read(text);
}

TEST(ScaleEntry, ValuesAreKeptAsWritten) {
  Devices devices;
  devices.scales.push_back(
      ScaleEntry{"hid:/dev/hidraw3", "Dymo", "", 4294967295u, " nci ", "HID", 255, "Even", 0, true, "lb"});
  const std::string text = devices_written(devices);
  EXPECT_THAT(text, HasSubstr("is_default = true\nunit_hint = \"lb\"\n"));
  EXPECT_EQ(read_devices_ok(text).scales, devices.scales);
}

TEST(ScaleEntry, OutOfRangeAndWrongKinds) {
  const std::string head = "[[scales]]\ndevice_id = \"s\"\nname = \"n\"\nport = \"p\"\n";
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"baud = -1", "invalid value: integer `-1`, expected u32 for key `scales[0].baud` at line 5 column 8"},
      {"baud = 4294967296",
       "invalid value: integer `4294967296`, expected u32 for key `scales[0].baud` at line 5 column 8"},
      {"data_bits = 256",
       "invalid value: integer `256`, expected u8 for key `scales[0].data_bits` at line 5 column 13"},
      {"stop_bits = -1", "invalid value: integer `-1`, expected u8 for key `scales[0].stop_bits` at line 5 column 13"},
      {"baud = 9600.0",
       "invalid type: floating point `9600.0`, expected u32 for key `scales[0].baud` at line 5 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_devices_error(head + c.line + "\n"), c.error) << c.line;
}

TEST(ScaleEntry, ArrayForm) {
  const Devices devices = read_devices_ok("scales = [[\"s\", \"n\", \"p\"], [\"t\", \"m\", \"q\", 19200, \"cas\"]]\n");
  ASSERT_EQ(devices.scales.size(), 2u);
  EXPECT_EQ(devices.scales[0], (ScaleEntry{"s", "n", "p", 9600, "", "serial", 8, "none", 1, false, std::nullopt}));
  EXPECT_EQ(devices.scales[1].baud, 19200u);
  EXPECT_EQ(devices.scales[1].protocol, "cas");
  EXPECT_EQ(read_devices_error("scales = [[\"s\", \"n\"]]\n"),
            "invalid length 2, expected struct ScaleEntry with 11 elements for key `scales[0]` at line 1 column 11");
}
