// V4L2 nodes: sysfs facts from a fake sysfs tree, the enumeration ioctls against a fake driver,
// and the path checks made before a node is opened.
#include "core/platform/v4l2.hpp"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/fakes/fake_v4l2_device.hpp"
#include "tests/fakes/fake_v4l2_sysfs.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::platform;
using corvane::testing::FakeV4l2Driver;
using corvane::testing::FakeV4l2Format;
using corvane::testing::FakeV4l2Size;
using corvane::testing::FakeV4l2Sysfs;
using corvane::testing::TempDir;
namespace fs = std::filesystem;

namespace {

using Kind = V4l2FrameSize::Kind;

constexpr std::uint32_t kYuyv = make_fourcc('Y', 'U', 'Y', 'V');
constexpr std::uint32_t kMjpg = make_fourcc('M', 'J', 'P', 'G');
constexpr std::uint32_t kH264 = make_fourcc('H', '2', '6', '4');

// Device path of a USB camera below the sysfs devices folder. Its last part, 1-1.2, is the port
// name expected in the facts, and the interface folder 1-1.2:1.0 lies below it.
constexpr const char* kCamera = "pci0000:00/0000:00:14.0/usb1/1-1/1-1.2";

// The first node below /dev with the V4L2 major, if this machine has one.
std::optional<fs::path> real_v4l2_node() {
  // With the error_code, a /dev that cannot be opened gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev", ec)) {
    struct stat st{};
    // The order matters: st holds meaningful values only once stat has succeeded. The major number
    // tells V4L2 nodes from other devices whose names start with video.
    if (entry.path().filename().string().starts_with("video") && ::stat(entry.path().c_str(), &st) == 0 &&
        S_ISCHR(st.st_mode) && major(st.st_rdev) == kV4l2Major) {
      return entry.path();
    }
  }
  return std::nullopt;
}

}  // namespace

