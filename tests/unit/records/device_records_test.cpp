#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/devices/scale/scale_protocols.hpp"
#include "core/records/device_records.hpp"

using namespace corvane::records;
namespace codec = corvane::codec;

TEST(DeviceRecords, PresetListIsTheSixPresetsInOrder) {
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
  auto back = codec::read_json<std::vector<ScaleProtocolPreset>>(text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, expected);
}

TEST(DeviceRecords, DiscoveredDevicesAndReadings) {
  EXPECT_EQ(codec::write_json(std::vector<DiscoveredPrinter>{}), "[]");
  EXPECT_EQ(codec::write_json(std::vector<DiscoveredPrinter>{
                {"usb:ABC", "Zebra ZD421", std::nullopt, "usb", "ABC", "unknown", "label"},
                {"usb:DEF", "Zebra ZD421", "ZD421", "usb", "DEF", "unknown", "label"}}),
            R"([{"device_id":"usb:ABC","name":"Zebra ZD421","connection":"usb","address":"ABC","state":"unknown","kind":"label"},)"
            R"({"device_id":"usb:DEF","name":"Zebra ZD421","model":"ZD421","connection":"usb","address":"DEF","state":"unknown","kind":"label"}])");
  EXPECT_EQ(codec::write_json(std::vector<DiscoveredScale>{
                {"scale-ser:/dev/ttyS0", "/dev/ttyS0", "serial", "/dev/ttyS0", "ready", "serial"}}),
            R"([{"device_id":"scale-ser:/dev/ttyS0","name":"/dev/ttyS0","connection":"serial",)"
            R"("address":"/dev/ttyS0","state":"ready","family":"serial"}])");

  using corvane::devices::ScaleReading;
  const std::vector<std::pair<ScaleReading, std::string>> readings = {
      {{"g", 0.0, true}, R"({"weight_g":0.0,"unit":"g","stable":true})"},
      {{"kg", 1250.0, false}, R"({"weight_g":1250.0,"unit":"kg","stable":false})"},
      {{"lb", 453.59237, true}, R"({"weight_g":453.59237,"unit":"lb","stable":true})"},
      {{"g", std::numeric_limits<double>::infinity(), false}, R"({"weight_g":null,"unit":"g","stable":false})"},
  };
  for (const auto& [reading, expected] : readings) EXPECT_EQ(codec::write_json(reading), expected);
}
