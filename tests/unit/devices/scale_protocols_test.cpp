/*
 * Covers the protocol presets, the text helpers they build on, and the generic, Toledo and A&D
 * parsers. A preset ties serial settings to a framer, which cuts bytes into frames, and a parser,
 * which turns one frame into a reading, an overload, no reading or an error text. The helpers are
 * tested first on their own, since the parsers combine them: decode the text, find a number, look
 * for a unit after it, convert to grams. Nearly all tests are tables, so a new edge case is one
 * more row.
 */
#include "core/devices/scale/scale_protocols.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/text.hpp"
#include "core/devices/scale/scale_line_splitter.hpp"
#include "core/devices/scale/scale_proto_cas.hpp"
#include "core/devices/scale/scale_proto_nci.hpp"

using namespace corvane::devices;
using Kind = FrameOutcome::Kind;

namespace {

std::vector<std::uint8_t> protocol_bytes(const std::string& text) { return {text.begin(), text.end()}; }

struct ParseCase {
  const char* name;
  std::string frame;
  // Empty means that the scale entry fixes no unit, which differs from a hint that cannot be
  // converted.
  std::optional<std::string> hint;
  FrameOutcome expected;
};

void check_parser(Parser parser, const std::vector<ParseCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = parser(protocol_bytes(c.frame), c.hint);
    ASSERT_EQ(out.kind, c.expected.kind) << out.message;
    // The message is compared for every kind, so a reading or an overload that carries a stray
    // text fails as well.
    EXPECT_EQ(out.message, c.expected.message);
    if (out.kind != Kind::Reading) continue;
    EXPECT_EQ(out.reading.unit, c.expected.reading.unit);
    EXPECT_DOUBLE_EQ(out.reading.weight_g, c.expected.reading.weight_g);
    EXPECT_EQ(out.reading.stable, c.expected.reading.stable);
  }
}

FrameOutcome reading(std::string unit, double grams, bool stable) { return FrameOutcome::of({unit, grams, stable}); }
FrameOutcome invalid(std::string text) { return FrameOutcome::invalid(std::move(text)); }

// STX, status A, status B, status C, weight, tare, CR, and the checksum when asked.
std::string toledo(std::uint8_t a, std::uint8_t b, const std::string& weight, bool checksum = false) {
  // The weight must be exactly six characters; with the three status bytes, six tare digits and
  // the CR this gives 17 bytes, with the CR at index 16.
  std::string frame = std::string("\x02") + static_cast<char>(a) + static_cast<char>(b) + " " + weight + "000000\r";
  if (checksum) {
    unsigned sum = 0;
    // The STX at index 0 is left out and the CR is included.
    for (std::size_t k = 1; k <= 16; ++k) sum += static_cast<unsigned char>(frame[k]);
    // Chosen so that sum and checksum together give 0x7E in the low seven bits. For status 0x24
    // 0x30 and weight "  1234" the sum is 683, which leaves 43 modulo 128, so the byte is 126 - 43
    // = 83. The unsigned subtraction may wrap, but the mask still gives the right remainder.
    frame.push_back(static_cast<char>((0x7E - sum) & 0x7F));
  }
  return frame;
}

}  // namespace

TEST(ScalePresets, LookupTrimsButKeepsCase) {
  // Blank ids and "custom_ascii" fall back to generic_ascii and "cas_continuous" is an alias of
  // cas. Everything else must match exactly after trimming: a shortened "toledo" or an upper-case
  // "NCI" gives a null pointer, not the fallback.
  const std::vector<std::pair<std::string, const char*>> cases = {
      {" nci ", "nci"},
      {"NCI", nullptr},
      {"toledo", nullptr},
      {"cas_continuous", "cas"},
      {"", "generic_ascii"},
      {"  ", "generic_ascii"},
      {"custom_ascii", "generic_ascii"},
      {"generic_ascii", "generic_ascii"},
      {"toledo_continuous", "toledo_continuous"},
      {"cas", "cas"},
      {"\tand_stream\n", "and_stream"},
      {"cas continuous", nullptr},
  };
  for (const auto& [id, code] : cases) {
    SCOPED_TRACE(id);
    const auto* preset = scale_protocol_presets(id);
    if (code == nullptr) {
      EXPECT_EQ(preset, nullptr);
    } else {
      ASSERT_NE(preset, nullptr);
      EXPECT_EQ(preset->code, code);
    }
  }
}

