#include "core/capture/capture_device.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/json_writer.hpp"

using namespace corvane::capture;
namespace codec = corvane::codec;

namespace {

template <class T>
std::string as_value_text(const T& value) {
  return codec::json_text(codec::to_json_value(value));
}

}  // namespace

TEST(FramepipeRecords, ValuesListMembersByName) {
  EXPECT_EQ(as_value_text(std::vector<CaptureDevice>{
                {"/dev/video0", "USB Camera", "v4l2", std::nullopt, "usb-1", std::nullopt, "capture"}}),
            R"([{"capability":"capture","id":"/dev/video0","kind":"v4l2","label":"USB Camera","local_key":"usb-1"}])");
  EXPECT_EQ(as_value_text(CaptureDevice{"a", "b", "c", "s", "k", "p", "x"}),
            R"({"capability":"x","id":"a","kind":"c","label":"b","local_key":"k","port_path":"p","stable_id":"s"})");

  EXPECT_EQ(as_value_text(CaptureMode{1920, 1080, 30, std::nullopt}),
            R"({"fps_max":30,"height":1080,"pixel_format":null,"width":1920})");
  EXPECT_EQ(as_value_text(CaptureMode{640, 480, 60, "MJPG"}),
            R"({"fps_max":60,"height":480,"pixel_format":"MJPG","width":640})");
}
