/*
 * Checks how a JSON reply becomes device rows, and how those rows are then filtered into leftover
 * scales or printers by type and by a set of names to leave out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/records/cloud_rows.hpp"

using namespace corvane::records;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::Pair;

namespace {

// Rows as the cloud's text gives them (numbers keep their integer or fraction form).
json rows(std::string_view text) { return corvane::codec::parse_json(text).value(); }

}  // namespace

TEST(CloudRowsDevices, ObjectReplyGivesEmptyList) {
  const json reply = rows(R"({"id":"c1","name":"x","device_type":"scale"})");
  EXPECT_TRUE(device_rows(reply).empty());
}

TEST(CloudRowsDevices, PicksLeftoverScalesAndPrinters) {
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
  // A missing type is kept as an empty string. Of the eight items only d8, without a name, and the
  // one whose id is a number drop out, which leaves 6.
  EXPECT_EQ(devices[5], (DeviceRow{"d6", "No type", ""}));

  // The type match is case-sensitive: d3 has type "Scale" and is absent even with nothing to
  // exclude.
  EXPECT_THAT(leftover_scale_rows(devices, {}), ElementsAre(Pair("d1", "Scale A"), Pair("d2", "Scale B")));
  EXPECT_THAT(leftover_scale_rows(devices, {"Scale A", "Scale C"}), ElementsAre(Pair("d2", "Scale B")));
  EXPECT_THAT(leftover_printer_rows(devices, {}), ElementsAre(Pair("d4", "Label"), Pair("d5", "Old")));
  EXPECT_THAT(leftover_printer_rows(devices, {"Label"}), ElementsAre(Pair("d5", "Old")));
}
