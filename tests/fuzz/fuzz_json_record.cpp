// JSON records: a record read without error writes back (compact and indented) to a text that reads
// to the same record; a failed read names a place inside the text.
#include <cstdint>
#include <variant>

#include "codec_test_records.hpp"
#include "core/base/record_codec.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace fuzz_tagged {

namespace codec = corvane::codec;

// An internally tagged enumeration, the one kind the test records above lack.
struct Circle {
  std::string colour;
  bool operator==(const Circle&) const = default;
};
struct Rect {
  std::uint32_t w = 0;
  std::uint32_t h = 7;
  std::optional<std::string> label;
  bool operator==(const Rect&) const = default;
};
// Has no fields, so two values of it are always equal; within a Shape the tag alone tells it from
// the other alternatives.
struct Empty {
  bool operator==(const Empty&) const = default;
};
using Shape = std::variant<Circle, Rect, Empty>;

// Sits beside Circle so that argument-dependent lookup can find it through the Tag argument. The
// static is built on the first call and the returned reference stays valid afterwards; the
// overloads below work the same way.
const codec::RecordInfo& describe(codec::Tag<Circle>) {
  static const codec::RecordInfo info = codec::record<Circle>("Shape::Circle").field("colour", &Circle::colour);
  return info;
}
const codec::RecordInfo& describe(codec::Tag<Rect>) {
  static const codec::RecordInfo info = codec::record<Rect>("Shape::Rect")
                                            .field("w", &Rect::w)
                                            .field("h", &Rect::h, codec::kDefault)
                                            .field("label", &Rect::label, codec::kOmitAbsent);
  return info;
}
const codec::RecordInfo& describe(codec::Tag<Empty>) {
  static const codec::RecordInfo info = codec::record<Empty>("Shape::Empty");
  return info;
}
const codec::TaggedInfo& describe(codec::Tag<Shape>) {
  // The names follow the order of Shape's alternatives, so a "kind" of "rect" means Rect; keep
  // both lists in step.
  static const codec::TaggedInfo info = codec::tagged<Shape>("Shape", "kind", {"circle", "rect", "empty"});
  return info;
}

}  // namespace fuzz_tagged

namespace {

template <class T>
void round_trip(std::string_view text) {
  namespace codec = corvane::codec;
  auto value = codec::read_json<T>(text);
  if (!value) {
    fuzz::check_json_position(text, value.error().text);
    return;
  }
  // Each written form is read back and held against the first value, not against the other form,
  // so a difference in either one shows by itself.
  for (const std::string& again : {codec::write_json(*value), codec::write_json_indented(*value)}) {
    auto reread = codec::read_json<T>(again);
    // Printed before the checks, because FUZZ_CHECK aborts and its message names the property but
    // not the written text.
    if (!reread) std::fprintf(stderr, "written: %s\nerror: %s\n", again.c_str(), reread.error().text.c_str());
    FUZZ_CHECK(reread.has_value(), "written record reads again");
    FUZZ_CHECK(*reread == *value, "round trip keeps the record");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  // The same bytes go to four record types in turn; a type that refuses them returns after its
  // position check, so the later ones still run.
  round_trip<codec_test::Mixed>(text);
  round_trip<codec_test::Numbers>(text);
  round_trip<std::vector<codec_test::Snapshot>>(text);
  round_trip<std::vector<fuzz_tagged::Shape>>(text);
  return 0;
}
