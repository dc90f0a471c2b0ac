/*
 * Feeds whole frames to the NCI and CAS parsers and compares the outcome with a table. Both go
 * through one checker that always passes a unit hint of "mg", which would show up in the unit and
 * the grams if a parser used it. The expected weights are in grams, while the unit stays the one
 * the scale sent, in lower case.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/devices/scale/scale_proto_cas.hpp"
#include "core/devices/scale/scale_proto_nci.hpp"

using namespace corvane::devices;
using Kind = FrameOutcome::Kind;

namespace {

std::vector<std::uint8_t> nci_cas_bytes(const std::string& text) { return {text.begin(), text.end()}; }

struct NciCasCase {
  const char* name;
  std::string frame;
  FrameOutcome expected;
};

void check_nci_cas_parser(Parser parser, const std::vector<NciCasCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither parser reads the unit hint.
    const auto out = parser(nci_cas_bytes(c.frame), std::string("mg"));
    ASSERT_EQ(out.kind, c.expected.kind) << out.message;
    EXPECT_EQ(out.message, c.expected.message);
    // Overload and invalid outcomes carry no reading worth comparing, so for them the kind and the
    // message are the whole check.
    if (out.kind != Kind::Reading) continue;
    EXPECT_EQ(out.reading.unit, c.expected.reading.unit);
    EXPECT_DOUBLE_EQ(out.reading.weight_g, c.expected.reading.weight_g);
    EXPECT_EQ(out.reading.stable, c.expected.reading.stable);
  }
}

FrameOutcome nci_cas_reading(std::string unit, double grams, bool stable) {
  return FrameOutcome::of({unit, grams, stable});
}
FrameOutcome nci_cas_invalid(std::string text) { return FrameOutcome::invalid(std::move(text)); }

}  // namespace

TEST(NciParser, ReadsWeightLineAndMotionBit) {
  // CR and LF are dropped from what follows the weight line, and bit 0x04 of the third status byte
  // from the end means motion. In 20 24 20 20 that byte is 24, so the weight is unstable; in 24 20
  // 20 20 it is 20, so it is stable. With fewer than three status bytes the weight counts as
  // stable.
  check_nci_cas_parser(
      parse_nci_frame,
      {
          {"two status bytes", "\n12.50lb\r\n\x20\x20\r", nci_cas_reading("lb", 5669.904625, true)},
          {"lone question mark", "?", nci_cas_invalid("秤回了无法识别的命令响应")},
          {"question mark line", "\n?\r\n\x20\x20\r", nci_cas_invalid("秤回了无法识别的命令响应")},
          {"no number", "\nabc\r\n", nci_cas_invalid("NCI 重量行没有数字：abc")},
          {"no unit", "\n12.50\r\n", nci_cas_invalid("NCI 单位无法识别：")},
          {"unknown unit", "\n12.50 LBS\r\n", nci_cas_invalid("NCI 单位无法识别：lbs")},
          {"motion bit set", "\n1.5KG\r\n\x20\x24\x20\x20\r", nci_cas_reading("kg", 1500, false)},
          {"motion bit in third from end", "\n1.5 kg\r\n\x24\x20\x20\r", nci_cas_reading("kg", 1500, false)},
          {"motion bit clear", "\n1.5 kg\r\n\x24\x20\x20\x20\r", nci_cas_reading("kg", 1500, true)},
          {"no CR at all", "\n-0.5 oz", nci_cas_reading("oz", -0.5 * 28.349523125, true)},
          {"grams", "\n 250 g\r", nci_cas_reading("g", 250, true)},
      });
}

TEST(NciParser, StatusBytesDropCrAndLf) {
  EXPECT_EQ(nci_status_bytes(nci_cas_bytes("\r\n\x01\r\x02\n")), (std::vector<std::uint8_t>{0x01, 0x02}));
  EXPECT_TRUE(nci_status_bytes(nci_cas_bytes("\r\n\r")).empty());
}

TEST(CasParser, ReadsFixedAndFreeForms) {
  // The fixed form is 22 bytes: four comma-ended fields, eight characters of weight, two of unit,
  // then CR LF. Other lengths are read as free text, which needs at least two commas before the
  // weight. Status headers are case-sensitive in both, so "st" is refused, whereas units may be in
  // either case.
  check_nci_cas_parser(
      parse_cas_frame,
      {
          {"fixed stable", "ST,GS,1,2,   12.34kg\r\n", nci_cas_reading("kg", 12340, true)},
          {"fixed unstable", "US,GS,1,2,  -12.34kg\r\n", nci_cas_reading("kg", -12340, false)},
          {"fixed overload", "OL,GS,1,2,   12.34kg\r\n", FrameOutcome::overload()},
          {"fixed bad header", "XX,GS,1,2,   12.34kg\r\n", nci_cas_invalid("CAS 状态头无法识别：XX")},
          {"fixed bad weight", "ST,GS,1,2,   12a34kg\r\n", nci_cas_invalid("CAS 数据字段不是数字：12a34")},
          {"fixed bad unit", "ST,GS,1,2,   12.34LX\r\n", nci_cas_invalid("CAS 单位无法换算：lx")},
          {"free line", "US,NT,+ 1.5 kg", nci_cas_reading("kg", 1500, false)},
          {"free negative", "ST,GS,-1.5 KG", nci_cas_reading("kg", -1500, true)},
          {"free with blanks", "  ST,NT,  2 lb \r", nci_cas_reading("lb", 2 * 453.59237, true)},
          {"free overload", "OL,GS,---", FrameOutcome::overload()},
          {"free too few commas", "ST,1.5 kg ", nci_cas_invalid("CAS 帧字段不全：ST,1.5 kg")},
          {"free bad header", "st,GS,1.5kg", nci_cas_invalid("CAS 状态头无法识别：st")},
          {"free no number", "ST,GS, kg", nci_cas_invalid("CAS 数据没有数字： kg")},
          {"free bad unit", "ST,GS,1.5 stone", nci_cas_invalid("CAS 单位无法换算：stone")},
      });
}

TEST(CasParser, AWeightBeyondTheRangeOfDoubleIsInvalid) {
  // 1 followed by 306 zeros fits a double; in grams it does not.
  const std::string line = "US,GS,1" + std::string(306, '0') + " kg";
  // The line parses as 1e306 kg, but times 1000 it passes the largest double, about 1.8e308. The
  // failed conversion gives the same message as an unknown unit, which is why it names kg.
  const auto out = parse_cas_frame(nci_cas_bytes(line), std::nullopt);
  EXPECT_EQ(out.kind, Kind::Invalid);
  EXPECT_EQ(out.message, "CAS 单位无法换算：kg");
}
