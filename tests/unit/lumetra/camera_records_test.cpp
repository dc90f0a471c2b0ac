/*
 * Checks the two ends of camera data: status values written out as JSON text, and camera rows read
 * from JSON text into typed records. The rows pass through the project's own parser first, so the
 * reader sees values in the form it would get from a reply. Writing leaves absent members out;
 * reading drops rows without a usable id and fills in defaults for the rest.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/base/json_writer.hpp"
#include "core/lumetra/cameras/camera_status.hpp"
#include "core/lumetra/cameras/pack_camera_row.hpp"

using namespace corvane::lumetra;
namespace codec = corvane::codec;
using nlohmann::json;

namespace {

// Rows as the cloud's text gives them (numbers keep their integer or fraction form).
json rows(std::string_view text) { return codec::parse_json(text).value(); }

}  // namespace

TEST(LumetraRecords, CameraStatusValuesListMembersByName) {
  // Members without a value are left out of the text, not written as null, and the names come in
  // alphabetical order, not in the order of the struct.
  EXPECT_EQ(codec::json_text(
                codec::to_json_value(LumetraCameraStatus{"cam-1", std::nullopt, "recording", std::nullopt, std::nullopt,
                                                         std::nullopt, std::nullopt, std::nullopt, std::nullopt})),
            R"({"local_key":"cam-1","state":"recording"})");
  EXPECT_EQ(
      codec::json_text(codec::to_json_value(LumetraCameraStatus{"cam-1", "c9", "degraded", "no_signal", "rtsp timeout",
                                                                "st-1", "2024-05-01T08:30:00Z", "blurry", "motion"})),
      R"({"camera_id":"c9","detail":"rtsp timeout","last_snapshot_at":"2024-05-01T08:30:00Z",)"
      R"("local_key":"cam-1","reason":"no_signal","snapshot_degraded_reason":"blurry",)"
      R"("snapshot_reason":"motion","state":"degraded","station_id":"st-1"})");
}

TEST(LumetraRecords, PackCameraRowsWithDefaults) {
  const auto list = pack_camera_rows(rows(R"([
    {"id":"  c1 ","name":"Desk 1","source_type":"","source_ref":"/dev/video0","enabled":true,"stable_id":" usb-1 ",
     "station_id":"s1","station":{"name":"Packing A"}},
    {"id":"c2","name":7,"enabled":"yes","stable_id":" ","station":null},
    {"id":"c3","station":{}},
    {"id":"c4","station":{"name":5}},
    {"id":"   "}, {"id":5}, {"name":"no id"}, "not a row", null
  ])"));
  // Nine elements go in and four come out. A blank, numeric or missing id drops the row, as does
  // an element that isn't an object, without harm to its neighbours.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], (PackCameraRow{"c1", "Desk 1", "", "/dev/video0", true, "usb-1", "s1", "Packing A"}));
  // A missing source type becomes "uvc", while the empty one of c1 stays empty. A name or flag of
  // the wrong type falls back to "" and false.
  EXPECT_EQ(list[1], (PackCameraRow{"c2", "", "uvc", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(list[2].id, "c3");
  EXPECT_EQ(list[2].station_name, std::nullopt);
  EXPECT_EQ(list[3].station_name, std::nullopt);

  // A lone object is not taken for a list of one.
  EXPECT_TRUE(pack_camera_rows(rows(R"({"id":"c1","name":"x","enabled":true})")).empty());
}
