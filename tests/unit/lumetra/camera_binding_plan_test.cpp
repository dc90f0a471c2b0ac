// Which local camera entry serves which cloud pack camera.
#include "core/lumetra/cameras/camera_binding_plan.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::lumetra;
using capture::CaptureDevice;
using config::LocalCameraEntry;

namespace {

using Opt = std::optional<std::string>;
const Opt none;

LocalCameraEntry camera(std::string key, Opt camera_id, std::string device_ref, std::string source_type = "uvc") {
  LocalCameraEntry entry;
  entry.local_key = std::move(key);
  entry.camera_id = std::move(camera_id);
  entry.device_ref = std::move(device_ref);
  entry.source_type = std::move(source_type);
  return entry;
}

PackCameraRow row(std::string id, std::string source_type, Opt source_ref = none, Opt stable_id = none) {
  PackCameraRow r;
  r.id = std::move(id);
  r.source_type = std::move(source_type);
  r.source_ref = std::move(source_ref);
  r.stable_id = std::move(stable_id);
  return r;
}

CaptureDevice device(std::string id, std::string label, std::string local_key, Opt stable_id = none) {
  CaptureDevice d;
  d.id = std::move(id);
  d.label = std::move(label);
  d.local_key = std::move(local_key);
  d.stable_id = std::move(stable_id);
  return d;
}

config::LumetraSection section(std::vector<LocalCameraEntry> cameras) {
  config::LumetraSection s;
  s.cameras = std::move(cameras);
  return s;
}

CameraBindPlan plan(std::string key, std::string camera_id, std::string source_type, std::string device_ref,
                    Opt stable_id = none, Opt replaces = none) {
  return {std::move(key),        std::move(camera_id), std::move(source_type),
          std::move(device_ref), std::move(stable_id), std::move(replaces)};
}

}  // namespace

namespace corvane::lumetra {
void PrintTo(const CameraBindPlan& p, std::ostream* os) {
  *os << "{" << p.local_key << ", " << p.camera_id << ", " << p.source_type << ", '" << p.device_ref
      << "', stable=" << p.stable_id.value_or("-") << ", replaces=" << p.replaces.value_or("-") << "}";
}
}  // namespace corvane::lumetra

