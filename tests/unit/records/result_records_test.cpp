#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/json_writer.hpp"
#include "core/records/result_records.hpp"

using namespace corvane::records;
namespace codec = corvane::codec;

namespace {

template <class T>
std::string as_value_text(const T& value) {
  return codec::json_text(codec::to_json_value(value));
}

}  // namespace

TEST(ResultRecords, ValuesListMembersByName) {
  EXPECT_EQ(as_value_text(LumetraCameraStatus{"cam-1", std::nullopt, "recording", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
            R"({"local_key":"cam-1","state":"recording"})");
  EXPECT_EQ(as_value_text(LumetraCameraStatus{"cam-1", "c9", "degraded", "no_signal", "rtsp timeout", "st-1",
                                              "2024-05-01T08:30:00Z", "blurry", "motion"}),
            R"({"camera_id":"c9","detail":"rtsp timeout","last_snapshot_at":"2024-05-01T08:30:00Z",)"
            R"("local_key":"cam-1","reason":"no_signal","snapshot_degraded_reason":"blurry",)"
            R"("snapshot_reason":"motion","state":"degraded","station_id":"st-1"})");

  EXPECT_EQ(as_value_text(std::vector<CaptureDevice>{{"/dev/video0", "USB Camera", "v4l2", std::nullopt, "usb-1",
                                                      std::nullopt, "capture"}}),
            R"([{"capability":"capture","id":"/dev/video0","kind":"v4l2","label":"USB Camera","local_key":"usb-1"}])");
  EXPECT_EQ(as_value_text(CaptureDevice{"a", "b", "c", "s", "k", "p", "x"}),
            R"({"capability":"x","id":"a","kind":"c","label":"b","local_key":"k","port_path":"p","stable_id":"s"})");

  EXPECT_EQ(as_value_text(CaptureMode{1920, 1080, 30, std::nullopt}),
            R"({"fps_max":30,"height":1080,"pixel_format":null,"width":1920})");
  EXPECT_EQ(as_value_text(CaptureMode{640, 480, 60, "MJPG"}),
            R"({"fps_max":60,"height":480,"pixel_format":"MJPG","width":640})");
}

TEST(ResultRecords, BundleRequestsAreTextInDeclarationOrder) {
  EXPECT_EQ(codec::write_json(std::vector<DiagBundleRequest>{}), "[]");
  EXPECT_EQ(codec::write_json(std::vector<DiagBundleRequest>{
                {"req-2", 4294967295u, std::nullopt, std::nullopt},
                {"req-1", 24, "打印机问题", "2024-05-01T08:30:00Z"}}),
            R"([{"id":"req-2","hours":4294967295},)"
            R"({"id":"req-1","hours":24,"note":"打印机问题","requested_at":"2024-05-01T08:30:00Z"}])");
}
