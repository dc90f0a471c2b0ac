#pragma once
// Video4Linux2 capture nodes: what sysfs tells about a node (its index, its place on the buses, the
// USB device it belongs to) and the capture formats, frame sizes and frame intervals its driver
// enumerates. Everything here blocks on files or ioctls: run it on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace corvane::platform {

inline constexpr const char* kSysfsRoot = "/sys";

// The character-device major number of every V4L2 node.
inline constexpr unsigned kV4l2Major = 81;

// The USB device a node belongs to: the nearest folder at or above the node's `device` link that
// has idVendor and idProduct. Texts are trimmed; `serial` is empty when the device has none.
struct V4l2UsbParent {
  std::string vendor_id;
  std::string product_id;
  std::string serial;
  std::string device_name;  // the USB device's sysfs name, such as "1-1.2"

  bool operator==(const V4l2UsbParent&) const = default;
};

// What <sysfs root>/class/video4linux/<node name> holds about one node.
struct V4l2NodeFacts {
  // The node's index among the nodes of its device; 0 is the first (the capture node of a UVC
  // camera, whose metadata node has 1). Absent when the node is unknown to sysfs.
  std::optional<unsigned> index;
  // The resolved `device` link relative to <sysfs root>/devices, as sysfs spells it; absent for a
  // virtual node (no link) or a link that leaves the devices tree.
  std::optional<std::string> device_path;
  std::optional<V4l2UsbParent> usb;

  bool operator==(const V4l2NodeFacts&) const = default;
};

// `node_name` is a plain name ("video0"); anything holding "/" or naming "." or ".." reads nothing.
V4l2NodeFacts read_v4l2_node_facts(const std::filesystem::path& sysfs_root, std::string_view node_name);

// --- capture formats ---------------------------------------------------------------------------

struct V4l2Fraction {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;

  bool operator==(const V4l2Fraction&) const = default;
};

struct V4l2FrameSize {
  enum class Kind : std::uint8_t { discrete, stepwise, continuous };
  Kind kind = Kind::discrete;
  // A discrete size; for the other kinds the largest size of the range.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Frame intervals (seconds per frame) of a discrete size: each discrete one, or the bounds
  // (shortest first) of a stepwise or continuous range. Empty for ranges of sizes.
  std::vector<V4l2Fraction> intervals;

  bool operator==(const V4l2FrameSize&) const = default;
};

struct V4l2Format {
  std::uint32_t fourcc = 0;
  std::vector<V4l2FrameSize> sizes;

  bool operator==(const V4l2Format&) const = default;
};

// The four characters of a fourcc code, lowest byte first ("YUYV").
std::string fourcc_text(std::uint32_t fourcc);
constexpr std::uint32_t make_fourcc(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}

// One ioctl on an open node, with the kernel's request number and argument: 0, or the errno it
// failed with. Tests put a fake driver here.
using V4l2Ioctl = std::function<int(unsigned long request, void* arg)>;

// The single-planar capture formats (VIDIOC_ENUM_FMT), each with its frame sizes
// (VIDIOC_ENUM_FRAMESIZES) and each discrete size with its frame intervals
// (VIDIOC_ENUM_FRAMEINTERVALS). Each list ends at the driver's first refusal; a driver that never
// ends a list is cut off at a fixed count.
std::vector<V4l2Format> enumerate_capture_formats(const V4l2Ioctl& io);

// Whether `path` may be opened as a V4L2 node: absolute, below /dev, no "." or ".." component.
// (Opening an arbitrary device can have effects: a watchdog node starts counting down.)
bool is_v4l2_node_path(const std::filesystem::path& path);

// Opens the node (after checking its path and that it is a character device with the V4L2 major),
// enumerates its capture formats and closes it. Fails with a text naming the node.
Result<std::vector<V4l2Format>> query_capture_formats(const std::filesystem::path& node);

}  // namespace corvane::platform
