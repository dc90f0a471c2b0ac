#pragma once
// A V4L2 driver for the three enumeration ioctls (VIDIOC_ENUM_FMT, VIDIOC_ENUM_FRAMESIZES,
// VIDIOC_ENUM_FRAMEINTERVALS), answering from a description the way the kernel's drivers do:
// fields filled by index, EINVAL past the end or for an unknown format or size. Used as a
// platform::V4l2Ioctl.
//
// Threading: describe the device before it is used; calls() may be read from any thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/platform/v4l2.hpp"

namespace corvane::testing {

struct FakeV4l2Size {
  platform::V4l2FrameSize::Kind kind = platform::V4l2FrameSize::Kind::discrete;
  std::uint32_t width = 0;  // discrete: the size; a range: its largest size (the smallest is 16x16)
  std::uint32_t height = 0;
  // Discrete intervals, or with `interval_range` the shortest and longest of a continuous range.
  std::vector<platform::V4l2Fraction> intervals;
  bool interval_range = false;
};

struct FakeV4l2Format {
  std::uint32_t fourcc = 0;
  std::vector<FakeV4l2Size> sizes;
};

struct FakeV4l2Driver {
  std::vector<FakeV4l2Format> formats;
  int frame_sizes_error = 0;     // non-zero: VIDIOC_ENUM_FRAMESIZES always fails with it (ENOTTY: not supported)
  bool endless_formats = false;  // answers VIDIOC_ENUM_FMT for every index (a broken driver)
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  // One ioctl: 0 or an errno.
  int operator()(unsigned long request, void* arg) const;
};

}  // namespace corvane::testing
