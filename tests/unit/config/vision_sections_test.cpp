#include "core/config/vision_sections.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config_test_util.hpp"
#include "core/base/toml_codec.hpp"

using corvane::config::FrameCameraEntry;
using corvane::config::FramePipelineSection;
using corvane::config::FrameSourceKind;
using corvane::config::VisionSection;
namespace codec = corvane::codec;

namespace vision_test {

struct VisionRoot {
  FramePipelineSection frame_pipeline;
  VisionSection vision;
};

const codec::RecordInfo& describe(codec::Tag<VisionRoot>) {
  static const codec::RecordInfo info = codec::record<VisionRoot>("Root", codec::kDefault)
                                            .field("frame_pipeline", &VisionRoot::frame_pipeline)
                                            .field("vision", &VisionRoot::vision);
  return info;
}

}  // namespace vision_test

using vision_test::VisionRoot;

namespace {

VisionRoot read_vision_ok(const std::string& text) {
  auto root = codec::read_toml<VisionRoot>(text);
  EXPECT_TRUE(root) << root.error().text;
  return root ? *root : VisionRoot{};
}

std::string read_vision_error(const std::string& text) {
  auto root = codec::read_toml<VisionRoot>(text);
  EXPECT_FALSE(root) << text;
  return root ? std::string() : root.error().text;
}

std::string vision_written(const VisionRoot& root) {
  auto text = codec::write_toml(root);
  EXPECT_TRUE(text) << text.error().text;
  return text ? *text : std::string();
}

const char* kDefaultVisionText =
    "[frame_pipeline]\n"
    "enabled = false\n"
    "interval_secs = 30\n"
    "wall_interval_secs = 10\n"
    "cameras = []\n"
    "\n[vision]\n"
    "enabled = false\n"
    "ring_seconds = 600\n"
    "segment_seconds = 60\n"
    "dev_sources_enabled = false\n";

}  // namespace

TEST(VisionSections, DefaultsAndTheirText) {
  const VisionRoot defaults;
  EXPECT_EQ(defaults.vision, (VisionSection{false, 600, 60, false}));
  EXPECT_EQ(defaults.frame_pipeline, (FramePipelineSection{false, 30, 10, {}}));
  for (const char* text : {"", "[vision]\n[frame_pipeline]\n", "vision = []\nframe_pipeline = {}\n"}) {
    const VisionRoot root = read_vision_ok(text);
    EXPECT_EQ(root.vision, defaults.vision) << text;
    EXPECT_EQ(root.frame_pipeline, defaults.frame_pipeline) << text;
  }
  EXPECT_EQ(vision_written(defaults), kDefaultVisionText);
  EXPECT_TRUE(config_test::tomllib_read(kDefaultVisionText)["frame_pipeline"]["cameras"].empty());
}

