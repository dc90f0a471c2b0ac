/*
 * Reads a video node's identity from sysfs and asks its driver what it can capture. The sysfs half
 * resolves the node's device link, accepts it only below the devices tree, then climbs from there
 * to find the USB device. The ioctl half nests three enumerations, formats, sizes and intervals,
 * each passing its fourcc and discrete size down through one V4l2Ioctl callable. A real node is
 * opened only after its path and its stat result have been checked, and it is closed again on
 * return. Nothing is kept between calls.
 */
#include "core/platform/v4l2.hpp"

#include <cerrno>
#include <charconv>
#include <system_error>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "core/base/atomic_file.hpp"
#include "core/base/text.hpp"
#include "core/base/unique_fd.hpp"

namespace corvane::platform {

namespace fs = std::filesystem;

namespace {

// Enough for any real camera; a driver that keeps answering past these is cut off.
constexpr std::uint32_t kMaxFormats = 64;
constexpr std::uint32_t kMaxSizes = 256;
// Each cap bounds one list, not the whole walk: the nesting still allows 64 * 256 * 256 =
// 4,194,304 interval requests.
constexpr std::uint32_t kMaxIntervals = 256;
// Sysfs attributes are short; more than this is not one.
constexpr std::size_t kMaxAttributeBytes = 4096;

// A sysfs attribute, trimmed; nothing when it cannot be read.
std::optional<std::string> read_attribute(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text) return std::nullopt;
  // The cut limits what is kept, not what is read, and it comes before the trimming.
  if (text->size() > kMaxAttributeBytes) text->resize(kMaxAttributeBytes);
  return std::string(text::trim_ascii_space(*text));
}

std::optional<unsigned> parse_unsigned(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number in range: "12" gives 12, while "12a" stops early, "-1" is no
  // unsigned number and an oversized value sets ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// `path` relative to `root` when it lies strictly below it (both canonical), else nothing.
std::optional<fs::path> below(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // Comparing whole components, not characters, keeps /sys/devices2 from counting as below
    // /sys/devices.
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  // Equal paths end here with nothing, which is also what stops the climb in usb_parent at the
  // devices root.
  if (p == path.end()) return std::nullopt;
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

std::optional<V4l2UsbParent> usb_parent(fs::path dir, const fs::path& devices_root) {
  // A node's link usually leads to a USB interface folder such as 1-1.2:1.0, which has no
  // idVendor; its parent 1-1.2 does, so the climb takes one step up. Both ids must be present and
  // non-empty, but a missing serial does not disqualify a folder.
  while (below(dir, devices_root)) {
    auto vendor = read_attribute(dir / "idVendor");
    auto product = read_attribute(dir / "idProduct");
    if (vendor && product && !vendor->empty() && !product->empty()) {
      return V4l2UsbParent{std::move(*vendor), std::move(*product), read_attribute(dir / "serial").value_or(""),
                           dir.filename().string()};
    }
    dir = dir.parent_path();
  }
  return std::nullopt;
}

std::vector<V4l2Fraction> enumerate_intervals(const V4l2Ioctl& io, std::uint32_t fourcc, std::uint32_t width,
                                              std::uint32_t height) {
  std::vector<V4l2Fraction> out;
  for (std::uint32_t i = 0; i < kMaxIntervals; ++i) {
    v4l2_frmivalenum ival{};
    ival.index = i;
    ival.pixel_format = fourcc;
    ival.width = width;
    ival.height = height;
    // Drivers end an enumeration by failing with EINVAL for the first index past the end, so any
    // failure closes the list and keeps what was gathered.
    if (io(VIDIOC_ENUM_FRAMEINTERVALS, &ival) != 0) break;
    if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      out.push_back({ival.discrete.numerator, ival.discrete.denominator});
      continue;
    }
    if (ival.type == V4L2_FRMIVAL_TYPE_STEPWISE || ival.type == V4L2_FRMIVAL_TYPE_CONTINUOUS) {
      // A range is the whole answer: its shortest and longest interval.
      out.push_back({ival.stepwise.min.numerator, ival.stepwise.min.denominator});
      out.push_back({ival.stepwise.max.numerator, ival.stepwise.max.denominator});
    }
    // An unknown type also lands here and adds nothing.
    break;
  }
  return out;
}

std::vector<V4l2FrameSize> enumerate_sizes(const V4l2Ioctl& io, std::uint32_t fourcc) {
  std::vector<V4l2FrameSize> out;
  for (std::uint32_t i = 0; i < kMaxSizes; ++i) {
    v4l2_frmsizeenum size{};
    size.index = i;
    size.pixel_format = fourcc;
    if (io(VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
    if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      V4l2FrameSize entry{V4l2FrameSize::Kind::discrete, size.discrete.width, size.discrete.height, {}};
      // Intervals are asked for an exact width and height, so only a discrete size can have them;
      // ranges keep an empty list.
      entry.intervals = enumerate_intervals(io, fourcc, entry.width, entry.height);
      out.push_back(std::move(entry));
      continue;
    }
    if (size.type == V4L2_FRMSIZE_TYPE_STEPWISE || size.type == V4L2_FRMSIZE_TYPE_CONTINUOUS) {
      // A range of sizes is the whole answer.
      out.push_back(
          {size.type == V4L2_FRMSIZE_TYPE_STEPWISE ? V4l2FrameSize::Kind::stepwise : V4l2FrameSize::Kind::continuous,
           size.stepwise.max_width,
           size.stepwise.max_height,
           {}});
    }
    break;
  }
  return out;
}

}  // namespace

V4l2NodeFacts read_v4l2_node_facts(const fs::path& sysfs_root, std::string_view node_name) {
  V4l2NodeFacts facts;
  // The name becomes a path component below, so it is checked before any path is built from it.
  if (node_name.empty() || node_name == "." || node_name == ".." || node_name.find('/') != std::string_view::npos) {
    return facts;
  }
  const fs::path node_dir = sysfs_root / "class" / "video4linux" / std::string(node_name);
  // The index does not depend on the device link, so a virtual node can still have one.
  if (auto index = read_attribute(node_dir / "index")) facts.index = parse_unsigned(*index);

  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link passes here and is stopped by
  // canonical instead.
  if (!fs::exists(fs::symlink_status(node_dir / "device", ec))) return facts;  // a virtual node
  const fs::path device = fs::canonical(node_dir / "device", ec);
  if (ec) return facts;
  // The root is resolved too, since the component comparison in below would fail if sysfs_root
  // itself ran through a symlink.
  const fs::path devices_root = fs::canonical(sysfs_root / "devices", ec);
  if (ec) return facts;
  const auto relative = below(device, devices_root);
  if (!relative) return facts;
  facts.device_path = relative->generic_string();
  facts.usb = usb_parent(device, devices_root);
  return facts;
}

std::string fourcc_text(std::uint32_t fourcc) {
  std::string text(4, '\0');
  // For example 0x56595559 yields the bytes 59, 55, 59, 56 in hex, which read "YUYV".
  for (int i = 0; i < 4; ++i) text[static_cast<std::size_t>(i)] = static_cast<char>((fourcc >> (8 * i)) & 0xFFu);
  return text;
}

std::vector<V4l2Format> enumerate_capture_formats(const V4l2Ioctl& io) {
  std::vector<V4l2Format> formats;
  for (std::uint32_t i = 0; i < kMaxFormats; ++i) {
    v4l2_fmtdesc desc{};
    desc.index = i;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (io(VIDIOC_ENUM_FMT, &desc) != 0) break;
    formats.push_back({desc.pixelformat, enumerate_sizes(io, desc.pixelformat)});
  }
  return formats;
}

bool is_v4l2_node_path(const fs::path& path) {
  if (!path.is_absolute()) return false;
  auto it = path.begin();
  // "/dev/video0" iterates as "/", "dev", "video0". A bare "/dev" fails for lack of a third
  // component, and a trailing slash fails in the loop because it yields an empty last one. The
  // check is on the text alone; symlinks are not resolved.
  if (it == path.end() || *it != "/") return false;
  if (++it == path.end() || *it != "dev") return false;
  if (++it == path.end()) return false;
  for (; it != path.end(); ++it) {
    if (it->empty() || *it == "." || *it == "..") return false;
  }
  return true;
}

Result<std::vector<V4l2Format>> query_capture_formats(const fs::path& node) {
  if (!is_v4l2_node_path(node)) return failf("{} is not a video device path", node.string());
  struct stat before{};
  if (::stat(node.c_str(), &before) != 0) return failf("cannot look at {}: {}", node.string(), errno_text(errno));
  // stat follows links, so this judges the device actually reached, and does so before open can
  // have any effect on it.
  if (!S_ISCHR(before.st_mode) || major(before.st_rdev) != kV4l2Major) {
    return failf("{} is not a video device", node.string());
  }
  UniqueFd fd(::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return failf("cannot open {}: {}", node.string(), errno_text(errno));
  // The node may have been replaced between the look and the open.
  struct stat opened{};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISCHR(opened.st_mode) || opened.st_rdev != before.st_rdev) {
    return failf("{} changed while it was opened", node.string());
  }
  // The callable only borrows the descriptor, so it must not outlive fd; the enumeration finishes
  // before this function returns.
  const int raw = fd.get();
  V4l2Ioctl io = [raw](unsigned long request, void* arg) {
    int rc = 0;
    // A signal can interrupt an ioctl; without the retry, EINTR would look like the end of a list
    // and cut it short.
    do {
      rc = ::ioctl(raw, request, arg);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? errno : 0;
  };
  return enumerate_capture_formats(io);
}

}  // namespace corvane::platform
