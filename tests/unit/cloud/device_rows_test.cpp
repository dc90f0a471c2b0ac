// The pure functions over the hub's `devices` rows: identity, the printer and scale indexes, residue
// and the scale config; and matching a printer to its row for the fallback routing.
#include "core/cloud/device_rows.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/cloud/fallback_mapping.hpp"
#include "tests/support/printer_entries.hpp"

namespace corvane::cloud {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Rows as the cloud's text gives them (numbers keep their integer or fraction form).
json rows(std::string_view text) { return codec::parse_json(text).value(); }

TEST(DeviceRows, ObjectReplyGivesNothing) {
  const json reply = rows(R"({"id":"c1","name":"x","device_type":"scale"})");
  EXPECT_TRUE(device_rows(reply).empty());
  EXPECT_TRUE(index_printer_rows(reply).empty());
  EXPECT_TRUE(index_scale_rows(reply).empty());
}

TEST(DeviceRows, PicksLeftoverScalesAndPrinters) {
  const auto devices = device_rows(rows(R"([
    {"id":"d1","name":"Scale A","device_type":"scale"},
    {"id":"d2","name":"Scale B","device_type":"scale"},
    {"id":"d3","name":"Scale C","device_type":"Scale"},
    {"id":"d4","name":"Label","device_type":"printer"},
    {"id":"d5","name":"Old","device_type":"printer"},
    {"id":"d6","name":"No type"},
    {"id":7,"name":"bad id","device_type":"scale"},
    {"id":"d8","device_type":"scale"}
  ])"));
  ASSERT_EQ(devices.size(), 6u);
  EXPECT_EQ(devices[5], (DeviceRow{"d6", "No type", ""}));

  EXPECT_THAT(leftover_scale_rows(devices, {}), ElementsAre(Pair("d1", "Scale A"), Pair("d2", "Scale B")));
  EXPECT_THAT(leftover_scale_rows(devices, {"Scale A", "Scale C"}), ElementsAre(Pair("d2", "Scale B")));
  EXPECT_THAT(leftover_printer_rows(devices, {}), ElementsAre(Pair("d4", "Label"), Pair("d5", "Old")));
  EXPECT_THAT(leftover_printer_rows(devices, {"Label"}), ElementsAre(Pair("d5", "Old")));
}

// One reply through every function: which rows each one takes.
TEST(DeviceRows, IndexesAndResidueOfOneReply) {
  const json reply = rows(R"([
    {"id":"p1","name":"Label","device_type":"printer","warehouse_id":"wh-1","config":{"dpi":203}},
    {"id":"cap","name":"Capital","device_type":"Printer"},
    {"id":"u1","name":"Untyped"},
    {"id":"e1","name":"Empty type","device_type":""},
    {"id":"n1","name":"Number type","device_type":5,"warehouse_id":7},
    {"id":"s1","name":"Bench","device_type":"scale","warehouse_id":"wh-1","config":[1]},
    {"id":9,"name":"Numeric id","device_type":"printer"},
    {"id":9,"name":"Bench","device_type":"scale"},
    {"id":"cam","name":"Door","device_type":"camera"},
    {"id":"p2","name":"Label","device_type":"printer","warehouse_id":null,"config":"legacy"}
  ])");

  const PrinterRowIndex printers = index_printer_rows(reply);
  EXPECT_THAT(printers,
              UnorderedElementsAre(Pair("Label", CloudPrinterRow{"p2", std::nullopt, "legacy"}),  // the later one
                                   Pair("Untyped", CloudPrinterRow{"u1", std::nullopt, json::object()}),
                                   Pair("Empty type", CloudPrinterRow{"e1", std::nullopt, json::object()}),
                                   Pair("Number type", CloudPrinterRow{"n1", std::nullopt, json::object()})));
  EXPECT_THAT(index_scale_rows(reply), UnorderedElementsAre(Pair("Bench", CloudScaleRow{"s1", json::array({1})})));