TEST(ScalePresets, RecordsCarryTheirSerialDefaultsFramerAndParser) {
  struct Row {
    const char* code;
    const char* parity;
    std::uint8_t data_bits;
    // Framer and parser are compared as function pointers, so a preset wired to the wrong function
    // fails even if both would treat simple input alike.
    Framer framer;
    Parser parser;
  };
  const std::vector<Row> rows = {
      {"generic_ascii", "none", 8, scale_line_splitter, parse_generic_ascii},
      {"toledo_continuous", "even", 7, toledo_framer, parse_toledo_frame},
      {"nci", "none", 8, etx_framer, parse_nci_frame},
      {"cas", "none", 8, cas_framer, parse_cas_frame},
      {"and_stream", "even", 7, scale_line_splitter, parse_and_frame},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    const auto* p = scale_protocol_presets(row.code);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name_key, std::string("scale.proto.") + row.code);
    EXPECT_EQ(p->parity, row.parity);
    EXPECT_EQ(p->data_bits, row.data_bits);
    EXPECT_EQ(p->baud, 9600u);
    EXPECT_EQ(p->stop_bits, 1);
    EXPECT_EQ(p->framer, row.framer);
    EXPECT_EQ(p->parser, row.parser);
    // Only nci has to be asked for its weight. The other rows must have neither a command nor an
    // interval, because the two belong together.
    if (std::string(row.code) == "nci") {
      EXPECT_EQ(std::vector<std::uint8_t>(p->poll_command.begin(), p->poll_command.end()),
                (std::vector<std::uint8_t>{0x57, 0x0D}));
      EXPECT_EQ(p->poll_interval, std::chrono::milliseconds(300));
    } else {
      EXPECT_TRUE(p->poll_command.empty());
      EXPECT_FALSE(p->poll_interval);
    }
  }
}

TEST(ScalePresets, EntryProtocolTakesTheEntrysSerialValues) {
  corvane::config::ScaleEntry entry;
  entry.device_id = "s1";
  entry.name = "Bench";
  entry.port = "/dev/ttyUSB0";
  entry.baud = 4800;
  // Every serial value here differs from the toledo preset, so a default that slips through is
  // noticed.
  entry.data_bits = 8;  // toledo's own default is 7
  entry.parity = "odd";
  entry.stop_bits = 2;
  entry.unit_hint = "lb";

  const auto toledo = preset_for_entry(" toledo_continuous ", entry);
  ASSERT_TRUE(toledo);
  EXPECT_EQ(toledo->id, "toledo_continuous");
  EXPECT_EQ(toledo->name_key, "scale.proto.toledo_continuous");
  EXPECT_EQ(toledo->framer, toledo_framer);
  EXPECT_EQ(toledo->parser, parse_toledo_frame);
  EXPECT_EQ(toledo->baud, 4800u);
  EXPECT_EQ(toledo->data_bits, 8);
  EXPECT_EQ(toledo->parity, "odd");
  EXPECT_EQ(toledo->stop_bits, 2);
  EXPECT_EQ(toledo->unit_hint, std::optional<std::string>("lb"));

  // The poll command and interval have no counterpart in the entry values set above; they come
  // from the preset even when the serial values are overridden.
  const auto nci = preset_for_entry("nci", entry);
  ASSERT_TRUE(nci);
  EXPECT_EQ(nci->poll_command, (std::vector<std::uint8_t>{0x57, 0x0D}));
  EXPECT_EQ(nci->poll_interval, std::chrono::milliseconds(300));

  EXPECT_FALSE(preset_for_entry("toledo", entry));

  // Looking up "custom_ascii" yields the generic_ascii record, but this function keeps the custom
  // id and name key, while framer and parser are the generic ones.
  const auto custom = custom_ascii_preset(entry);
  EXPECT_EQ(custom.id, "custom_ascii");
  EXPECT_EQ(custom.name_key, "scale.proto.custom_ascii");
  EXPECT_EQ(custom.framer, scale_line_splitter);
  EXPECT_EQ(custom.parser, parse_generic_ascii);
  EXPECT_EQ(custom.baud, 4800u);
  EXPECT_EQ(custom.parity, "odd");
}