TEST(VisionSections, SignedRingAndZeroInterval) {
  const VisionRoot root = read_vision_ok("[vision]\nring_seconds = -5\n[frame_pipeline]\ninterval_secs = 0\n");
  EXPECT_EQ(root.vision.ring_seconds, -5);
  EXPECT_EQ(root.frame_pipeline.interval_secs, 0u);
  const std::string text = vision_written(root);
  EXPECT_THAT(text, ::testing::HasSubstr("ring_seconds = -5\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("interval_secs = 0\n"));
}

TEST(VisionSections, CamerasRoundTripWithoutTheRecorderHost) {
  VisionRoot root = read_vision_ok(R"(
[[frame_pipeline.cameras]]
origin = "vision"
camera_id = "cam-7"
source_kind = "nvr_channel"

[[frame_pipeline.cameras]]
origin = "pack"
camera_id = "cam-8"
source_kind = { direct_rtsp = {} }
source_ref = "rtsp://10.0.0.8/1"
enabled = false
nvr_host = "ignored"
)");
  ASSERT_EQ(root.frame_pipeline.cameras.size(), 2u);
  EXPECT_EQ(root.frame_pipeline.cameras[0],
            (FrameCameraEntry{"vision", "cam-7", FrameSourceKind::kNvrChannel, "", true, std::nullopt}));
  EXPECT_EQ(root.frame_pipeline.cameras[1], (FrameCameraEntry{"pack", "cam-8", FrameSourceKind::kDirectRtsp,
                                                              "rtsp://10.0.0.8/1", false, std::nullopt}));
  root.frame_pipeline.cameras[0].nvr_host = "10.0.0.2";
  const std::string text = vision_written(root);
  EXPECT_EQ(text,
            "[frame_pipeline]\n"
            "enabled = false\n"
            "interval_secs = 30\n"
            "wall_interval_secs = 10\n"
            "\n[[frame_pipeline.cameras]]\n"
            "origin = \"vision\"\n"
            "camera_id = \"cam-7\"\n"
            "source_kind = \"nvr_channel\"\n"
            "source_ref = \"\"\n"
            "enabled = true\n"
            "\n[[frame_pipeline.cameras]]\n"
            "origin = \"pack\"\n"
            "camera_id = \"cam-8\"\n"
            "source_kind = \"direct_rtsp\"\n"
            "source_ref = \"rtsp://10.0.0.8/1\"\n"
            "enabled = false\n"
            "\n[vision]\n"
            "enabled = false\n"
            "ring_seconds = 600\n"
            "segment_seconds = 60\n"
            "dev_sources_enabled = false\n");
  config_test::tomllib_read(text);
  const VisionRoot again = read_vision_ok(text);
  EXPECT_EQ(again.frame_pipeline.cameras[0].nvr_host, std::nullopt);
  root.frame_pipeline.cameras[0].nvr_host.reset();
  EXPECT_EQ(again.frame_pipeline, root.frame_pipeline);
}

TEST(VisionSections, CameraArrayForm) {
  EXPECT_EQ(
      read_vision_ok("[frame_pipeline]\ncameras = [[\"pack\", \"c1\", \"usb_snapshot\"]]\n").frame_pipeline.cameras,
      std::vector{(FrameCameraEntry{"pack", "c1", FrameSourceKind::kUsbSnapshot, "", true, std::nullopt})});
  EXPECT_EQ(read_vision_ok("frame_pipeline = [true, 5, 6, [[\"o\", \"c\", \"direct_rtsp\", \"r\", false, 1]]]\n")
                .frame_pipeline,
            (FramePipelineSection{
                true, 5, 6, {FrameCameraEntry{"o", "c", FrameSourceKind::kDirectRtsp, "r", false, std::nullopt}}}));
}

TEST(VisionSections, ReadFailures) {
  const std::string camera = "[[frame_pipeline.cameras]]\norigin = \"o\"\ncamera_id = \"c\"\n";
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[vision]\nsegment_seconds = -5\n",
       "invalid value: integer `-5`, expected u32 for key `vision.segment_seconds` at line 2 column 19"},
      {"[frame_pipeline]\ninterval_secs = -1\n",
       "invalid value: integer `-1`, expected u64 for key `frame_pipeline.interval_secs` at line 2 column 17"},
      {"[frame_pipeline]\nwall_interval_secs = 1.5\n",
       "invalid type: floating point `1.5`, expected u64 for key `frame_pipeline.wall_interval_secs` at line 2 column "
       "22"},
      {camera, "missing field `source_kind` for key `frame_pipeline.cameras[0]` at line 1 column 1"},
      {camera + "source_kind = \"NVR_CHANNEL\"\n",
       "unknown variant `NVR_CHANNEL`, expected one of `usb_snapshot`, `direct_rtsp`, `nvr_channel` for key "
       "`frame_pipeline.cameras[0].source_kind` at line 4 column 15"},
      {camera + "source_kind = {}\n",
       "wanted exactly 1 element, found 0 elements for key `frame_pipeline.cameras[0].source_kind` at line 4 column "
       "15"},
      {camera + "source_kind = { direct_rtsp = {}, nvr_channel = {} }\n",
       "wanted exactly 1 element, more than 1 element for key `frame_pipeline.cameras[0].source_kind` at line 4 "
       "column 15"},
      {camera + "source_kind = 3\n",
       "invalid type: integer `3`, expected enum FrameSourceKind for key `frame_pipeline.cameras[0].source_kind` at "
       "line 4 column 15"},
      {"[frame_pipeline]\ncameras = [[\"pack\", \"c1\"]]\n",
       "invalid length 2, expected struct FrameCameraEntry with 5 elements for key `frame_pipeline.cameras[0]` at "
       "line 2 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_vision_error(c.text), c.error) << c.text;
}
