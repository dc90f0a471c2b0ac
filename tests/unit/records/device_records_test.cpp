/*
 * Pins the JSON text of the device records and the reading of a scale entry passed as an argument.
 * Most tests fill the structs by position, so the values follow the member order, and compare
 * whole strings, which fixes key order, the treatment of absent values and the form of numbers at
 * once. The last test goes the other way: it feeds parsed JSON values to read_scale_entry_argument
 * and checks the filled-in defaults and the exact error texts.
 */
#include "core/records/device_records.hpp"

#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/devices/scale/scale_protocols.hpp"

using namespace corvane::records;
using corvane::devices::ScaleProtocolPreset;
namespace codec = corvane::codec;

TEST(DeviceRecords, PresetListIsTheSixPresetsInOrder) {
  // Vector equality and the text comparison both depend on order, so moving a preset fails the
  // test even when all six are still present.
  const std::vector<ScaleProtocolPreset> expected = {
      {"generic_ascii", "scale.proto.generic_ascii", 9600, 8, "none", 1, false},
      {"toledo_continuous", "scale.proto.toledo_continuous", 9600, 7, "even", 1, false},
      {"nci", "scale.proto.nci", 9600, 8, "none", 1, true},
      {"cas", "scale.proto.cas", 9600, 8, "none", 1, false},
      {"and_stream", "scale.proto.and_stream", 9600, 7, "even", 1, false},
      {"custom_ascii", "scale.proto.custom_ascii", 9600, 8, "none", 1, false},
  };
  const std::string text = corvane::devices::list_scale_presets();
  EXPECT_EQ(text, codec::write_json(expected));
  // Both texts above come from the same writer, so a member it dropped would be missing from both.
  // Reading the text back and comparing it with the table can show such a loss.
  auto back = codec::read_json<std::vector<ScaleProtocolPreset>>(text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, expected);
}

TEST(DeviceRecords, DiscoveredDevicesAndReadings) {
  EXPECT_EQ(codec::write_json(std::vector<DiscoveredPrinter>{}), "[]");
  // An absent model leaves its key out here. PrinterEntry, further down, writes the same absence
  // as null.
  EXPECT_EQ(
      codec::write_json(
          std::vector<DiscoveredPrinter>{{"usb:ABC", "Zebra ZD421", std::nullopt, "usb", "ABC", "unknown", "label"},
                                         {"usb:DEF", "Zebra ZD421", "ZD421", "usb", "DEF", "unknown", "label"}}),
      R"([{"device_id":"usb:ABC","name":"Zebra ZD421","connection":"usb","address":"ABC","state":"unknown","kind":"label"},)"
      R"({"device_id":"usb:DEF","name":"Zebra ZD421","model":"ZD421","connection":"usb","address":"DEF","state":"unknown","kind":"label"}])");
  EXPECT_EQ(
      codec::write_json(std::vector<DiscoveredScale>{
          {"scale-ser:/dev/ttyS0", "/dev/ttyS0", "serial", "/dev/ttyS0", "ready", "serial", std::nullopt},
          {"scale-ser:/dev/ttyS1", "串口秤（/dev/ttyS1）", "serial", "/dev/ttyS1", "ready", "serial", "serial_port"}}),
      R"([{"device_id":"scale-ser:/dev/ttyS0","name":"/dev/ttyS0","connection":"serial",)"
      R"("address":"/dev/ttyS0","state":"ready","family":"serial"},)"
      R"({"device_id":"scale-ser:/dev/ttyS1","name":"串口秤（/dev/ttyS1）","connection":"serial",)"
      R"("address":"/dev/ttyS1","state":"ready","family":"serial","name_code":"serial_port"}])");

  using corvane::devices::ScaleReading;
  // weight_g is written as stored whatever the unit says, so the kg row keeps 1250.0. Whole
  // numbers keep their ".0", and infinity, which JSON cannot express, becomes null.
  const std::vector<std::pair<ScaleReading, std::string>> readings = {
      {{"g", 0.0, true}, R"({"weight_g":0.0,"unit":"g","stable":true})"},
      {{"kg", 1250.0, false}, R"({"weight_g":1250.0,"unit":"kg","stable":false})"},
      {{"lb", 453.59237, true}, R"({"weight_g":453.59237,"unit":"lb","stable":true})"},
      {{"g", std::numeric_limits<double>::infinity(), false}, R"({"weight_g":null,"unit":"g","stable":false})"},
  };
  for (const auto& [reading, expected] : readings) EXPECT_EQ(codec::write_json(reading), expected);
}