TEST(ScalePresets, ListIsExactJsonInKeyOrder) {
  // The text is compared byte for byte, so the order of presets and of keys is part of the result.
  // custom_ascii comes last as an item of its own, although lookup has no separate record for it,
  // and "poll" is only a yes or no.
  EXPECT_EQ(
      list_scale_presets(),
      R"([{"code":"generic_ascii","name_key":"scale.proto.generic_ascii","baud":9600,"data_bits":8,"parity":"none","stop_bits":1,"poll":false},)"
      R"({"code":"toledo_continuous","name_key":"scale.proto.toledo_continuous","baud":9600,"data_bits":7,"parity":"even","stop_bits":1,"poll":false},)"
      R"({"code":"nci","name_key":"scale.proto.nci","baud":9600,"data_bits":8,"parity":"none","stop_bits":1,"poll":true},)"
      R"({"code":"cas","name_key":"scale.proto.cas","baud":9600,"data_bits":8,"parity":"none","stop_bits":1,"poll":false},)"
      R"({"code":"and_stream","name_key":"scale.proto.and_stream","baud":9600,"data_bits":7,"parity":"even","stop_bits":1,"poll":false},)"
      R"({"code":"custom_ascii","name_key":"scale.proto.custom_ascii","baud":9600,"data_bits":8,"parity":"none","stop_bits":1,"poll":false}])");
}

