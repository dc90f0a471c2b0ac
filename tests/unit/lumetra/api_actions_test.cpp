// How the local API completes listed capture devices from the configuration's identity map.
#include "core/lumetra/api_actions.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::lumetra {
namespace {

using capture::CaptureDevice;

CaptureDevice listed(std::string id, std::string label, std::optional<std::string> port_path,
                     std::optional<std::string> stable_id = std::nullopt) {
  return CaptureDevice{std::move(id),        std::move(label), "uvc", std::move(stable_id), "",
                       std::move(port_path), "standard"};
}

TEST(CompleteCaptureDevices, KeysAndCapabilitiesFromTheIdentityMap) {
  const std::vector<config::CameraIdentityEntry> identities = {
      {"/dev/video0", "", "Cam A", "map:a", std::string("depth")},
      {"/dev/video0", "usb-2", "Cam A", "map:b", std::nullopt},
      {"/dev/video1", "usb-9", "Cam B", "map:c", std::string("depth")},
      {"/dev/video1", "", "Cam B", "map:c", std::nullopt},  // same key: only the first entry's override counts
      {"/dev/video5", "", "Stable", "v4l-usb:s1", std::string("depth")},
      {"/dev/video2", "usb-3", "Cam C", "map:d", std::nullopt},
  };
  const struct {
    const char* name;
    CaptureDevice device;
    std::string key;
    std::string capability;
  } cases[] = {
      {"no port path: the first match", listed("/dev/video0", "Cam A", std::nullopt), "map:a", "depth"},
      {"several match: the one with the device's port path", listed("/dev/video0", "Cam A", "usb-2"), "map:b",
       "standard"},
      {"another port path: only the entry without one", listed("/dev/video0", "Cam A", "usb-7"), "map:a", "depth"},
      {"empty port path counts as none", listed("/dev/video2", "Cam C", ""), "map:d", "standard"},
      {"port path differs from the only entry", listed("/dev/video1", "Cam B", "usb-8"), "map:c", "depth"},
      {"label differs: no match", listed("/dev/video0", "Cam A2", std::nullopt), "", "standard"},
      {"descriptor differs: no match", listed("/dev/video9", "Cam A", std::nullopt), "", "standard"},
      {"a stable id is the key and keeps the capability", listed("/dev/video0", "Cam A", "usb-2", "v4l-usb:s1"),
       "v4l-usb:s1", "standard"},
      {"an empty stable id counts as none", listed("/dev/video0", "Cam A", std::nullopt, ""), "map:a", "depth"},
  };
  for (const auto& c : cases) {
    const std::vector<CaptureDevice> done = complete_capture_devices({c.device}, identities);
    ASSERT_EQ(done.size(), 1u) << c.name;
    CaptureDevice expected = c.device;
    expected.local_key = c.key;
    expected.capability = c.capability;
    EXPECT_EQ(done[0], expected) << c.name;
  }
}

TEST(CompleteCaptureDevices, ListOrderAndAnEmptyMap) {
  const std::vector<CaptureDevice> devices = {listed("/dev/video1", "B", std::nullopt),
                                              listed("/dev/video0", "A", "p")};
  EXPECT_EQ(complete_capture_devices(devices, {}), devices);
  const std::vector<config::CameraIdentityEntry> identities = {
      {"/dev/video0", "p", "A", "map:0", std::string("depth")}};
  const std::vector<CaptureDevice> done = complete_capture_devices(devices, identities);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0], devices[0]);
  EXPECT_EQ(done[1].local_key, "map:0");
  EXPECT_EQ(done[1].capability, "depth");
}

}  // namespace
}  // namespace corvane::lumetra
