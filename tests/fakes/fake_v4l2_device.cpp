#include "tests/fakes/fake_v4l2_device.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <linux/videodev2.h>

namespace corvane::testing {

namespace {

using Kind = platform::V4l2FrameSize::Kind;

const FakeV4l2Format* find_format(const std::vector<FakeV4l2Format>& formats, std::uint32_t fourcc) {
  auto it = std::find_if(formats.begin(), formats.end(), [&](const FakeV4l2Format& f) { return f.fourcc == fourcc; });
  return it == formats.end() ? nullptr : &*it;
}

int enum_fmt(const FakeV4l2Driver& d, v4l2_fmtdesc& desc) {
  if (desc.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d.formats.empty()) return EINVAL;
  if (!d.endless_formats && desc.index >= d.formats.size()) return EINVAL;
  const auto& format = d.formats[d.endless_formats ? 0 : desc.index];
  const std::uint32_t index = desc.index;
  const std::uint32_t type = desc.type;
  std::memset(&desc, 0, sizeof desc);
  desc.index = index;
  desc.type = type;
  desc.pixelformat = format.fourcc;
  std::strncpy(reinterpret_cast<char*>(desc.description), platform::fourcc_text(format.fourcc).c_str(),
               sizeof desc.description - 1);
  return 0;
}

int enum_sizes(const FakeV4l2Driver& d, v4l2_frmsizeenum& size) {
  if (d.frame_sizes_error != 0) return d.frame_sizes_error;
  const auto* format = find_format(d.formats, size.pixel_format);
  if (!format || size.index >= format->sizes.size()) return EINVAL;
  const auto& entry = format->sizes[size.index];
  if (entry.kind == Kind::discrete) {
    size.type = V4L2_FRMSIZE_TYPE_DISCRETE;
    size.discrete.width = entry.width;
    size.discrete.height = entry.height;
    return 0;
  }
  // A range is only ever answered at index 0.
  if (size.index != 0) return EINVAL;
  const bool stepwise = entry.kind == Kind::stepwise;
  size.type = stepwise ? V4L2_FRMSIZE_TYPE_STEPWISE : V4L2_FRMSIZE_TYPE_CONTINUOUS;
  size.stepwise.min_width = 16;
  size.stepwise.min_height = 16;
  size.stepwise.max_width = entry.width;
  size.stepwise.max_height = entry.height;
  size.stepwise.step_width = stepwise ? 16 : 1;
  size.stepwise.step_height = stepwise ? 16 : 1;
  return 0;
}

int enum_intervals(const FakeV4l2Driver& d, v4l2_frmivalenum& ival) {
  const auto* format = find_format(d.formats, ival.pixel_format);
  if (!format) return EINVAL;
  auto size = std::find_if(format->sizes.begin(), format->sizes.end(), [&](const FakeV4l2Size& s) {
    return s.kind == Kind::discrete && s.width == ival.width && s.height == ival.height;
  });
  if (size == format->sizes.end()) return EINVAL;
  if (size->interval_range) {
    if (ival.index != 0 || size->intervals.size() != 2) return EINVAL;
    ival.type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
    ival.stepwise.min = {size->intervals[0].numerator, size->intervals[0].denominator};
    ival.stepwise.max = {size->intervals[1].numerator, size->intervals[1].denominator};
    ival.stepwise.step = {1, 1};
    return 0;
  }
  if (ival.index >= size->intervals.size()) return EINVAL;
  ival.type = V4L2_FRMIVAL_TYPE_DISCRETE;
  ival.discrete = {size->intervals[ival.index].numerator, size->intervals[ival.index].denominator};
  return 0;
}

}  // namespace

int FakeV4l2Driver::operator()(unsigned long request, void* arg) const {
  calls->fetch_add(1);
  switch (request) {
    case VIDIOC_ENUM_FMT: return enum_fmt(*this, *static_cast<v4l2_fmtdesc*>(arg));
    case VIDIOC_ENUM_FRAMESIZES: return enum_sizes(*this, *static_cast<v4l2_frmsizeenum*>(arg));
    case VIDIOC_ENUM_FRAMEINTERVALS: return enum_intervals(*this, *static_cast<v4l2_frmivalenum*>(arg));
    default: return ENOTTY;
  }
}

}  // namespace corvane::testing