TEST(FindNumber, TakesSignDigitsAndOneDot) {
  struct Case {
    std::string text;
    std::size_t start;
    // The value and the offset just past its last character, counted from the beginning of the
    // text and not from start.
    std::optional<std::pair<double, std::size_t>> expected;
  };
  // A sign counts only when the number follows directly: in "+ 5 g" the plus is skipped and 5 ends
  // at offset 3. A second dot ends the number, so "1.2.3" gives 1.2, and of "..5" only ".5" is
  // used. Exponents are not read, so "1e5" is 1.
  const std::vector<Case> cases = {
      {"abc", 0, std::nullopt},
      {"", 0, std::nullopt},
      {"x-12.5y", 0, std::pair{-12.5, 6}},
      {"1.2.3 g", 0, std::pair{1.2, 3}},
      {"-.5kg", 0, std::pair{-0.5, 3}},
      {"+ 5 g", 0, std::pair{5.0, 3}},
      {"+0012.34 kg", 0, std::pair{12.34, 8}},
      {"..5", 0, std::pair{0.5, 3}},
      {"+.", 0, std::nullopt},
      {"5.", 0, std::pair{5.0, 2}},
      {"12 34", 2, std::pair{34.0, 5}},
      {"12 34", 5, std::nullopt},
      {"1e5", 0, std::pair{1.0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto found = find_number(c.text, c.start);
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (!found) continue;
    EXPECT_DOUBLE_EQ(found->value, c.expected->first);
    EXPECT_EQ(found->end, c.expected->second);
  }
}

TEST(FindUnitWord, FirstWordNotFollowedByALetter) {
  // Only the character after a word decides, not the one before it. So "net" yields "t" and "kg"
  // searched from offset 1 yields "g", while "kgs" and "gram" yield nothing because a letter
  // follows. Callers should therefore start right behind the number. Non-ASCII text in between is
  // passed over, and the result is in lower case.
  const std::vector<std::tuple<std::string, std::size_t, std::optional<std::string>>> cases = {
      {"12 KG", 2, "kg"},
      {"12kgs", 2, std::nullopt},
      {"12 gram", 2, std::nullopt},
      {"12 net", 2, "t"},
      {"12.5 净重 kg", 4, "kg"},
      {"12 公斤", 2, std::nullopt},
      {"12 é t", 2, "t"},
      {"1 oz.", 1, "oz"},
      {"1 Lb", 1, "lb"},
      {"5 mg", 1, "mg"},
      {"kg", 1, "g"},
      {"g1", 0, "g"},
  };
  for (const auto& [text, start, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(find_unit_word(text, start), expected);
  }
}

TEST(ToGrams, ConvertsKnownUnits) {
  // Units are trimmed and matched in any letter case, but inner blanks are not removed. "lbs"
  // converts here even though the NCI parser refuses it as a unit.
  const std::vector<std::tuple<std::string, double, std::optional<double>>> cases = {
      {"g", 1.5, 1.5},
      {" KG ", 2, 2000},
      {"t", 1, 1e6},
      {"lbs", 1, 453.59237},
      {"LB", 2, 907.18474},
      {"mg", 5, 0.005},
      {"oz", 1, 28.349523125},
      {"stone", 1, std::nullopt},
      {"", 1, std::nullopt},
      {"k g", 1, std::nullopt},
      // Grams beyond the range of double are no weight.
      {"g", 1e308, 1e308},
      {"kg", 1e308, std::nullopt},
      {"t", -1e305, std::nullopt},
      {"mg", 1e308, 1e305},
  };
  for (const auto& [unit, value, grams] : cases) {
    SCOPED_TRACE(unit);
    const auto out = to_grams(value, unit);
    // An overflow must give no value instead of infinity: 1e308 kg would be 1e311 g, while 1e308
    // mg is divided by 1000 and still fits.
    ASSERT_EQ(out.has_value(), grams.has_value());
    if (out) {
      EXPECT_DOUBLE_EQ(*out, *grams);
    }
  }
}

TEST(ScaleText, LossyDecodingReplacesEachInvalidSequence) {
  const std::string r = "\xEF\xBF\xBD";
  // A cut-off but so far valid sequence becomes one replacement character, so two bytes of a
  // three-byte character give one. Bytes that can never start or continue a valid sequence are
  // replaced one by one, hence three for an encoded surrogate. The literals are split because a
  // hex escape would otherwise swallow the following "a" or "2".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "abc"},
      {"净重", "净重"},
      {"\xff", r},
      {"\xe4\xb8", r},
      {"\xe4\xb8"
       "a",
       r + "a"},
      {"\xed\xa0\x80", r + r + r},
      {"\xf0\x9f\x98", r},
      {"\xc0\xaf", r + r},
      {"1\x80"
       "2",
       "1" + r + "2"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_utf8_lossy(protocol_bytes(in)), out);
}

TEST(ScaleText, TrimsUnicodeWhiteSpaceAndParsesWithoutLocale) {
  EXPECT_EQ(corvane::text::trim_white("\t x y \r\n"), "x y");
  // The ideographic space and the no-break space are several bytes each in UTF-8, so trimming has
  // to work on whole characters and not on bytes.
  EXPECT_EQ(corvane::text::trim_white("\u3000kg\u00a0"), "kg");
  EXPECT_EQ(corvane::text::trim_white("  "), "");
  EXPECT_EQ(corvane::text::trim_white("净"), "净");
  // The whole text must be a number. One leading plus is accepted, but blanks, a comma, a second
  // sign and the words nan and inf are not, so no caller gets a non-finite weight from such input.
  EXPECT_EQ(parse_decimal("+12.5"), 12.5);
  EXPECT_EQ(parse_decimal("-.5"), -0.5);
  EXPECT_FALSE(parse_decimal("12,5"));
  EXPECT_FALSE(parse_decimal("+-1"));
  EXPECT_FALSE(parse_decimal("nan"));
  EXPECT_FALSE(parse_decimal("inf"));
  EXPECT_FALSE(parse_decimal(" 1"));
  EXPECT_FALSE(parse_decimal(""));
}

TEST(GenericAsciiParser, ReadsLinesAsTheEdgeListSays) {
  // The unit is the first unit word after the number, then the hint, then kg; a hint is kept as
  // spelled, so "LB" stays upper case. Without an ST header the weight counts as unstable. OL
  // means overload only when it stands apart, so "OL12.5kg" is a normal weight. A blank line is no
  // reading rather than an error, and for "1.2.3 g" the search resumes after 1.2 and still finds
  // "g".
  check_parser(parse_generic_ascii,
               {
                   {"stable line", "ST,GS,+0012.34 kg", std::nullopt, reading("kg", 12340, true)},
                   {"plain number", "12.5", std::nullopt, reading("kg", 12500, false)},
                   {"plain number with hint", "12.5", "LB", reading("LB", 12.5 * 453.59237, false)},
                   {"OL", "OL", std::nullopt, FrameOutcome::overload()},
                   {"ol,12", "ol,12", std::nullopt, FrameOutcome::overload()},
                   {"OL with digit", "OL12.5kg", std::nullopt, reading("kg", 12500, false)},
                   {"blank line", "   \t", std::nullopt, FrameOutcome::no_reading()},
                   {"empty line", "", std::nullopt, FrameOutcome::no_reading()},
                   {"no number", "ABC", std::nullopt, invalid("行内没有数字：ABC")},
                   {"no number, trimmed", "  US,GS \r", std::nullopt, invalid("行内没有数字：US,GS")},
                   {"two dots", "1.2.3 g", std::nullopt, reading("g", 1.2, false)},
                   {"leading dot", "-.5kg", std::nullopt, reading("kg", -500, false)},
                   {"sign apart", "+ 5 g", std::nullopt, reading("g", 5, false)},
                   {"Chinese between", "ST 12.5 净重 kg", std::nullopt, reading("kg", 12500, true)},
                   {"word wins over hint", "3 oz", "kg", reading("oz", 3 * 28.349523125, false)},
                   {"unknown hint", "12.5", "stone", invalid("固定单位无法换算：stone")},
                   {"invalid UTF-8 kept apart",
                    "\xff"
                    "12 G",
                    std::nullopt, reading("g", 12, false)},
               });
}

TEST(ToledoParser, DecodesStatusWordsAndChecksum) {
  const std::string weight = "  1234";
  auto with_bad_checksum = toledo(0x24, 0x30, weight, true);
  // Flipping the lowest bit breaks the seven-bit sum, so the frame must be refused.
  with_bad_checksum.back() = static_cast<char>(with_bad_checksum.back() ^ 0x01);
  auto with_high_bit = toledo(0x24, 0x30, weight, true);
  // The top bit lies outside the seven bits that are compared, so this frame still passes.
  with_high_bit.back() = static_cast<char>(with_high_bit.back() | 0x80);
  // The low three bits of status A scale the weight by ten to the power of 2 minus the code: code
  // 4 makes 1234 into 12.34, code 0 makes 12 into 1200, code 7 makes 1234 into 0.01234. In status
  // B, 0x10 selects kg over lb, 0x02 negates, 0x04 means out of range and 0x08 motion. Blanks are
  // removed before the weight is parsed, which is why " 12a 4" is reported as "12a4". The checksum
  // is checked only when an 18th byte is there.
  check_parser(parse_toledo_frame,
               {
                   {"17 bytes", toledo(0x24, 0x30, weight), std::nullopt, reading("kg", 12340, true)},
                   {"good checksum", toledo(0x24, 0x30, weight, true), std::nullopt, reading("kg", 12340, true)},
                   {"bad checksum", with_bad_checksum, std::nullopt, invalid("Toledo 校验字节不符")},
                   {"checksum high bit ignored", with_high_bit, std::nullopt, reading("kg", 12340, true)},
                   {"in motion", toledo(0x24, 0x38, weight), std::nullopt, reading("kg", 12340, false)},
                   {"negative", toledo(0x24, 0x32, weight), std::nullopt, reading("kg", -12340, true)},
                   {"out of range", toledo(0x24, 0x34, weight), std::nullopt, FrameOutcome::overload()},
                   {"pounds", toledo(0x24, 0x20, weight), std::nullopt, reading("lb", 12.34 * 453.59237, true)},
                   {"decimal code 0", toledo(0x20, 0x30, "    12"), std::nullopt, reading("kg", 1200000, true)},
                   {"decimal code 7", toledo(0x27, 0x30, weight), std::nullopt, reading("kg", 12.34, true)},
                   {"signed weight", toledo(0x22, 0x30, "   -15"), std::nullopt, reading("kg", -15000, true)},
                   {"letters in weight", toledo(0x24, 0x30, " 12a 4"), std::nullopt, invalid("重量字段不是数字：12a4")},
                   {"blank weight", toledo(0x24, 0x30, "      "), std::nullopt, invalid("重量字段不是数字：")},
                   {"lone sign", toledo(0x24, 0x30, "     +"), std::nullopt, invalid("重量字段不是数字：+")},
                   {"16 bytes", toledo(0x24, 0x30, weight).substr(0, 16), std::nullopt, invalid("不是 Toledo 帧")},
                   {"no STX", "x" + toledo(0x24, 0x30, weight).substr(1), std::nullopt, invalid("不是 Toledo 帧")},
               });
}

TEST(AndParser, ReadsTheStandardFormat) {
  // The layout is fixed at 15 characters: header, comma, sign, eight characters of number and
  // three of unit, so the two blanks before a single "g" matter. QT gives no reading whatever the
  // unit, whereas "PC" after ST is an error. OL is an overload even though its digits would parse,
  // and a blank sign means plus.
  check_parser(parse_and_frame,
               {
                   {"counting mode", "QT,+00000010 PC", std::nullopt, FrameOutcome::no_reading()},
                   {"stable grams", "ST,+0012.345  g", std::nullopt, reading("g", 12.345, true)},
                   {"unstable negative", "US,-0012.345 kg", std::nullopt, reading("kg", -12345, false)},
                   {"blank sign", "ST, 0001.000 LB", std::nullopt, reading("lb", 453.59237, true)},
                   {"overload", "OL,+99999999 kg", std::nullopt, FrameOutcome::overload()},
                   {"14 bytes", "ST,+0012.345 g", std::nullopt, invalid("A&D 帧长度不足（14 字节）")},
                   {"bad header", "XX,+0012.345  g", std::nullopt, invalid("A&D 帧头无法识别：XX")},
                   {"no comma", "ST;+0012.345  g", std::nullopt, invalid("A&D 帧缺少逗号分隔")},
                   {"bad sign", "ST,*0012.345  g", std::nullopt, invalid("A&D 符号位异常：*")},
                   {"bad number", "ST,+00a2.345  g", std::nullopt, invalid("A&D 数据不是数字：00a2.345")},
                   {"bad unit", "ST,+0012.345 PC", std::nullopt, invalid("A&D 单位无法换算：pc")},
               });
}
