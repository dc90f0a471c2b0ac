// Internally tagged enumerations in the record codec: object form (tag anywhere, other members set
// aside), array form (tag first), writers, and the JSON-value reader.
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/record_codec.hpp"

namespace codec = corvane::codec;

namespace tagged_test {

struct Circle {
  std::string colour;
  bool operator==(const Circle&) const = default;
};
struct Rect {
  std::uint32_t w = 0;
  std::uint32_t h = 7;  // default when left off
  std::string label;
  bool operator==(const Rect&) const = default;
};
struct Empty {
  bool operator==(const Empty&) const = default;
};
using Shape = std::variant<Circle, Rect, Empty>;

// Tag<Circle> makes this namespace an associated one, so an unqualified describe call from inside
// the codec can find the overload here. The static is built on the first call, and the returned
// reference stays valid afterwards.
const codec::RecordInfo& describe(codec::Tag<Circle>) {
  static const codec::RecordInfo info = codec::record<Circle>("Shape::Circle").field("colour", &Circle::colour);
  return info;
}
const codec::RecordInfo& describe(codec::Tag<Rect>) {
  // The order of the field calls is also the order of the array form: `["rect",4,5,"x"]` fills w,
  // h and label. Just w has no default flag, so `["rect",4]` is enough and h keeps the 7 from its
  // initialiser.
  static const codec::RecordInfo info = codec::record<Rect>("Shape::Rect")
                                            .field("w", &Rect::w)
                                            .field("h", &Rect::h, codec::kDefault)
                                            .field("label", &Rect::label, codec::kDefault);
  return info;
}
const codec::RecordInfo& describe(codec::Tag<Empty>) {
  static const codec::RecordInfo info = codec::record<Empty>("Shape::Empty");
  return info;
}
const codec::TaggedInfo& describe(codec::Tag<Shape>) {
  // Names and variant alternatives are matched by position, `circle` with Circle and so on.
  // Reordering one list without the other would attach a tag to the wrong type.
  static const codec::TaggedInfo info = codec::tagged<Shape>("Shape", "kind", {"circle", "rect", "empty"});
  return info;
}

struct Holder {
  std::optional<Shape> shape;
};
const codec::RecordInfo& describe(codec::Tag<Holder>) {
  static const codec::RecordInfo info =
      codec::record<Holder>("Holder").field("shape", &Holder::shape, codec::kDefault | codec::kOmitAbsent);
  return info;
}

}  // namespace tagged_test

