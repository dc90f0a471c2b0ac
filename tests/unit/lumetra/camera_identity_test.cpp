// Lasting keys for capture devices without a stable id, and the binding plans applied to the
// camera settings.
#include "core/lumetra/cameras/camera_identity.hpp"

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::lumetra;
using capture::CaptureDevice;
using config::CameraIdentityEntry;
using config::LocalCameraEntry;

namespace {

using Opt = std::optional<std::string>;
const Opt none;

CaptureDevice listed_device(std::string id, std::string label, Opt stable_id = none, Opt port_path = none,
                            std::string capability = "standard") {
  CaptureDevice d;
  d.id = std::move(id);
  d.label = std::move(label);
  d.stable_id = std::move(stable_id);
  d.port_path = std::move(port_path);
  d.capability = std::move(capability);
  return d;
}

CameraIdentityEntry identity(std::string descriptor, std::string label, std::string key, Opt capability = none,
                             std::string port_path = "") {
  return CameraIdentityEntry{std::move(descriptor), std::move(port_path), std::move(label), std::move(key),
                             std::move(capability)};
}

LocalCameraEntry camera(std::string key, Opt camera_id, std::string device_ref) {
  LocalCameraEntry entry;
  entry.local_key = std::move(key);
  entry.camera_id = std::move(camera_id);
  entry.device_ref = std::move(device_ref);
  return entry;
}

CameraBindPlan plan(std::string key, std::string camera_id, std::string source_type, std::string device_ref,
                    Opt replaces = none) {
  return {std::move(key),        std::move(camera_id), std::move(source_type),
          std::move(device_ref), std::nullopt,         std::move(replaces)};
}

PackCameraRow cloud_row(std::string id, bool enabled, Opt source_ref = none, std::string source_type = "uvc") {
  PackCameraRow r;
  r.id = std::move(id);
  r.enabled = enabled;
  r.source_ref = std::move(source_ref);
  r.source_type = std::move(source_type);
  return r;
}

std::vector<std::string> keys_of(const std::vector<CaptureDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.local_key);
  return out;
}

const std::regex kMapKey("map:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

}  // namespace

TEST(CameraIdentity, DevicesWithoutAStableIdGetOneLastingEntryEach) {
  std::vector<CameraIdentityEntry> map;
  const std::vector<CaptureDevice> devices = {
      listed_device("/dev/video0", "USB Cam", std::string("")),               // an empty stable id counts as none
      listed_device("/dev/video2", "Twin", none),                             // two identical devices ...
      listed_device("/dev/video2", "Twin", none),                             // ... share one entry
      listed_device("/dev/video4", "Hub Cam", none, std::string("usb-1.1")),  // same name and label,
      listed_device("/dev/video4", "Hub Cam", none, std::string("usb-1.2")),  // other port: its own entry
      listed_device("/dev/video6", "Stable", std::string("v4l-usb:vid_1&pid_2#S")),
  };
  EXPECT_EQ(add_missing_identity_entries(map, devices), 4u);
  ASSERT_EQ(map.size(), 4u);
  for (const auto& entry : map) {
    EXPECT_TRUE(std::regex_match(entry.local_key, kMapKey)) << entry.local_key;
    EXPECT_EQ(entry.capability_override, none);
  }
  EXPECT_EQ((std::vector<std::string>{map[0].descriptor, map[0].label, map[0].port_path}),
            (std::vector<std::string>{"/dev/video0", "USB Cam", ""}));
  EXPECT_EQ(map[2].port_path, "usb-1.1");
  EXPECT_EQ(map[3].port_path, "usb-1.2");
  EXPECT_NE(map[2].local_key, map[3].local_key);

  const auto resolved = resolve_device_identities(map, devices);
  EXPECT_EQ(keys_of(resolved), (std::vector<std::string>{map[0].local_key, map[1].local_key, map[1].local_key,
                                                         map[2].local_key, map[3].local_key, "v4l-usb:vid_1&pid_2#S"}));
  // A second pass finds every device: nothing new.
  EXPECT_EQ(add_missing_identity_entries(map, devices), 0u);
  EXPECT_EQ(map.size(), 4u);
}

TEST(CameraIdentity, CapabilityOverrideAppliesOnlyToDevicesWithoutAStableId) {
  const std::vector<CameraIdentityEntry> map = {
      identity("/dev/video0", "Plain", "map:a", std::string("depth")),
      identity("/dev/video0", "Plain", "map:a", std::string("second-entry-ignored")),
      identity("/dev/video2", "Empty stable", "map:b", std::string("depth")),
      identity("other", "other", "v4l-usb:S", std::string("depth")),
      identity("/dev/video4", "No override", "map:c"),
  };
  const std::vector<CaptureDevice> devices = {
      listed_device("/dev/video0", "Plain"),
      listed_device("/dev/video2", "Empty stable", std::string("")),
      listed_device("/dev/video3", "Stable", std::string("v4l-usb:S")),
      listed_device("/dev/video4", "No override"),
      listed_device("/dev/video9", "Unknown"),
  };
  const auto resolved = resolve_device_identities(map, devices);
  EXPECT_EQ(keys_of(resolved), (std::vector<std::string>{"map:a", "map:b", "v4l-usb:S", "map:c", ""}));
  std::vector<std::string> capabilities;
  for (const auto& d : resolved) capabilities.push_back(d.capability);
  EXPECT_EQ(capabilities, (std::vector<std::string>{"depth", "standard", "standard", "standard", "standard"}));
}

