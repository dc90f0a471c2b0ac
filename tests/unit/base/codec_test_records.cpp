/*
 * Builds the descriptions through which the codec sees the test enums and records. Each type has a
 * describe() overload, chosen by its codec::Tag argument, that returns a table pairing names with
 * enumerators or member pointers. Flags given per field, or once for a whole record, adjust the
 * treatment. The tables are built on first use and shared by later calls.
 */
#include "codec_test_records.hpp"

namespace codec_test {

// The function-local static is initialised once, even with concurrent first calls, and callers may
// hold on to the returned reference because it does not point to a temporary. The other overloads
// follow the same pattern.
const codec::EnumInfo& describe(codec::Tag<Color>) {
  static const codec::EnumInfo info =
      codec::enumeration<Color>("Color", {{Color::kRed, "red"}, {Color::kGreen, "green"}, {Color::kBlue, "blue"}});
  return info;
}

const codec::EnumInfo& describe(codec::Tag<Mode>) {
  static const codec::EnumInfo info =
      codec::enumeration<Mode>("Mode", {{Mode::kWeb, "web"}, {Mode::kStandalone, "standalone"}});
  return info;
}

// Only name lacks kDefault. The flag is passed even for model, which is already a std::optional.
const codec::RecordInfo& describe(codec::Tag<Snapshot>) {
  static const codec::RecordInfo info = codec::record<Snapshot>("Snapshot")
                                            .field("name", &Snapshot::name)
                                            .field("model", &Snapshot::model, codec::kDefault)
                                            .field("dpi", &Snapshot::dpi, codec::kDefault);
  return info;
}

// Flags are set field by field because the record mixes kinds. The std::optional members also get
// kOmitAbsent; hub_version, os and attempts are plain values with kDefault alone. Unflagged
// occurred_at sits between defaulted fields, so required and defaulted ones are interleaved.
const codec::RecordInfo& describe(codec::Tag<Event>) {
  static const codec::RecordInfo info = codec::record<Event>("Event")
                                            .field("seq", &Event::seq)
                                            .field("level", &Event::level)
                                            .field("step", &Event::step)
                                            .field("message", &Event::message)
                                            .field("code", &Event::code, codec::kDefault | codec::kOmitAbsent)
                                            .field("occurred_at", &Event::occurred_at)
                                            .field("device", &Event::device, codec::kDefault | codec::kOmitAbsent)
                                            .field("job", &Event::job, codec::kDefault | codec::kOmitAbsent)
                                            .field("session", &Event::session, codec::kDefault | codec::kOmitAbsent)
                                            .field("camera", &Event::camera, codec::kDefault | codec::kOmitAbsent)
                                            .field("printer", &Event::printer, codec::kDefault | codec::kOmitAbsent)
                                            .field("hub_version", &Event::hub_version, codec::kDefault)
                                            .field("os", &Event::os, codec::kDefault)
                                            .field("attempts", &Event::attempts, codec::kDefault);
  return info;
}

// kDefault is given once for the record instead of on each field. size needs kUsize because on
// 64-bit Linux std::size_t and std::uint64_t are the same type, so the member pointer cannot tell
// it from u64.
const codec::RecordInfo& describe(codec::Tag<Numbers>) {
  static const codec::RecordInfo info = codec::record<Numbers>("Numbers", codec::kDefault)
                                            .field("u8", &Numbers::u8)
                                            .field("u16", &Numbers::u16)
                                            .field("u32", &Numbers::u32)
                                            .field("u64", &Numbers::u64)
                                            .field("size", &Numbers::size, codec::kUsize)
                                            .field("i32", &Numbers::i32)
                                            .field("i64", &Numbers::i64)
                                            .field("f32", &Numbers::f32)
                                            .field("f64", &Numbers::f64);
  return info;
}

// The three time members all hold a WallTime, so their types cannot select a written form;
// at_millis and at_offset carry a flag for it. alias() names no member, so it must stay directly
// after the printers field it belongs to.
const codec::RecordInfo& describe(codec::Tag<Mixed>) {
  static const codec::RecordInfo info =
      codec::record<Mixed>("Mixed", codec::kDefault)
          .field("text", &Mixed::text)
          .field("flag", &Mixed::flag)
          .field("color", &Mixed::color)
          .field("mode", &Mixed::mode)
          .field("at", &Mixed::at)
          .field("at_millis", &Mixed::at_millis, codec::kTimeMillis | codec::kOmitAbsent)
          .field("at_offset", &Mixed::at_offset, codec::kTimeOffset)
          .field("extra", &Mixed::extra)
          .field("printers", &Mixed::printers, codec::kOmitEmpty)
          .alias("printer_list")
          .field("triple", &Mixed::triple)
          .field("counts", &Mixed::counts)
          .field("holes", &Mixed::holes)
          .field("memo", &Mixed::memo, codec::kMemoryOnly);
  return info;
}

}  // namespace codec_test
