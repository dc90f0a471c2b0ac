// The answers of the `lumetra` section: cameras, folders, segment ownership, fingerprint, stored
// credentials, source type, restart delay, camera keys and nested references.
#include "core/lumetra/cameras/camera_list.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.hpp"

namespace corvane::lumetra {
namespace {

using config::CameraIdentityEntry;
using config::LocalCameraEntry;
using config::LumetraSection;
using testing::ScopedEnv;
using testing::TempDir;

// Sets just the key and the id; the other members keep the defaults of LocalCameraEntry, so cases
// built with it turn on these two values alone.
LocalCameraEntry listed_camera(std::string key, std::optional<std::string> id) {
  LocalCameraEntry entry;
  entry.local_key = std::move(key);
  entry.camera_id = std::move(id);
  return entry;
}

TEST(CameraList, DataFolder) {
  TempDir dir;
  // The expected fallback lies under APPDATA, so the variable has to point at the temporary folder
  // before lumetra_data_dir is called.
  ScopedEnv appdata("APPDATA", dir.path().c_str());
  const std::filesystem::path fallback = dir.path() / "QuilloryHub" / "lumetra";
  struct Case {
    const char* segments_dir;
    std::filesystem::path expected;
  };
  // Blanks are cut from both ends, and they include Unicode ones such as U+3000, U+2003 and
  // U+00A0. A text of blanks alone counts as unset and gives the fallback, while a blank inside
  // the path stays: "/srv/a b" comes back unchanged.
  const Case cases[] = {
      {"", fallback},
      {" \t\n", fallback},
      {"\u3000\u2003", fallback},
      {"  /srv/rec \t", "/srv/rec"},
      {"\u3000/srv/录像\u00a0", "/srv/录像"},
      {"/srv/a b", "/srv/a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segments_dir);
    LumetraSection section;
    section.segments_dir = c.segments_dir;
    EXPECT_EQ(lumetra_data_dir(section), c.expected);
  }
}

TEST(CameraList, EffectiveCamerasAndSegmentOwners) {
  struct Case {
    const char* name;
    LumetraSection section;
    std::vector<std::pair<std::string, std::optional<std::string>>> cameras;  // key, id
    std::vector<std::pair<std::string, std::optional<std::string>>> owners;   // segment name, camera id
  };
  // The device is set as well, yet the expected key is "cloud:42" and not "legacy-unbound": an id
  // takes precedence over a device.
  LumetraSection trimmed_id;
  trimmed_id.camera_id = " 42 ";
  trimmed_id.device = "/dev/video0";
  LumetraSection nothing;
  // A device of blanks alone counts as no device, so this section yields an empty list, not a
  // "legacy-unbound" camera.
  nothing.device = " \u3000";
  nothing.camera_id = "  ";
  LumetraSection device_only;
  device_only.device = "/dev/video2";
  LumetraSection listed;
  listed.camera_id = "ignored-when-listed";
  // "a:b" and "a/b" both turn into the folder name "a_b", so the list order decides who owns its
  // segments. k3 has no id: its folder "k3" is named after the key, and the owner of a segment
  // there is still nullopt.
  listed.cameras = {listed_camera("k1", "a:b"), listed_camera("k2", "a/b"), listed_camera("k3", std::nullopt)};
  LumetraSection listed_no_section_id = listed;
  listed_no_section_id.camera_id.reset();
  // The two answers treat the id " 42 " differently. The camera entry gets the trimmed "42", but a
  // segment name without a folder gets the section's id as stored, " 42 ". A name with a folder is
  // matched against the camera's folder, which comes from the id: "42/..." is found and
  // "cloud_42/...", built from the key, is not.
  const Case cases[] = {
      {"a blank-padded id",
       trimmed_id,
       {{"cloud:42", "42"}},
       {{"seg-20240501T100000.mp4", " 42 "},
        {"cloud_42/seg-20240501T100000.mp4", std::nullopt},
        {"42/seg-20240501T100000.mp4", "42"}}},
      {"nothing set", nothing, {}, {{"seg-20240501T100000.mp4", std::nullopt}, {"x/seg.mp4", std::nullopt}}},
      {"a device only",
       device_only,
       {{"legacy-unbound", std::nullopt}},
       {{"seg-20240501T100000.mp4", std::nullopt}, {"legacy-unbound/seg.mp4", std::nullopt}}},
      {"a list wins; equal folder names go to the first",
       listed,
       {{"k1", "a:b"}, {"k2", "a/b"}, {"k3", std::nullopt}},
       {{"a_b/seg-20240501T100000.mp4", "a:b"},
        {"k3/seg.mp4", std::nullopt},
        {"nobody/seg.mp4", std::nullopt},
        {"seg-20240501T100000.mp4", "ignored-when-listed"}}},
      {"a plain name without the section's id is the first camera's",
       listed_no_section_id,
       {{"k1", "a:b"}, {"k2", "a/b"}, {"k3", std::nullopt}},
       {{"seg-20240501T100000.mp4", "a:b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cameras = effective_camera_list(c.section);
    // Has to stop the test on a mismatch, because the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(cameras.size(), c.cameras.size());
    for (std::size_t i = 0; i < cameras.size(); ++i) {
      EXPECT_EQ(cameras[i].local_key, c.cameras[i].first);
      EXPECT_EQ(cameras[i].camera_id, c.cameras[i].second);
    }
    for (const auto& [segment, owner] : c.owners) EXPECT_EQ(segment_camera_id(c.section, segment), owner) << segment;
  }
}

TEST(CameraList, TheSingleCameraTakesTheSectionsSettings) {
  LumetraSection section;
  section.camera_id = "cam-7";
  section.source_type = " rtsp";
  section.device = " 192.168.1.20/stream ";
  section.width = 640;
  section.height = 480;
  section.fps = 15;
  section.capture_auto = true;
  section.live_enabled = false;
  const auto cameras = effective_camera_list(section);
  ASSERT_EQ(cameras.size(), 1u);
  // The whole entry is compared, filled by position, so a change in the member order of
  // LocalCameraEntry must be carried over here. Source type and device keep their blanks; nothing
  // is trimmed on the way from the section.
  EXPECT_EQ(cameras[0],
            (LocalCameraEntry{"cloud:cam-7", "cam-7", " rtsp", " 192.168.1.20/stream ", 640, 480, 15, true, false}));
}

TEST(CameraList, FolderNames) {
  struct Case {
    LocalCameraEntry entry;
    std::string folder;
  };
  // The id names the folder unless it is missing or blank; then the key does. Replacement goes by
  // character, not by byte: in "cam_1/东" the slash and the three-byte 东 give one underscore each,
  // hence "cam_1__".
  const Case cases[] = {
      {listed_camera("legacy-unbound", " \t"), "legacy-unbound"},
      {listed_camera("legacy-unbound", std::nullopt), "legacy-unbound"},
      {listed_camera("cloud:cam 01", std::nullopt), "cloud_cam_01"},
      {listed_camera("k", "cloud:cam 01"), "cloud_cam_01"},
      {listed_camera("k", " 42 "), "_42_"},  // the id as stored, blanks included
      {listed_camera("k", "cam_1/东"), "cam_1__"},
  };
  for (const Case& c : cases) EXPECT_EQ(camera_folder_name(c.entry), c.folder) << c.entry.local_key;
}

TEST(CameraList, OneCamerasSettingsKeepTheSharedFields) {
  LumetraSection section;
  section.enabled = true;
  section.source_type = "uvc";
  section.device = "/dev/video0";
  section.camera_id = "shared";
  section.live_bitrate_kbps = 900;
  section.segments_dir = "/srv/rec";
  section.disk_cap_gb = 7;
  section.ring_hours = 12;
  section.segment_seconds = 30;
  section.inference_mode = "edge";
  section.inference_endpoint = "http://127.0.0.1:9";
  section.cameras = {LocalCameraEntry{"k2", "cam-2", "rtsp", "10.0.0.2/main", 1920, 1080, 25, true, false}};

  // Starts as a copy of the shared section and overwrites what the camera decides, so the
  // comparison of whole sections also notices a shared member, such as the bitrate of 900, that
  // got lost. The camera list must come out empty.
  LumetraSection expected = section;
  expected.source_type = "rtsp";
  expected.device = "10.0.0.2/main";
  expected.camera_id = "cam-2";
  expected.width = 1920;
  expected.height = 1080;
  expected.fps = 25;
  expected.capture_auto = true;
  expected.live_enabled = false;
  expected.cameras.clear();
  EXPECT_EQ(camera_settings_for(section.cameras[0], section), expected);

  const capture::RtspCredentials credentials{"admin", "pw"};
  EXPECT_EQ(capture_input_config_for(expected, credentials, "/dev/video9"),
            (capture::CaptureInputConfig{"10.0.0.2/main", credentials, "/dev/video9", 1920, 1080, 25, true}));
}

TEST(CameraList, Fingerprint) {
  LumetraSection base;
  base.segments_dir = " /srv/rec ";
  // The exact text is pinned. The unset device leaves an empty place between two bars, and the
  // folder appears without its outer blanks.
  EXPECT_EQ(settings_fingerprint(base), "uvc||/srv/rec|1280x720@30|60|false|auto:false|live:true@1500");

  LumetraSection bitrate = base;
  bitrate.live_bitrate_kbps = 1501;
  EXPECT_NE(settings_fingerprint(bitrate), settings_fingerprint(base));
  // Disk cap and ring hours are not part of the text, so changing them leaves the fingerprint
  // equal, unlike the bitrate above, which sits at its end.
  LumetraSection cap = base;
  cap.disk_cap_gb = 1;
  EXPECT_EQ(settings_fingerprint(cap), settings_fingerprint(base));
  LumetraSection ring = base;
  ring.ring_hours = 1;
  EXPECT_EQ(settings_fingerprint(ring), settings_fingerprint(base));
}

TEST(CameraList, RestartDelays) {
  // Attempts 0 and 1 both wait 3 seconds, then the delay doubles: attempt 5 gives 48, and attempt
  // 6 would give 96 but is held at 60.
  const std::uint64_t expected[] = {3, 3, 6, 12, 24, 48, 60, 60};
  for (std::uint64_t attempt = 0; attempt < std::size(expected); ++attempt) {
    EXPECT_EQ(recorder_restart_delay(attempt), std::chrono::seconds(expected[attempt])) << attempt;
  }
  EXPECT_EQ(recorder_restart_delay(100), std::chrono::seconds(60));
  // The largest counter value must still give the cap. Doubling that many times, or shifting by
  // the attempt number, would leave the range of the integer.
  EXPECT_EQ(recorder_restart_delay(std::numeric_limits<std::uint64_t>::max()), std::chrono::seconds(60));
}

TEST(CameraList, SecretsAndSourceTypes) {
  config::HubConfig config;
  // "cam1" is listed twice on purpose: the lookup returns the first entry in list order. Keys are
  // compared exactly, so another case or a leading blank finds nothing.
  config.lumetra_rtsp_secrets = {
      {"cam1", "first", SecretText("p1")}, {"Cam2", "u2", SecretText("p2")}, {"cam1", "second", SecretText("p3")}};
  ASSERT_NE(find_rtsp_secret_entry(config, "cam1"), nullptr);
  EXPECT_EQ(find_rtsp_secret_entry(config, "cam1")->username, "first");
  EXPECT_EQ(find_rtsp_secret_entry(config, "Cam1"), nullptr);
  EXPECT_EQ(find_rtsp_secret_entry(config, " cam1"), nullptr);
  EXPECT_EQ(find_rtsp_secret_entry(config, "Cam2")->username, "u2");

  // The type is trimmed, Unicode blanks and newlines included, and then compared as a whole and
  // with its case: "RTSP" and "rtsps" don't count.
  const std::pair<const char*, bool> types[] = {{" rtsp ", true}, {"rtsp", true}, {"\u3000rtsp\n", true},
                                                {"RTSP", false},  {"uvc", false}, {"lavfi", false},
                                                {"rtsps", false}, {"", false}};
  for (const auto& [type, rtsp] : types) EXPECT_EQ(is_rtsp_source_type(type), rtsp) << type;
}

TEST(CameraList, CameraKeysOfListedDevices) {
  // Id and label are fixed to values that three of the identities below share, so only the stable
  // id, the own key and the port tell the cases apart.
  const auto device = [](std::optional<std::string> stable_id, std::string local_key, std::optional<std::string> port) {
    capture::CaptureDevice d;
    d.id = "usb-046d:0825";
    d.label = "HD Webcam";
    d.stable_id = std::move(stable_id);
    d.local_key = std::move(local_key);
    d.port_path = std::move(port);
    return d;
  };
  // The order matters. The entry without a port stands before the one for port "1-2", so an exact
  // match is found only by looking past it, and the "1-4" entry is the first one whose id and
  // label both fit.
  const std::vector<CameraIdentityEntry> identities = {
      {"usb-046d:0825", "", "Other", "map:other-label", std::nullopt},
      {"usb-046d:0825", "1-4", "HD Webcam", "map:other-port", std::nullopt},
      {"usb-046d:0825", "", "HD Webcam", "map:any-port", std::nullopt},
      {"usb-046d:0825", "1-2", "HD Webcam", "map:port-1-2", std::nullopt},
  };
  struct Case {
    const char* name;
    capture::CaptureDevice device;
    std::vector<CameraIdentityEntry> identities;
    std::optional<std::string> key;
  };
  // An empty stable id or own key counts as absent and passes the choice on. For port "9-9" the
  // "1-4" entry is skipped although id and label fit, since its port differs, and the entry
  // without a port answers. The last case offers only the entry with another label, so id and port
  // can't make up for it.
  const Case cases[] = {
      {"a stable id wins over matching entries", device("stable-1", "", "1-2"), identities, "stable-1"},
      {"then the device's own key", device("", "local-1", "1-2"), identities, "local-1"},
      {"the exact port beats an entry without one", device(std::nullopt, "", "1-2"), identities, "map:port-1-2"},
      {"no port on the device: the first match", device(std::nullopt, "", std::nullopt), identities, "map:other-port"},
      {"a port nobody has: the entry without one", device(std::nullopt, "", "9-9"), identities, "map:any-port"},
      {"no match", device(std::nullopt, "", "1-2"), {identities[0]}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(lumetra_camera_key(c.identities, c.device), c.key) << c.name;
}

TEST(CameraList, NestedReferences) {
  // The ref must be a text with something besides blanks. It is returned as stored, outer blanks
  // included, and the number 42 is not turned into text.
  const nlohmann::json object = {
      {"text", {{"ref", " rtsp://cam/1 "}}},
      {"number", {{"ref", 42}}},
      {"blank", {{"ref", " \u3000"}}},
      {"flat", "rtsp://cam/2"},
      {"no_ref", {{"uri", "x"}}},
  };
  EXPECT_EQ(nested_ref_text_for_tests(object, "text"), " rtsp://cam/1 ");
  for (const char* key : {"number", "blank", "flat", "no_ref", "missing"}) {
    EXPECT_EQ(nested_ref_text_for_tests(object, key), std::nullopt) << key;
  }
  // An array has no members by name; the answer is the same nullopt as for a missing key, not an
  // exception.
  EXPECT_EQ(nested_ref_text_for_tests(nlohmann::json::array(), "text"), std::nullopt);
}

}  // namespace
}  // namespace corvane::lumetra