TEST(CameraBindingPlan, MatchCaptureDevice) {
  const std::vector<CaptureDevice> devices = {
      device("/dev/video0", "Desk cam", "k0", "usb-1"),
      device("/dev/video2", "Twin", "k2"),
      device("/dev/video4", "Twin", "k4", "usb-4"),
  };
  struct Case {
    const char* what;
    PackCameraRow row;
    std::optional<std::size_t> expected;
  };
  const std::vector<Case> cases = {
      {"stable identity", row("r", "uvc", "/dev/video2", "usb-4"), 2},
      {"unknown identity falls back to source_ref", row("r", "uvc", "/dev/video2", "usb-9"), 1},
      {"source_ref names a device id, trimmed of Unicode spaces", row("r", "uvc", "\u3000/dev/video0 "), 0},
      {"source_ref names one label", row("r", "uvc", "Desk cam"), 0},
      {"two devices carry the label", row("r", "uvc", "Twin"), std::nullopt},
      {"case counts", row("r", "uvc", "desk cam"), std::nullopt},
      {"blank source_ref", row("r", "uvc", "  "), std::nullopt},
      {"nothing to go by", row("r", "uvc"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_capture_device(c.row, devices), c.expected) << c.what;
  EXPECT_EQ(match_capture_device(row("r", "uvc", "Desk cam", "usb-1"), {}), std::nullopt);
}

TEST(CameraBindingPlan, Plans) {
  struct Case {
    const char* what;
    config::LumetraSection lumetra;
    std::vector<PackCameraRow> rows;
    std::vector<CaptureDevice> devices;
    std::vector<CameraBindPlan> expected;
  };
  const std::vector<CaptureDevice> one_usb = {device("/dev/video0", "Desk cam", "usb-key", "usb-1")};
  const std::vector<Case> cases = {
      {"no cloud rows, no plan",
       section({camera("old", "gone", "/dev/video0"), camera("k2", "r2", "/dev/video0")}),
       {},
       one_usb,
       {}},
      {"unbound row found by stable identity: the device's key and id, nothing to write back",
       section({}),
       {row("r1", "uvc", none, "usb-1")},
       one_usb,
       {plan("usb-key", "r1", "uvc", "/dev/video0")}},
      {"unbound row found by label: the device's identity is written back",
       section({}),
       {row("r1", "uvc", "Desk cam")},
       one_usb,
       {plan("usb-key", "r1", "uvc", "/dev/video0", "usb-1")}},
      {"two rows on one device: the first in cloud order gets it",
       section({}),
       {row("r1", "uvc", "Desk cam"), row("r2", "uvc", none, "usb-1")},
       one_usb,
       {plan("usb-key", "r1", "uvc", "/dev/video0", "usb-1")}},
      {"an ambiguous label goes on to the adoption by device reference",
       section({camera("cam-a", none, "Twin")}),
       {row("r1", "uvc", " Twin ", "sid-1")},
       {device("/dev/video2", "Twin", "k2"), device("/dev/video4", "Twin", "k4")},
       {plan("cam-a", "r1", "uvc", "Twin")}},
      {"an ambiguous label and no camera to adopt: the stable identity binds, with the trimmed reference",
       section({}),
       {row("r1", "uvc", " Twin ", "sid-1")},
       {device("/dev/video2", "Twin", "k2"), device("/dev/video4", "Twin", "k4")},
       {plan("sid-1", "r1", "uvc", "Twin")}},
      {"a blank reference adopts no camera with an empty device",
       section({camera("cam-a", none, "")}),
       {row("r1", "uvc", " ", "sid-1")},
       {},
       {plan("sid-1", "r1", "uvc", "")}},
      {"unbound device with an empty key gives nothing",
       section({}),
       {row("r1", "uvc", "Desk cam", "sid-1")},
       {device("/dev/video0", "Desk cam", "")},
       {}},
      {"unbound rtsp row keeps its reference as stored",
       section({}),
       {row("r1", "rtsp", " Desk cam ")},
       one_usb,
       {plan("usb-key", "r1", "rtsp", " Desk cam ", "usb-1")}},
      {"bound rtsp row whose trimmed reference equals the device reference: nothing",
       section({camera("cam-a", "r1", "rtsp://10.0.0.5/s", "rtsp")}),
       {row("r1", "rtsp", "rtsp://10.0.0.5/s"), row("r1", "rtsp", " rtsp://10.0.0.5/s\t")},
       {},
       {}},
      {"bound rtsp row with a new reference",
       section({camera("cam-a", "r1", "rtsp://10.0.0.5/s", "rtsp")}),
       {row("r1", "rtsp", " rtsp://10.0.0.6/s ")},
       {},
       {plan("cam-a", "r1", "rtsp", "rtsp://10.0.0.6/s")}},
      {"bound row whose device moved: the new device id",
       section({camera("usb-key", "r1", "/dev/video9")}),
       {row("r1", "uvc", none, "usb-1")},
       one_usb,
       {plan("usb-key", "r1", "uvc", "/dev/video0")}},
      {"bound row on its device already: nothing",
       section({camera("usb-key", "r1", "/dev/video0")}),
       {row("r1", "uvc", none, "usb-1")},
       one_usb,
       {}},
      {"bound row finding a free device with another key takes it",
       section({camera("cam-a", "r1", "/dev/video9")}),
       {row("r1", "uvc", "Desk cam")},
       one_usb,
       {plan("usb-key", "r1", "uvc", "/dev/video0", "usb-1")}},
      {"a device whose key belongs to another camera's binding gives nothing",
       section({camera("cam-a", "r1", "/dev/video9"), camera("usb-key", "r2", "/dev/video0")}),
       {row("r1", "uvc", none, "usb-1"), row("r2", "uvc", none, "usb-1")},
       one_usb,
       {}},
      {"bound row whose device has an empty key: nothing, not even the stable identity",
       section({camera("cam-a", "r1", "/dev/video9")}),
       {row("r1", "uvc", "Desk cam", "sid-9")},
       {device("/dev/video0", "Desk cam", "")},
       {}},
      {"bound row without a device binds its stable identity with the reference as stored",
       section({camera("cam-a", "r1", "/dev/video9")}),
       {row("r1", "uvc", " gone cam ", "sid-9")},
       one_usb,
       {plan("sid-9", "r1", "uvc", " gone cam ")}},
      {"bound row without a device whose stable identity is its own key: nothing",
       section({camera("sid-9", "r1", "/dev/video9")}),
       {row("r1", "uvc", none, "sid-9")},
       one_usb,
       {}},
      {"a stable identity that is the key of a camera bound to another row: nothing",
       section({camera("cam-a", "r1", "x"), camera("sid-9", "r2", "y")}),
       {row("r1", "uvc", none, "sid-9"), row("r3", "uvc", none, "sid-9")},
       {},
       {}},
      {"the stable-identity rule skips a key claimed earlier in the run",
       section({}),
       {row("r1", "uvc", "Desk cam"), row("r2", "uvc", none, "usb-key")},
       one_usb,
       {plan("usb-key", "r1", "uvc", "/dev/video0", "usb-1")}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_camera_bindings(c.lumetra, c.rows, c.devices), c.expected) << c.what;
}

TEST(CameraBindingPlan, TheLegacyKeyIsGivenOnce) {
  const std::vector<CaptureDevice> devices = {device("/dev/video0", "Desk cam", "usb-a", "usb-1"),
                                              device("/dev/video2", "Side cam", "usb-b", "usb-2")};
  struct Case {
    const char* what;
    config::LumetraSection lumetra;
    std::vector<PackCameraRow> rows;
    std::vector<CameraBindPlan> expected;
  };
  const std::vector<Case> cases = {
      {"to the first new binding from a device whose key is not configured",
       section({camera("old", "gone", "/dev/video7")}),
       {row("r1", "uvc", "Desk cam"), row("r2", "uvc", "Side cam")},
       {plan("usb-a", "r1", "uvc", "/dev/video0", "usb-1", "old"), plan("usb-b", "r2", "uvc", "/dev/video2", "usb-2")}},
      {"not to a binding whose key is configured already",
       section({camera("old", "gone", "/dev/video7"), camera("usb-a", none, "/dev/video0")}),
       {row("r1", "uvc", "Desk cam"), row("r2", "uvc", "Side cam")},
       {plan("usb-a", "r1", "uvc", "/dev/video0", "usb-1"), plan("usb-b", "r2", "uvc", "/dev/video2", "usb-2", "old")}},
      {"taken over by a bound camera on the same device, whose row then plans nothing more",
       section({camera("old", "gone", "/dev/video7"), camera("k2", "r2", "/dev/video7")}),
       {row("r1", "uvc", "Desk cam"), row("r2", "uvc", "Side cam")},
       {plan("k2", "r2", "uvc", "/dev/video7", none, "old"), plan("usb-a", "r1", "uvc", "/dev/video0", "usb-1")}},
      {"taken over through the row's trimmed reference",
       section({camera("old", "gone", "/dev/video7"), camera("k2", "r2", "/dev/video5")}),
       {row("r2", "uvc", " /dev/video7 "), row("r1", "uvc", "Desk cam")},
       {plan("k2", "r2", "uvc", "/dev/video5", none, "old"), plan("usb-a", "r1", "uvc", "/dev/video0", "usb-1")}},
      {"no takeover when the first camera has no device",
       section({camera("old", "gone", ""), camera("k2", "r2", "")}),
       {row("r2", "rtsp", ""), row("r1", "uvc", "Desk cam")},
       {plan("usb-a", "r1", "uvc", "/dev/video0", "usb-1", "old")}},
      {"no legacy key while the first camera's row exists",
       section({camera("old", "r9", "/dev/video7")}),
       {row("r9", "rtsp", "/dev/video7"), row("r1", "uvc", "Desk cam")},
       {plan("usb-a", "r1", "uvc", "/dev/video0", "usb-1")}},
      {"no legacy key while a device carries the first camera's key",
       section({camera("usb-b", "gone", "/dev/video7")}),
       {row("r1", "uvc", "Desk cam")},
       {plan("usb-a", "r1", "uvc", "/dev/video0", "usb-1")}},
      {"no legacy key for a first camera without a cloud id",
       section({camera("old", none, "/dev/video7")}),
       {row("r1", "uvc", "Desk cam")},
       {plan("usb-a", "r1", "uvc", "/dev/video0", "usb-1")}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_camera_bindings(c.lumetra, c.rows, devices), c.expected) << c.what;

  // The single camera of a section without a list carries the legacy key too.
  config::LumetraSection single;
  single.camera_id = "gone";
  single.device = "/dev/video7";
  EXPECT_EQ(plan_camera_bindings(single, std::vector<PackCameraRow>{row("r1", "uvc", "Desk cam")}, devices),
            std::vector<CameraBindPlan>{plan("usb-a", "r1", "uvc", "/dev/video0", "usb-1", "cloud:gone")});
}