TEST(CameraBindingApply, ACameraIdMovesToThePlannedEntry) {
  config::LumetraSection section;
  section.cameras = {camera("map:old", std::string("cam-1"), "/dev/video0"), camera("map:new", none, "/dev/video2")};
  apply_binding_plans(section, std::vector{plan("map:new", "cam-1", "uvc", "/dev/video2")});
  ASSERT_EQ(section.cameras.size(), 2u);
  EXPECT_EQ(section.cameras[0].camera_id, none);
  EXPECT_EQ(section.cameras[1].camera_id, Opt("cam-1"));
}

TEST(CameraBindingApply, AnEmptyDeviceRefKeepsAnEntrysValueAndGivesANewEntryNone) {
  config::LumetraSection section;
  section.width = 640;
  section.height = 480;
  section.fps = 15;
  section.capture_auto = true;
  section.cameras = {camera("map:a", std::string("cam-1"), "/dev/video0")};
  apply_binding_plans(section, std::vector{plan("map:a", "cam-1", "rtsp", ""), plan("map:b", "cam-2", "uvc", "")});
  ASSERT_EQ(section.cameras.size(), 2u);
  EXPECT_EQ(section.cameras[0].device_ref, "/dev/video0");
  EXPECT_EQ(section.cameras[0].source_type, "rtsp");
  const LocalCameraEntry& added = section.cameras[1];
  EXPECT_EQ(added.local_key, "map:b");
  EXPECT_EQ(added.camera_id, Opt("cam-2"));
  EXPECT_EQ(added.device_ref, "");
  EXPECT_EQ((std::vector<std::uint32_t>{added.width, added.height, added.fps}),
            (std::vector<std::uint32_t>{640, 480, 15}));
  EXPECT_TRUE(added.capture_auto);
  EXPECT_TRUE(added.live_enabled);
}

TEST(CameraBindingApply, ALegacySettingBecomesTheListAndIsReKeyed) {
  config::LumetraSection section;
  section.device = "/dev/video0";
  section.source_type = "uvc";
  // The legacy entry takes the planned key; a stray unbound entry under that key goes.
  apply_binding_plans(section,
                      std::vector{plan("map:x", "cam-9", "uvc", "/dev/video1", std::string("legacy-unbound"))});
  ASSERT_EQ(section.cameras.size(), 1u);
  EXPECT_EQ(section.cameras[0].local_key, "map:x");
  EXPECT_EQ(section.cameras[0].camera_id, Opt("cam-9"));
  EXPECT_EQ(section.cameras[0].device_ref, "/dev/video1");

  section.cameras.push_back(camera("map:y", none, "/dev/video5"));
  section.cameras.push_back(camera("map:z", none, "/dev/video7"));
  apply_binding_plans(section, std::vector{plan("map:y", "cam-9", "uvc", "", std::string("map:z"))});
  ASSERT_EQ(section.cameras.size(), 2u);
  EXPECT_EQ(section.cameras[0].camera_id, none);  // lost cam-9 to the re-keyed entry
  EXPECT_EQ(section.cameras[1].local_key, "map:y");
  EXPECT_EQ(section.cameras[1].device_ref, "/dev/video7");
}

TEST(CameraReconcile, ASingleCameraSectionAdoptsTheOnlyEnabledRow) {
  struct Case {
    const char* name;
    Opt camera_id;
    std::vector<PackCameraRow> rows;
    bool adopted;
  };
  const std::vector<Case> cases = {
      {"one enabled", none, {cloud_row("c1", false), cloud_row("c2", true, std::string("rtsp://cam"), "rtsp")}, true},
      {"blank id", std::string(" \t"), {cloud_row("c2", true, std::string("rtsp://cam"), "rtsp")}, true},
      {"two enabled", none, {cloud_row("c1", true), cloud_row("c2", true)}, false},
      {"none enabled", none, {cloud_row("c1", false)}, false},
      {"already bound", std::string("c0"), {cloud_row("c2", true)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::HubConfig config;
    config.lumetra.camera_id = c.camera_id;
    const auto outcome = reconcile_camera_config(config, c.rows, {});
    EXPECT_TRUE(outcome.plans.empty());
    EXPECT_EQ(outcome.adopted, c.adopted);
    EXPECT_EQ(outcome.changed(), c.adopted);
    if (c.adopted) {
      EXPECT_EQ(config.lumetra.camera_id, Opt("c2"));
      EXPECT_EQ(config.lumetra.source_type, "rtsp");
      EXPECT_EQ(config.lumetra.device, "rtsp://cam");
    } else {
      EXPECT_EQ(config.lumetra.camera_id, c.camera_id);
    }
  }
}
