#include "core/config/lumetra_section.hpp"

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config_test_util.hpp"
#include "core/base/toml_codec.hpp"

using corvane::config::default_lumetra_section;
using corvane::config::LocalCameraEntry;
using corvane::config::LumetraSection;
using ::testing::HasSubstr;
namespace codec = corvane::codec;

namespace lumetra_test {

struct LumetraRoot {
  LumetraSection lumetra = default_lumetra_section();
};

const codec::RecordInfo& describe(codec::Tag<LumetraRoot>) {
  static const codec::RecordInfo info =
      codec::record<LumetraRoot>("Root", codec::kDefault).field("lumetra", &LumetraRoot::lumetra);
  return info;
}

}  // namespace lumetra_test

using lumetra_test::LumetraRoot;

namespace {

LumetraSection read_lumetra_ok(const std::string& text) {
  auto root = codec::read_toml<LumetraRoot>(text);
  EXPECT_TRUE(root) << root.error().text;
  return root ? root->lumetra : LumetraSection{};
}

std::string read_lumetra_error(const std::string& text) {
  auto root = codec::read_toml<LumetraRoot>(text);
  EXPECT_FALSE(root) << text;
  return root ? std::string() : root.error().text;
}

std::string lumetra_written(const LumetraSection& section) {
  auto text = codec::write_toml(LumetraRoot{section});
  EXPECT_TRUE(text) << text.error().text;
  return text ? *text : std::string();
}

const char* kDefaultLumetraText =
    "[lumetra]\n"
    "enabled = false\n"
    "source_type = \"uvc\"\n"
    "device = \"\"\n"
    "width = 1280\n"
    "height = 720\n"
    "fps = 30\n"
    "capture_auto = false\n"
    "live_enabled = true\n"
    "live_bitrate_kbps = 1500\n"
    "segments_dir = \"\"\n"
    "disk_cap_gb = 100\n"
    "ring_hours = 72\n"
    "segment_seconds = 60\n"
    "inference_mode = \"local\"\n"
    "inference_endpoint = \"\"\n";

}  // namespace

TEST(LumetraSection, AbsentEmptyAndArrayFormsReadAsTheDefault) {
  const LumetraSection defaults = default_lumetra_section();
  EXPECT_FALSE(defaults.enabled);
  EXPECT_EQ(defaults.source_type, "uvc");
  EXPECT_EQ(defaults.camera_id, std::nullopt);
  EXPECT_EQ(defaults.width, 1280u);
  EXPECT_EQ(defaults.height, 720u);
  EXPECT_EQ(defaults.fps, 30u);
  EXPECT_TRUE(defaults.live_enabled);
  EXPECT_EQ(defaults.live_bitrate_kbps, 1500u);
  EXPECT_EQ(defaults.disk_cap_gb, 100u);
  EXPECT_EQ(defaults.ring_hours, 72);
  EXPECT_EQ(defaults.segment_seconds, 60u);
  EXPECT_EQ(defaults.inference_mode, "local");
  EXPECT_TRUE(defaults.cameras.empty());
  for (const char* text : {"", "[lumetra]\n", "lumetra = {}\n", "lumetra = []\n", "lumetra = 1979-05-27T07:32:00Z\n",
                           "[lumetra]\ncameras = []\n"}) {
    EXPECT_EQ(read_lumetra_ok(text), defaults) << text;
  }
  EXPECT_EQ(lumetra_written(defaults), kDefaultLumetraText);
  config_test::tomllib_read(kDefaultLumetraText);
}

TEST(LumetraSection, CameraIdKeepsEmptyApartFromAbsent) {
  const LumetraSection section = read_lumetra_ok(
      "[lumetra]\ncamera_id = \"\"\n[[lumetra.cameras]]\nlocal_key = \"a\"\ncamera_id = \"\"\n"
      "[[lumetra.cameras]]\nlocal_key = \"b\"\n");
  ASSERT_EQ(section.camera_id, std::optional<std::string>(""));
  ASSERT_EQ(section.cameras.size(), 2u);
  EXPECT_EQ(section.cameras[0].camera_id, std::optional<std::string>(""));
  EXPECT_EQ(section.cameras[1].camera_id, std::nullopt);
  const std::string text = lumetra_written(section);
  EXPECT_THAT(text, HasSubstr("device = \"\"\ncamera_id = \"\"\nwidth = 1280\n"));
  EXPECT_THAT(text, HasSubstr("local_key = \"a\"\ncamera_id = \"\"\nsource_type"));
  EXPECT_THAT(text, HasSubstr("local_key = \"b\"\nsource_type"));
  EXPECT_EQ(read_lumetra_ok(text), section);
}

