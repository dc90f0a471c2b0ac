// The printer, scale, camera, vision and frame pipeline keys inside the whole configuration record.
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config_test_util.hpp"
#include "core/config/hub_config.hpp"

using corvane::SecretText;
using namespace corvane::config;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Gives each of these lists one entry, because a list gets its [[...]] header in the written text
// from its entries. An empty printers list, for example, is written as "printers = []" and would
// leave nothing for the header order test to see.
HubConfig every_list() {
  HubConfig config;
  config.printers.push_back(
      PrinterEntry{"usb:1", "Zebra", std::nullopt, "usb", "1", true, PaperSize{4, 6, "manual"}, false, "label"});
  config.scales.push_back(
      ScaleEntry{"serial:1", "Bench", "/dev/ttyUSB0", 9600, "", "serial", 8, "none", 1, false, std::nullopt});
  config.lumetra.cameras.push_back(LocalCameraEntry{"map:1", std::nullopt, "uvc", "", 1280, 720, 30, false, true});
  // The last value is nvr_host, which lives in memory only: it is set here so that the test below
  // can show it is neither written nor read back.
  config.frame_pipeline.cameras.push_back(
      FrameCameraEntry{"vision", "cam-1", FrameSourceKind::kNvrChannel, "rtsp://nvr/ch1", true, "10.0.0.2"});
  config.lumetra_rtsp_secrets.push_back(RtspSecretEntry{"cam-9", "admin", SecretText("lumetra-pw")});
  config.vision_rtsp_secrets.push_back(RtspSecretEntry{"src-1", "", SecretText("vision-pw")});
  config.vision_nvr_rtsp_secrets.push_back(RtspSecretEntry{"10.0.0.2", "nvr", SecretText("nvr-pw")});
  config.camera_identity_map.push_back(CameraIdentityEntry{"usb-046d:0825", "", "C270", "map:1", std::nullopt});
  return config;
}

// Collects table headers in text order. Only the first character of a line is looked at, so
// [table] and [[array]] lines both match, while an inline table or an indented header would be
// missed.
std::vector<std::string> headers(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[")) out.push_back(line);
  }
  return out;
}

}  // namespace

// Writes a record with filled lists and checks it three ways: the header lines as text, the root
// keys as Python's tomllib sees them, and the record that the C++ reader gives back. The sealer is
// needed because the three RTSP lists hold passwords.
TEST(HubConfigSections, TablesStandInRootKeyOrder) {
  config_test::TempSealer keys;
  const HubConfig config = every_list();
  auto text = write_hub_config_toml(config, &keys.sealer);
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(headers(*text), (std::vector<std::string>{"[hub]",
                                                      "[[printers]]",
                                                      "[printers.paper]",
                                                      "[[scales]]",
                                                      "[cloud]",
                                                      "[lumetra]",
                                                      "[[lumetra.cameras]]",
                                                      "[frame_pipeline]",
                                                      "[[frame_pipeline.cameras]]",
                                                      "[[lumetra_rtsp_secrets]]",
                                                      "[vision]",
                                                      "[[vision_rtsp_secrets]]",
                                                      "[edge_console]",
                                                      "[edge_console.network]",
                                                      "[[vision_nvr_rtsp_secrets]]",
                                                      "[standalone]",
                                                      "[[camera_identity_map]]",
                                                      "[dimensioning]",
                                                      "[dimensioning.calibration]",
                                                      "[dimensioning.calibration_b]",
                                                      "[dimensioning.dual_alignment]",
                                                      "[dimensioning.hiprec]",
                                                      "[dimensioning.hiprec.acceptance]",
                                                      "[dimensioning.support]",
                                                      "[dimensioning.dispatch]"}));
  // format_version has to stand before the first header, since in TOML a key after a header
  // belongs to that table and no longer to the root.
  EXPECT_THAT(*text, StartsWith("format_version = 0\n\n[hub]\n"));
  const auto python = config_test::tomllib_read(*text);
  std::vector<std::string> keys_in_order;
  // This works only while the parsed object keeps the order of the text. An object that sorts its
  // keys would put "camera_identity_map" first and fail the comparison.
  for (auto it = python.begin(); it != python.end(); ++it) keys_in_order.push_back(it.key());
  EXPECT_EQ(keys_in_order, (std::vector<std::string>{"format_version", "hub", "printers", "scales", "cloud", "lumetra",
                                                     "frame_pipeline", "lumetra_rtsp_secrets", "vision",
                                                     "vision_rtsp_secrets", "edge_console", "vision_nvr_rtsp_secrets",
                                                     "standalone", "camera_identity_map", "dimensioning"}));
  // Just the prefix is compared here; that the sealed password opens to the same text follows from
  // the full comparison at the end.
  EXPECT_THAT(python["vision_nvr_rtsp_secrets"][0]["password"].get<std::string>(), StartsWith("sealed:v1:"));
  EXPECT_FALSE(python["frame_pipeline"]["cameras"][0].contains("nvr_host"));

  auto back = read_hub_config_toml(*text, &keys.sealer);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->frame_pipeline.cameras[0].nvr_host, std::nullopt);
  // The record read back differs from the one written in nvr_host alone, so that field is cleared
  // in a copy before the two are compared as a whole.
  HubConfig expected = config;
  expected.frame_pipeline.cameras[0].nvr_host.reset();
  EXPECT_EQ(*back, expected);
}

// A section that is missing, empty, an empty array or even a bare date reads as its defaults and
// is not an error. The third text covers the odd shapes: frame_pipeline as [] and vision as a
// date.
TEST(HubConfigSections, AbsentAndEmptySectionsReadAsDefaults) {
  for (const char* text : {"", "printers = []\nscales = []\n[lumetra]\n[frame_pipeline]\n[vision]\n",
                           "lumetra = {}\nframe_pipeline = []\nvision = 1979-05-27\ncamera_identity_map = []\n"}) {
    auto config = read_hub_config_toml(text, nullptr);
    ASSERT_TRUE(config) << config.error().text;
    EXPECT_EQ(*config, default_hub_config()) << text;
  }
  EXPECT_EQ(default_hub_config().lumetra, default_lumetra_section());
}

TEST(HubConfigSections, OneBadEntryFailsTheWholeRead) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[printers]\ndevice_id = \"usb:1\"\n",
       "invalid type: map, expected a sequence for key `printers` at line 1 column 1"},
      {"[[scales]]\ndevice_id = \"s\"\nname = \"n\"\nport = \"p\"\n[[scales]]\ndevice_id = \"t\"\nname = \"m\"\n",
       "missing field `port` for key `scales[1]` at line 5 column 1"},
      {"[[lumetra.cameras]]\nwidth = 1\n", "missing field `local_key` for key `lumetra.cameras[0]` at line 1 column 1"},
      {"[[camera_identity_map]]\ndescriptor = \"d\"\nlocal_key = \"k\"\n",
       "missing field `label` for key `camera_identity_map[0]` at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto config = read_hub_config_toml(c.text, nullptr);
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().text, c.error);
  }
}