TEST(DeviceRecords, ConfiguredPrintersAndScales) {
  using corvane::config::PaperSize;
  using corvane::config::PrinterEntry;
  using corvane::config::ScaleEntry;
  // The two optional members differ when absent: model is written as null, while the paper key
  // disappears.
  PrinterEntry bare{"usb:ABC", "Zebra", std::nullopt, "usb", "ABC", true, std::nullopt, false, "label"};
  // The paper sizes are floats and must print in their shortest float form. Widened to double
  // first, 2.3f would come out as about 2.29999995 instead of 2.3.
  PrinterEntry with_paper{"cups:HP", "HP",      "LaserJet", "cups", "HP", false, PaperSize{2.3f, 4.1f, "manual"},
                          true,      "document"};
  EXPECT_EQ(codec::write_json(std::vector<PrinterEntry>{bare, with_paper}),
            R"([{"device_id":"usb:ABC","name":"Zebra","model":null,"connection":"usb","address":"ABC",)"
            R"("is_default":true,"is_default_document":false,"kind":"label"},)"
            R"({"device_id":"cups:HP","name":"HP","model":"LaserJet","connection":"cups","address":"HP",)"
            R"("is_default":false,"paper":{"w_in":2.3,"h_in":4.1,"source":"manual"},)"
            R"("is_default_document":true,"kind":"document"}])");

  ScaleEntry scale{"s1", "Desk", "/dev/ttyUSB0", 4800, "nci", "serial", 8, "none", 1, true, std::nullopt};
  EXPECT_EQ(codec::write_json(scale),
            R"({"device_id":"s1","name":"Desk","port":"/dev/ttyUSB0","baud":4800,"protocol":"nci",)"
            R"("family":"serial","data_bits":8,"parity":"none","stop_bits":1,"is_default":true})");
  // The same entry gains only the trailing unit_hint key; before this, the absent value left no
  // key behind.
  scale.unit_hint = "kg";
  EXPECT_EQ(codec::write_json(scale),
            R"({"device_id":"s1","name":"Desk","port":"/dev/ttyUSB0","baud":4800,"protocol":"nci",)"
            R"("family":"serial","data_bits":8,"parity":"none","stop_bits":1,"is_default":true,"unit_hint":"kg"})");
}

TEST(DeviceRecords, ScaleEntryArgument) {
  using corvane::config::ScaleEntry;
  // What the reader must fill in when only the three required members, device_id, name and port,
  // are given.
  const ScaleEntry defaults{"s1", "Desk", "/dev/ttyS0", 9600, "", "serial", 8, "none", 1, false, std::nullopt};
  ScaleEntry at_4800 = defaults;
  at_4800.baud = 4800;
  ScaleEntry full{"s1", "Desk", "/dev/ttyS0", 2400, "cas", "hid", 7, "even", 2, true, "lb"};

  // Keys may come in any order, a null unit_hint equals an absent one, and the unknown member
  // "other" is skipped. An array may stop anywhere after its third element, and the remaining
  // members take their defaults.
  const std::vector<std::pair<std::string, ScaleEntry>> accepted = {
      {R"({"device_id":"s1","name":"Desk","port":"/dev/ttyS0"})", defaults},
      {R"({"port":"/dev/ttyS0","name":"Desk","device_id":"s1","unit_hint":null,"other":[1]})", defaults},
      {R"(["s1","Desk","/dev/ttyS0"])", defaults},
      {R"(["s1","Desk","/dev/ttyS0",4800])", at_4800},
      {R"(["s1","Desk","/dev/ttyS0",2400,"cas","hid",7,"even",2,true,"lb"])", full},
      // An argument object is already parsed: a repeated key kept its last value.
      {R"({"device_id":"s0","device_id":"s1","name":"Desk","port":"/dev/ttyS0"})", defaults},
  };
  for (const auto& [text, expected] : accepted) {
    auto entry = read_scale_entry_argument(nlohmann::json::parse(text));
    ASSERT_TRUE(entry) << text << ": " << entry.error().text;
    EXPECT_EQ(*entry, expected) << text;
  }

  // Two elements fail at index 2, the required port. Twelve fail although the first eleven are
  // valid. 256 is the first value beyond the u8 range of 0 to 255, and the string "true" is not
  // converted to a boolean.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"(["s1","Desk"])", "invalid length 2, expected struct ScaleEntry with 11 elements"},
      {R"(["s1","Desk","p",9600,"","serial",8,"none",1,false,null,0])",
       "invalid length 12, expected fewer elements in array"},
      {R"({"device_id":"s1","name":"Desk"})", "missing field `port`"},
      {R"({"device_id":"s1","name":"Desk","port":"p","data_bits":256})", "invalid value: integer `256`, expected u8"},
      {R"({"device_id":"s1","name":"Desk","port":"p","is_default":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"("s1")", "invalid type: string \"s1\", expected struct ScaleEntry"},
  };
  for (const auto& [text, expected] : refused) {
    auto entry = read_scale_entry_argument(nlohmann::json::parse(text));
    ASSERT_FALSE(entry) << text;
    // The whole text can be compared here: the input is a parsed value, so the errors carry no
    // line and column, unlike those from codec::read_json.
    EXPECT_EQ(entry.error().text, expected) << text;
  }
}