namespace {

using tagged_test::Circle;
using tagged_test::Empty;
using tagged_test::Holder;
using tagged_test::Rect;
using tagged_test::Shape;

struct Good {
  const char* text;
  Shape expected;
};

TEST(TaggedEnumReader, ReadsBothFormsFromTextAndValue) {
  const Good cases[] = {
      {R"({"kind":"circle","colour":"red"})", Circle{"red"}},
      {R"({"colour":"red","kind":"circle"})", Circle{"red"}},             // tag after the members
      {R"({"kind":"circle","colour":"red","x":[1,{}]})", Circle{"red"}},  // other members ignored
      {R"({"kind":"empty","colour":"red"})", Empty{}},
      {R"({"kind":"rect","w":3})", Rect{3, 7, ""}},
      {R"(["circle","blue"])", Circle{"blue"}},
      {R"(["rect",4])", Rect{4, 7, ""}},
      {R"(["rect",4,5,"x"])", Rect{4, 5, "x"}},
      {R"(["empty"])", Empty{}},
  };
  for (const auto& c : cases) {
    auto text = codec::read_json<Shape>(c.text);
    ASSERT_TRUE(text) << c.text << ": " << text.error().text;
    EXPECT_EQ(*text, c.expected) << c.text;
    // nlohmann's default object keeps its keys sorted, so the value reader meets `colour` before
    // `kind` even where the text has the tag first.
    auto value = codec::from_json_value<Shape>(nlohmann::json::parse(c.text));
    ASSERT_TRUE(value) << c.text << ": " << value.error().text;
    EXPECT_EQ(*value, c.expected) << c.text;
  }
}

struct Bad {
  const char* text;
  const char* error;  // the text reader's message before its position, and the value reader's whole message
};

TEST(TaggedEnumReader, RefusesWithTheShapeTexts) {
  // Array lengths leave out the tag: `["circle"]` has length 0 and `["rect",1,2,"x",4]` has length
  // 4. Too few and too many elements have different wordings. Surplus array elements are refused
  // here, although surplus object members are ignored.
  const Bad cases[] = {
      {R"({"colour":"red"})", "missing field `kind`"},
      {R"({"kind":5,"colour":"red"})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"kind":"CIRCLE"})", "unknown variant `CIRCLE`, expected one of `circle`, `rect`, `empty`"},
      {R"({"kind":"circle"})", "missing field `colour`"},
      {R"({"kind":"circle","colour":1})", "invalid type: integer `1`, expected a string"},
      {R"("circle")", "invalid type: string \"circle\", expected internally tagged enum Shape"},
      {"null", "invalid type: null, expected internally tagged enum Shape"},
      {"[]", "missing field `kind`"},
      {R"([null])", "invalid type: null, expected variant identifier"},
      {R"(["circle"])", "invalid length 0, expected struct variant Shape::Circle with 1 element"},
      {R"(["circle","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["rect"])", "invalid length 0, expected struct variant Shape::Rect with 3 elements"},
      {R"(["rect",1,2,"x",4])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["empty",1])", "invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& c : cases) {
    auto text = codec::read_json<Shape>(c.text);
    ASSERT_FALSE(text) << c.text;
    // Only the text reader knows a position, so its message is the shared one plus line and
    // column, while the value reader's message must match in full.
    EXPECT_TRUE(text.error().text.starts_with(std::string(c.error) + " at line 1 column "))
        << c.text << ": " << text.error().text;
    auto value = codec::from_json_value<Shape>(nlohmann::json::parse(c.text));
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error().text, c.error) << c.text;
  }
}

TEST(TaggedEnumReader, RepeatedNamesAreRefusedInText) {
  auto tag = codec::read_json<Shape>(R"({"kind":"circle","kind":"circle","colour":"r"})");
  ASSERT_FALSE(tag);
  // Column 23 is the closing quote of the second `kind`. The value reader has no such case, since
  // a parsed object holds each name once.
  EXPECT_EQ(tag.error().text, "duplicate field `kind` at line 1 column 23");
  // The first `colour` comes before the tag and the second after it, so the check has to cover
  // members set aside as well as those read once the type is known.
  auto member = codec::read_json<Shape>(R"({"colour":"a","kind":"circle","colour":"b"})");
  ASSERT_FALSE(member);
  EXPECT_TRUE(member.error().text.starts_with("duplicate field `colour` at line 1 column ")) << member.error().text;
}

TEST(TaggedEnumReader, BrokenSetAsideMemberIsASyntaxError) {
  // Empty has no member `x` and its value would be dropped, yet it must still be well-formed JSON.
  auto shape = codec::read_json<Shape>(R"({"kind":"empty","x":tru})");
  ASSERT_FALSE(shape);
  EXPECT_TRUE(shape.error().text.starts_with("expected ident")) << shape.error().text;
}

TEST(TaggedEnumReader, OptionalMemberTakesNullAsAbsent) {
  // Null means absent only because the member is optional; a bare Shape refuses null.
  auto held = codec::read_json<Holder>(R"({"shape":null})");
  ASSERT_TRUE(held) << held.error().text;
  EXPECT_FALSE(held->shape.has_value());
  held = codec::read_json<Holder>(R"({"shape":{"kind":"empty"}})");
  ASSERT_TRUE(held) << held.error().text;
  EXPECT_EQ(held->shape, Shape(Empty{}));
}

TEST(TaggedEnumWriter, WritesTheTagFirstThenTheMembers) {
  // The tag is no field of the struct, so the writer adds it, and the members follow in the order
  // of the field calls.
  EXPECT_EQ(codec::write_json(Shape(Rect{1, 2, "a"})), R"({"kind":"rect","w":1,"h":2,"label":"a"})");
  EXPECT_EQ(codec::write_json(Shape(Empty{})), R"({"kind":"empty"})");
  EXPECT_EQ(codec::write_json_indented(Shape(Circle{"r"})), "{\n  \"kind\": \"circle\",\n  \"colour\": \"r\"\n}");
  // JSON objects compare without regard to member order, so the literal may name `colour` first.
  EXPECT_EQ(codec::to_json_value(Shape(Circle{"r"})), nlohmann::json::parse(R"({"colour":"r","kind":"circle"})"));
  // What the writer gives reads back the same.
  const Shape shape = Rect{9, 8, "z"};
  auto back = codec::read_json<Shape>(codec::write_json(shape));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, shape);
}

}  // namespace
