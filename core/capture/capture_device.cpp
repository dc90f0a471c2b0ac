/*
 * Gives the record codec one name-to-member table per capture struct, from which the JSON objects
 * are written; the Tag argument carries no data and only selects the overload.
 */
#include "core/capture/capture_device.hpp"

namespace corvane::capture {

const codec::RecordInfo& describe(codec::Tag<CaptureDevice>) {
  using R = CaptureDevice;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. An empty stable_id or port_path leaves its member out.
  static const codec::RecordInfo info = codec::record<R>("CaptureDevice")
                                            .field("id", &R::id)
                                            .field("label", &R::label)
                                            .field("kind", &R::kind)
                                            .field("stable_id", &R::stable_id, codec::kOmitAbsent)
                                            .field("local_key", &R::local_key)
                                            .field("port_path", &R::port_path, codec::kOmitAbsent)
                                            .field("capability", &R::capability);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<CaptureMode>) {
  using R = CaptureMode;
  // pixel_format goes without kOmitAbsent on purpose: with it, an unknown format would lose its
  // member instead of giving null.
  static const codec::RecordInfo info = codec::record<R>("CaptureMode")
                                            .field("width", &R::width)
                                            .field("height", &R::height)
                                            .field("fps_max", &R::fps_max)
                                            .field("pixel_format", &R::pixel_format);
  return info;
}

}  // namespace corvane::capture