TEST(LumetraSection, CamerasAreWrittenAfterTheSectionKeys) {
  LumetraSection section = default_lumetra_section();
  section.enabled = true;
  section.ring_hours = -1;
  section.disk_cap_gb = 0;
  section.inference_mode = "EDGE ";
  section.cameras = {
      LocalCameraEntry{"cloud:cam-1", "cam-1", "rtsp", "rtsp://10.0.0.9/stream", 1920, 1080, 25, true, false},
      LocalCameraEntry{"map:9b2f", std::nullopt, "uvc", "/dev/video0", 640, 480, 15, false, true},
  };
  const std::string text = lumetra_written(section);
  std::string expected = kDefaultLumetraText;
  expected.replace(expected.find("enabled = false"), 15, "enabled = true");
  expected.replace(expected.find("disk_cap_gb = 100"), 17, "disk_cap_gb = 0");
  expected.replace(expected.find("ring_hours = 72"), 15, "ring_hours = -1");
  expected.replace(expected.find("\"local\""), 7, "\"EDGE \"");
  expected +=
      "\n[[lumetra.cameras]]\n"
      "local_key = \"cloud:cam-1\"\n"
      "camera_id = \"cam-1\"\n"
      "source_type = \"rtsp\"\n"
      "device_ref = \"rtsp://10.0.0.9/stream\"\n"
      "width = 1920\n"
      "height = 1080\n"
      "fps = 25\n"
      "capture_auto = true\n"
      "live_enabled = false\n"
      "\n[[lumetra.cameras]]\n"
      "local_key = \"map:9b2f\"\n"
      "source_type = \"uvc\"\n"
      "device_ref = \"/dev/video0\"\n"
      "width = 640\n"
      "height = 480\n"
      "fps = 15\n"
      "capture_auto = false\n"
      "live_enabled = true\n";
  EXPECT_EQ(text, expected);
  const auto python = config_test::tomllib_read(text);
  EXPECT_EQ(python["lumetra"]["cameras"].size(), 2u);
  EXPECT_EQ(read_lumetra_ok(text), section);
}

TEST(LumetraSection, CameraDefaultsAndArrayForm) {
  const LocalCameraEntry only_key{"k", std::nullopt, "uvc", "", 1280, 720, 30, false, true};
  EXPECT_EQ(read_lumetra_ok("[[lumetra.cameras]]\nlocal_key = \"k\"\n").cameras, std::vector{only_key});
  EXPECT_EQ(read_lumetra_ok("[lumetra]\ncameras = [[\"k\"]]\n").cameras, std::vector{only_key});
  EXPECT_EQ(read_lumetra_ok("[lumetra]\ncameras = [[\"k\", \"c\", \"rtsp\", \"rtsp://x\", 1, 2, 3, true, false, 9]]\n")
                .cameras,
            std::vector{(LocalCameraEntry{"k", "c", "rtsp", "rtsp://x", 1, 2, 3, true, false})});
  EXPECT_EQ(read_lumetra_ok("lumetra = [true, \"rtsp\"]\n").source_type, "rtsp");
}

TEST(LumetraSection, ReadFailures) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[lumetra]\ndisk_cap_gb = -1\n",
       "invalid value: integer `-1`, expected u64 for key `lumetra.disk_cap_gb` at line 2 column 15"},
      {"[lumetra]\nwidth = -1\n",
       "invalid value: integer `-1`, expected u32 for key `lumetra.width` at line 2 column 9"},
      {"[lumetra]\nwidth = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32 for key `lumetra.width` at line 2 column 9"},
      {"[[lumetra.cameras]]\nfps = 4294967296\nlocal_key = \"k\"\n",
       "invalid value: integer `4294967296`, expected u32 for key `lumetra.cameras[0].fps` at line 2 column 7"},
      {"[[lumetra.cameras]]\nsource_type = \"rtsp\"\n",
       "missing field `local_key` for key `lumetra.cameras[0]` at line 1 column 1"},
      {"[lumetra]\ncameras = [[]]\n",
       "invalid length 0, expected struct LocalCameraEntry with 9 elements for key `lumetra.cameras[0]` at line 2 "
       "column 12"},
      {"lumetra = \"on\"\n",
       "invalid type: string \"on\", expected struct LumetraSection for key `lumetra` at line 1 "
       "column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_lumetra_error(c.text), c.error) << c.text;
}

TEST(LumetraSection, DiskCapBeyondTomlIntegersFailsTheWrite) {
  LumetraSection section = default_lumetra_section();
  section.disk_cap_gb = std::numeric_limits<std::uint64_t>::max();
  auto text = codec::write_toml(LumetraRoot{section});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text, "out-of-range value for u64 type for key `lumetra.disk_cap_gb`");
}