TEST(V4l2Sysfs, NodeFactsFollowTheLinks) {
  TempDir dir;
  FakeV4l2Sysfs sysfs(dir / "sys");
  // The spaces and the tab around the serial must be gone from the facts, while the ids keep their
  // letter case.
  sysfs.add_usb_node("video0", kCamera, 0, "046D", "0825", "  SN 12\t");
  sysfs.add_usb_node("video1", kCamera, 1, "046D", "0825", "  SN 12\t");  // the camera's metadata node
  // Without a serial the USB parent is still reported, with an empty string in its place.
  sysfs.add_usb_node("video2", "pci0000:00/0000:00:14.0/usb1/1-1/1-1.3", 0, "1bcf", "2284", std::nullopt);
  sysfs.add_device_node("video3", "pci0000:00/0000:00:1C.0/0000:03:00.0", 0);
  sysfs.add_virtual_node("video4", 0);

  const std::string usb_if = std::string(kCamera) + "/1-1.2:1.0";
  struct Case {
    const char* node;
    V4l2NodeFacts facts;
  };
  // video0 and video1 share one interface and differ only in their index. A PCI device has a
  // device path but no USB parent, and a virtual node has neither. Names with path parts and the
  // empty name give empty facts, just like an unknown node.
  const std::vector<Case> cases = {
      {"video0", {0u, usb_if, V4l2UsbParent{"046D", "0825", "SN 12", "1-1.2"}}},
      {"video1", {1u, usb_if, V4l2UsbParent{"046D", "0825", "SN 12", "1-1.2"}}},
      {"video2", {0u, "pci0000:00/0000:00:14.0/usb1/1-1/1-1.3/1-1.3:1.0", V4l2UsbParent{"1bcf", "2284", "", "1-1.3"}}},
      {"video3", {0u, "pci0000:00/0000:00:1C.0/0000:03:00.0", std::nullopt}},
      {"video4", {0u, std::nullopt, std::nullopt}},
      {"video9", {}},  // unknown to sysfs
      {"../video0", {}},
      {"..", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_v4l2_node_facts(sysfs.root(), c.node), c.facts) << c.node;
}

TEST(V4l2Sysfs, DeviceLinkOutsideTheDevicesTreeCountsAsNone) {
  TempDir dir;
  FakeV4l2Sysfs sysfs(dir / "sys");
  fs::create_directories(dir / "elsewhere");
  const fs::path node_dir = sysfs.root() / "class" / "video4linux" / "video7";
  fs::create_directories(node_dir);
  corvane::testing::write_file(node_dir / "index", "0\n");
  // The link leads to a folder that exists but lies outside the fake sysfs root. The index beside
  // it is still read, so only the device path and the USB parent are empty.
  fs::create_directory_symlink(dir / "elsewhere", node_dir / "device");
  EXPECT_EQ(read_v4l2_node_facts(sysfs.root(), "video7"), (V4l2NodeFacts{0u, std::nullopt, std::nullopt}));
}

TEST(V4l2Enumeration, FormatsSizesAndIntervalsAsTheDriverListsThem) {
  FakeV4l2Driver driver;
  // The last member of a size marks its intervals as one continuous range whose bounds are the two
  // listed values, here 1/60 and 1/1. Stepwise and continuous sizes come back as one entry with a
  // single width and height.
  driver.formats = {
      {kYuyv,
       {{Kind::discrete, 640, 480, {{1, 30}, {1, 15}, {1, 5}}, false}, {Kind::discrete, 1280, 720, {{1, 10}}, false}}},
      {kMjpg, {{Kind::discrete, 1920, 1080, {{1, 60}, {1, 1}}, true}, {Kind::discrete, 320, 240, {}, false}}},
      {kH264, {{Kind::stepwise, 1920, 1088, {}, false}}},
      {make_fourcc('G', 'R', 'E', 'Y'), {{Kind::continuous, 4096, 2160, {}, false}}},
  };
  const std::vector<V4l2Format> expected = {
      {kYuyv, {{Kind::discrete, 640, 480, {{1, 30}, {1, 15}, {1, 5}}}, {Kind::discrete, 1280, 720, {{1, 10}}}}},
      // A continuous interval range comes back as its two bounds; a size without intervals keeps none.
      {kMjpg, {{Kind::discrete, 1920, 1080, {{1, 60}, {1, 1}}}, {Kind::discrete, 320, 240, {}}}},
      {kH264, {{Kind::stepwise, 1920, 1088, {}}}},
      {make_fourcc('G', 'R', 'E', 'Y'), {{Kind::continuous, 4096, 2160, {}}}},
  };
  EXPECT_EQ(enumerate_capture_formats(driver), expected);
  // Turns the code back into its four letters, the reverse of make_fourcc.
  EXPECT_EQ(fourcc_text(kMjpg), "MJPG");
}

TEST(V4l2Enumeration, RefusalsEndEachList) {
  FakeV4l2Driver no_formats;
  EXPECT_TRUE(enumerate_capture_formats(no_formats).empty());

  // A driver without frame-size enumeration still lists its formats.
  FakeV4l2Driver no_sizes;
  // The fake knows a 640x480 size, but the ENOTTY answer hides it: both formats come back with an
  // empty size list, and neither is dropped.
  no_sizes.formats = {{kYuyv, {{Kind::discrete, 640, 480, {{1, 30}}, false}}}, {kMjpg, {}}};
  no_sizes.frame_sizes_error = ENOTTY;
  EXPECT_EQ(enumerate_capture_formats(no_sizes), (std::vector<V4l2Format>{{kYuyv, {}}, {kMjpg, {}}}));

  // A driver that never refuses is cut off.
  FakeV4l2Driver endless;
  endless.formats = {{kYuyv, {{Kind::discrete, 640, 480, {{1, 30}}, false}}}};
  endless.endless_formats = true;
  const auto formats = enumerate_capture_formats(endless);
  // At least one format must survive the cut. With up to 1024 formats, fewer than 100,000 calls
  // means under 98 per format on average at that limit, so the size and interval loops have to
  // stay bounded as well.
  EXPECT_GE(formats.size(), 1u);
  EXPECT_LE(formats.size(), 1024u);
  EXPECT_LT(endless.calls->load(), 100'000);
}

TEST(V4l2Node, PathsOutsideDevOrNotV4l2AreRefusedBeforeOpening) {
  TempDir dir;
  // A regular file below /dev: refused for what it is, not just for where it is.
  const fs::path shm_file = fs::path("/dev/shm") / ("corvane-v4l2-test-" + std::to_string(::getpid()));
  // A system without /dev/shm leaves its row out. The pid in the file name keeps test processes
  // running at the same time apart.
  const bool have_shm = fs::is_directory("/dev/shm");
  if (have_shm) corvane::testing::write_file(shm_file, "x");
  corvane::testing::write_file(dir / "video0", "x");

  struct Case {
    std::string path;
    bool node_path;
  };
  // node_path tells whether the text alone passes as a node path below /dev. The query must fail
  // for all rows: the false ones because of their text, including those with . or .. parts, the
  // true ones because of what is or is not found at the path.
  std::vector<Case> cases = {
      {"video0", false},
      {"dev/video0", false},
      {"/dev", false},
      {"/dev/", false},
      {"/dev/../tmp/video0", false},
      {"/dev/./video0", false},
      {(dir / "video0").string(), false},
      {"/dev/null", true},                // a character device, but not a V4L2 one
      {"/dev/video-none-corvane", true},  // missing
  };
  if (have_shm) cases.push_back({shm_file.string(), true});
  for (const auto& c : cases) {
    EXPECT_EQ(is_v4l2_node_path(c.path), c.node_path) << c.path;
    const auto result = query_capture_formats(c.path);
    ASSERT_FALSE(result.has_value()) << c.path;
    // The message has to name the path, so its reader can tell which node was refused.
    EXPECT_NE(result.error().text.find(c.path), std::string::npos) << result.error().text;
  }
  // Deeper paths such as the by-id links pass too. Only the text is judged, so the link need not
  // exist on this machine.
  EXPECT_TRUE(is_v4l2_node_path("/dev/v4l/by-id/usb-046d_0825-video-index0"));
  if (have_shm) fs::remove(shm_file);
}

TEST(V4l2Node, RealNodeEnumerates) {
  const auto node = real_v4l2_node();
  if (!node) GTEST_SKIP() << "no V4L2 node on this machine";
  const auto formats = query_capture_formats(*node);
  // An account without rights on the node skips the test; other errors fail it at the assertion
  // below.
  if (!formats && formats.error().text.find("Permission denied") != std::string::npos)
    GTEST_SKIP() << formats.error().text;
  ASSERT_TRUE(formats.has_value()) << formats.error().text;
  for (const auto& format : *formats) EXPECT_NE(format.fourcc, 0u);
}
