/*
 * Checks the two steps from a finished sidecar run to a typed record. take_reply turns exit code,
 * stdout and stderr into one JSON document or an error text; the read_* functions turn such a
 * document into a measurement, calibration, alignment or capture record. Each reader puts its own
 * prefix before the message of the shape check, which the expected texts pin. Most tables feed the
 * readers through doc, so they do not depend on take_reply.
 */
#include "core/records/sidecar_reply.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"

using namespace corvane::records::dim;
using corvane::Result;
using nlohmann::json;

namespace {

std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// For Result<json> this plain function wins over the template below. A reply that should have
// failed comes back as its dumped text in angle brackets, so the comparison fails and shows what
// was accepted.
std::string error_of(const Result<json>& reply) {
  return reply ? "<no error: " + reply->dump() + ">" : reply.error().text;
}

template <class T>
std::string error_of(const Result<T>& record) {
  return record ? "<read>" : record.error().text;
}

// Uses EXPECT because ASSERT returns without a value and cannot stand in a function with a result.
// On text that does not parse, the test is marked failed and goes on with a null document.
json doc(std::string_view text) {
  auto parsed = corvane::codec::parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json();
}

TEST(SidecarTakeReply, LastLineOfSuccessfulRunIsTheReply) {
  for (const char* out : {"progress 10%\n{\"ok\":true,\"confidence\":0.9}\n",
                          "progress 10%\r\n{\"ok\":true,\"confidence\":0.9}\r\n", "{\"ok\":true,\"confidence\":0.9}"}) {
    auto reply = take_reply(0, out, "");
    ASSERT_TRUE(reply) << out << error_of(reply);
    auto m = read_measurement_reply(*reply);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_TRUE(m->ok);
    EXPECT_DOUBLE_EQ(m->confidence, 0.9);
    EXPECT_FALSE(m->length_mm || m->width_mm || m->height_mm || m->true_volume_cm3 || m->tilt_deg);
    EXPECT_TRUE(m->flags.empty());
    EXPECT_TRUE(m->diagnostics.is_null());
    EXPECT_FALSE(m->evidence);
  }
}

TEST(SidecarTakeReply, FailureTexts) {
  // The expected tail is taken from the parser itself, so the cases check that an empty line is
  // what got parsed, whatever the parser's wording for it.
  const std::string eof = corvane::codec::parse_json("").error().text;
  // With exit code 0 only one line end is dropped: a reply followed by two leaves an empty last
  // line, which fails to parse. With the other codes, stdout must be a JSON object, whitespace
  // around it allowed, whose error is a string; that text wins over stderr. Otherwise the first
  // line of stderr is used, without its CR and cut to 160 characters, so 300 become 160. An empty
  // stderr leaves just the prefix.
  const struct {
    int code;
    std::string out, err, want;
  } cases[] = {
      {0, "progress\n{\"ok\":true,\"confidence\":0.9}\n\n", "", "量方 sidecar 输出解析失败：" + eof},
      {0, "{\"ok\":true}\r\n\r\n", "", "量方 sidecar 输出解析失败：" + eof},
      {0, "", "", "量方 sidecar 输出解析失败：" + eof},
      {1, " {\"error\":\"x\"} ", "ignored", "量方计算失败：x"},
      {2, "\n{\"error\":\"点云为空\"}\n", "", "量方计算失败：点云为空"},
      {1, "{\"error\":5}", "first\nsecond", "量方 sidecar 异常退出：first"},
      {1, "Traceback (most recent call last)", "boom\r\nmore", "量方 sidecar 异常退出：boom"},
      {1, "not json", repeat("中", 300) + "\nrest", "量方 sidecar 异常退出：" + repeat("中", 160)},
      {1, "not json", "", "量方 sidecar 异常退出："},
      {1, "{\"error\":\"x\"} trailing", "err", "量方 sidecar 异常退出：err"},
      {-9, "[\"error\"]", "killed", "量方 sidecar 异常退出：killed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(take_reply(c.code, c.out, c.err)), c.want) << c.out;
  }
}

TEST(SidecarTakeReply, InvalidUtf8BecomesReplacementCharacter) {
  auto reply = take_reply(0, "{\"ok\":true,\"confidence\":1,\"flags\":[\"a\xff\"]}\n", "");
  ASSERT_TRUE(reply) << error_of(reply);
  auto m = read_measurement_reply(*reply);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_THAT(m->flags, ::testing::ElementsAre("a\xEF\xBF\xBD"));

  // Two 3-byte characters cut at 160 code points, not at a byte count, after an invalid byte.
  const std::string err = "\xff" + repeat("中", 200);
  // The replacement character counts as one of the 160, so 159 of the 200 characters after it are
  // kept.
  EXPECT_EQ(error_of(take_reply(1, "", err)), "量方 sidecar 异常退出：\xEF\xBF\xBD" + repeat("中", 159));
}

TEST(SidecarTakeReply, RepeatedMemberKeepsLastValue) {
  auto reply = take_reply(0, "{\"ok\":false,\"confidence\":0.5,\"ok\":true}", "");
  ASSERT_TRUE(reply) << error_of(reply);
  auto m = read_measurement_reply(*reply);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_TRUE(m->ok);
}

TEST(SidecarMeasurementReply, Shapes) {
  // An array stands for the record by position, and the length in the error is the number of
  // elements found: five values end just before confidence, the sixth field, and twelve are one
  // more than the 11 fields. flags may be left out but not given as null. An image width takes
  // neither 2.0 nor -1: the first is a wrong type, the second a wrong value.
  const struct {
    const char* reply;
    const char* error;
  } cases[] = {
      {R"({"ok":true})", "量方结果形状不符：missing field `confidence`"},
      {R"({"ok":true,"confidence":1,"flags":null})", "量方结果形状不符：invalid type: null, expected a sequence"},
      {R"([true,null,null,null,null])",
       "量方结果形状不符：invalid length 5, expected struct SidecarMeasurement with 11 elements"},
      {R"([true,null,null,null,null,0.5,null,[],null,null,null,1])",
       "量方结果形状不符：invalid length 12, expected fewer elements in array"},
      {R"({"ok":"true","confidence":1})", "量方结果形状不符：invalid type: string \"true\", expected a boolean"},
      {R"("ok")", "量方结果形状不符：invalid type: string \"ok\", expected struct SidecarMeasurement"},
      {R"({"ok":true,"confidence":1,"evidence":{"rgb":{"width":2.0,"height":2,"rgb_b64":""}}})",
       "量方结果形状不符：invalid type: floating point `2.0`, expected u64"},
      {R"({"ok":true,"confidence":1,"evidence":{"rgb":{"width":-1,"height":2,"rgb_b64":""}}})",
       "量方结果形状不符：invalid value: integer `-1`, expected u64"},
      {R"({"ok":true,"confidence":1,"evidence":{"rgb":{"width":2,"rgb_b64":""}}})",
       "量方结果形状不符：missing field `height`"},
      {R"({"ok":true,"confidence":1,"evidence":{"rgb":[2,2]}})",
       "量方结果形状不符：invalid length 2, expected struct SidecarEvidenceImage with 3 elements"},
      {R"({"ok":true,"confidence":1,"evidence":[null,null,null]})",
       "量方结果形状不符：invalid length 3, expected fewer elements in array"},
      {R"({"ok":true,"confidence":1,"evidence":5})",
       "量方结果形状不符：invalid type: integer `5`, expected struct SidecarEvidence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(read_measurement_reply(doc(c.reply))), c.error) << c.reply;
  }
}

TEST(SidecarMeasurementReply, ValuesAndForms) {
  // 512 is an integer in the text but reads as a double, a null width_mm counts as unset, and the
  // unknown member extra is passed over. The depth image is given by position inside an evidence
  // object, so both forms may be mixed.
  auto m = read_measurement_reply(doc(R"({"ok":true,"confidence":1,"length_mm":512,"width_mm":null,"extra":[1],)"
                                      R"("diagnostics":{"pad_visible":true},"reject_reason":null,)"
                                      R"("evidence":{"depth":[3,1,"AAAAAAAAAAAA"]}})"));
  ASSERT_TRUE(m) << m.error().text;
  ASSERT_TRUE(m->length_mm);
  EXPECT_EQ(*m->length_mm, 512.0);
  EXPECT_FALSE(m->width_mm);
  EXPECT_EQ(m->diagnostics, json::parse(R"({"pad_visible":true})"));
  ASSERT_TRUE(m->evidence);
  EXPECT_FALSE(m->evidence->rgb);
  ASSERT_TRUE(m->evidence->depth);
  EXPECT_EQ(m->evidence->depth->width, 3u);
  EXPECT_EQ(m->evidence->depth->rgb_b64, "AAAAAAAAAAAA");

  // Six elements reach as far as confidence, the last required field; the five after it take the
  // same defaults as members missing from an object.
  auto array_form = read_measurement_reply(doc("[true,null,null,null,null,0.5]"));
  auto object_form = read_measurement_reply(doc(R"({"ok":true,"confidence":0.5})"));
  ASSERT_TRUE(array_form && object_form);
  EXPECT_EQ(*array_form, *object_form);

  // Both images are optional, so an empty array is valid evidence with neither set, unlike a reply
  // without evidence, where the field itself is unset.
  auto empty_evidence = read_measurement_reply(doc(R"({"ok":false,"confidence":0,"evidence":[]})"));
  ASSERT_TRUE(empty_evidence) << empty_evidence.error().text;
  EXPECT_EQ(empty_evidence->evidence, SidecarEvidence{});
}

TEST(SidecarCalibrationReplies, OnlyOkIsRequired) {
  for (const char* text : {R"({"ok":true})", "[true]"}) {
    auto pad = read_pad_calibration_reply(doc(text));
    ASSERT_TRUE(pad) << pad.error().text;
    EXPECT_TRUE(pad->ok);
    EXPECT_FALSE(pad->pad_height_mm || pad->pad_tilt_deg || pad->reject_reason);
    EXPECT_TRUE(pad->diagnostics.is_null());

    auto cal = read_calibration_reply(doc(text));
    ASSERT_TRUE(cal) << cal.error().text;
    // Comparing with a default record that has only ok set covers the remaining fields at once.
    SidecarCalibration only_ok;
    only_ok.ok = true;
    EXPECT_EQ(*cal, only_ok);

    auto dual = read_dual_alignment_reply(doc(text));
    ASSERT_TRUE(dual) << dual.error().text;
    SidecarDualAlignment dual_ok;
    dual_ok.ok = true;
    EXPECT_EQ(*dual, dual_ok);
  }
}

TEST(SidecarCalibrationReplies, Refusals) {
  EXPECT_EQ(error_of(read_pad_calibration_reply(doc("[]"))),
            "垫高标定结果形状不符：invalid length 0, expected struct SidecarPadCalibration with 5 elements");
  EXPECT_EQ(error_of(read_calibration_reply(doc("[]"))),
            "标定结果形状不符：invalid length 0, expected struct SidecarCalibration with 5 elements");
  EXPECT_EQ(error_of(read_dual_alignment_reply(doc("[]"))),
            "对位结果形状不符：invalid length 0, expected struct SidecarDualAlignment with 9 elements");
  EXPECT_EQ(error_of(read_calibration_reply(doc("[true,1,2,3,null,null]"))),
            "标定结果形状不符：invalid length 6, expected fewer elements in array");
  // A null inside a matrix row is refused, while null for a whole matrix reads as unset, as
  // rotation_station does in the Values test.
  EXPECT_THAT(error_of(read_dual_alignment_reply(doc(R"({"ok":true,"rotation_ba":[[1,null],[0,1]]})"))),
              ::testing::StartsWith("对位结果形状不符：invalid type: null"));
  EXPECT_EQ(error_of(read_calibration_reply(doc(R"({"ok":"true"})"))),
            "标定结果形状不符：invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(error_of(read_calibration_reply(doc(R"({"scale":1})"))), "标定结果形状不符：missing field `ok`");
  EXPECT_THAT(error_of(read_calibration_reply(doc(R"({"ok":true,"scale":"1"})"))),
              ::testing::StartsWith("标定结果形状不符：invalid type: string"));
}

TEST(SidecarCalibrationReplies, Values) {
  auto dual = read_dual_alignment_reply(
      doc(R"({"ok":true,"rotation_ba":[[1,0],[0,1]],"rotation_station":null,"per_position_err_mm":[]})"));
  ASSERT_TRUE(dual) << dual.error().text;
  EXPECT_EQ(dual->rotation_ba, (std::vector<std::vector<double>>{{1, 0}, {0, 1}}));
  EXPECT_FALSE(dual->rotation_station);
  EXPECT_EQ(dual->per_position_err_mm, std::vector<double>{});

  auto cal = read_calibration_reply(doc(R"({"ok":true,"scale":1})"));
  ASSERT_TRUE(cal);
  EXPECT_EQ(cal->scale, 1.0);

  // ok false is still a successful read: the refusal travels in reject_reason and the caller has
  // to look at ok. read_capture_reply turns such an answer into an error instead.
  auto pad = read_pad_calibration_reply(
      doc(R"({"ok":false,"other":1,"diagnostics":{"a":{"b":[1,2]}},"reject_reason":"board_not_found"})"));
  ASSERT_TRUE(pad);
  EXPECT_EQ(pad->diagnostics, json::parse(R"({"a":{"b":[1,2]}})"));
  EXPECT_EQ(pad->reject_reason, "board_not_found");
}

TEST(SidecarCaptureReply, OkMustBeTrue) {
  // Only the boolean true counts as success; the string "true", a missing ok and an array all
  // fail. error is used if it is a string, otherwise a fixed text stands in, as for the number 7.
  // A simulated that is not a boolean reads as false without failing the reply.
  const struct {
    const char* reply;
    bool ok, simulated;
    const char* error;
  } cases[] = {
      {R"({"ok":true})", true, false, ""},
      {R"({"ok":true,"simulated":true})", true, true, ""},
      {R"({"ok":true,"simulated":"yes"})", true, false, ""},
      {R"({"ok":"true"})", false, false, "采集失败：未知采集错误"},
      {R"({"ok":false,"error":"相机未连接"})", false, false, "采集失败：相机未连接"},
      {R"({"error":7})", false, false, "采集失败：未知采集错误"},
      {R"([true])", false, false, "采集失败：未知采集错误"},
  };
  for (const auto& c : cases) {
    auto capture = read_capture_reply(doc(c.reply));
    EXPECT_EQ(bool(capture), c.ok) << c.reply;
    if (capture)
      EXPECT_EQ(capture->simulated, c.simulated) << c.reply;
    else
      EXPECT_EQ(capture.error().text, c.error) << c.reply;
  }
}

}  // namespace