  // Only rows typed exactly "printer" are residue: untyped and "Printer" rows never are.
  const auto refs = device_rows(reply);
  EXPECT_THAT(leftover_printer_rows(refs, {}), ElementsAre(Pair("p1", "Label"), Pair("p2", "Label")));
  EXPECT_THAT(leftover_printer_rows(refs, {"Label", "Untyped"}), ElementsAre());
  EXPECT_THAT(leftover_scale_rows(refs, {"Other"}), ElementsAre(Pair("s1", "Bench")));
}

config::ScaleEntry scale(std::string family) {
  config::ScaleEntry s;
  s.device_id = "scale:S1";
  s.name = "Bench";
  s.port = "/dev/ttyUSB0";
  s.baud = 115200;
  s.protocol = "nci";
  s.family = std::move(family);
  s.data_bits = 7;
  s.parity = "even";
  s.stop_bits = 2;
  s.is_default = true;
  s.unit_hint = "kg";
  return s;
}

TEST(DeviceRows, ScaleConfig) {
  const json serial_members = {{"family", "serial"}, {"protocol", "nci"}, {"port", "/dev/ttyUSB0"},
                               {"is_default", true}, {"baud", 115200},    {"data_bits", 7},
                               {"parity", "even"},   {"stop_bits", 2}};
  const json hid_members = {{"family", "hid"},    {"protocol", "nci"},   {"port", "/dev/ttyUSB0"},
                            {"is_default", true}, {"baud", nullptr},     {"data_bits", nullptr},
                            {"parity", nullptr},  {"stop_bits", nullptr}};
  struct Case {
    const char* name;
    json existing;
    std::string family;
    json expected;
  };
  json kept_serial = serial_members;
  kept_serial["calibration"] = {{"k", 1.25}};
  json kept_hid = hid_members;
  kept_hid["calibration"] = {{"k", 1.25}};
  const Case cases[] = {
      {"no row yet", json::object(), "serial", serial_members},
      {"foreign member kept, own members replaced",
       {{"calibration", {{"k", 1.25}}}, {"baud", 9600}, {"parity", "odd"}},
       "serial",
       kept_serial},
      {"hid nulls the serial members", {{"calibration", {{"k", 1.25}}}, {"baud", 9600}}, "hid", kept_hid},
      {"an array is discarded", json::array({1, 2}), "serial", serial_members},
      {"a text is discarded", "legacy", "hid", hid_members},
      {"null is discarded", nullptr, "serial", serial_members},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scale_cloud_config(c.existing, scale(c.family)), c.expected);
  }
  // Numbers go out as unsigned numbers, not as texts or characters.
  const json config = scale_cloud_config(json::object(), scale("serial"));
  EXPECT_TRUE(config["baud"].is_number_unsigned());
  EXPECT_TRUE(config["data_bits"].is_number_unsigned());
  EXPECT_TRUE(config["stop_bits"].is_number_unsigned());
}

TEST(MatchPrinterRow, FirstRowOfTheNameDecides) {
  const json reply = rows(R"([
    {"id":5,"name":"Broken"},
    {"id":"b2","name":"Broken"},
    {"id":"l1","name":"Label"},
    {"id":"l2","name":"Label"},
    {"id":"x1","name":"label"},
    {"id":"t1","name":" Trim "}
  ])");
  struct Case {
    const char* name;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"Label", "l1"},          {"label", "x1"},  // case-sensitive
      {"Broken", std::nullopt},                   // the first row's id is no text: no pair
      {"Trim", std::nullopt},   {" Trim ", "t1"}, {"Missing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pair = match_printer_row(reply, testing::printer_entry("usb:1", c.name, "label"));
    if (!c.id) {
      EXPECT_FALSE(pair);
      continue;
    }
    EXPECT_EQ(pair, (PrinterCloudMapping{*c.id, c.name}));
  }
  // Two printers of one name both map to that row.
  const auto first = match_printer_row(reply, testing::printer_entry("usb:1", "Label", "label"));
  const auto second = match_printer_row(reply, testing::printer_entry("net:10.0.0.5:9100", "Label", "document"));
  EXPECT_EQ(first, second);
  EXPECT_FALSE(
      match_printer_row(rows(R"({"id":"l1","name":"Label"})"), testing::printer_entry("usb:1", "Label", "label")));
}

}  // namespace
}  // namespace corvane::cloud
