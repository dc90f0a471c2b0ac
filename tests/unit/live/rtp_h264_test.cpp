// Cutting an Annex B access unit at its start codes, as the packetiser does before RTP.
#include "core/live/webrtc/rtp_h264.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

using corvane::live::webrtc::split_annexb;

// Runs split_annexb over a table of byte strings and compares the units it gives, in order, with
// the expected ones. The literals need their s suffix because they hold zero bytes, where a plain
// C string would end. Zeros ahead of a code belong to no unit: 68 03 00 00 00 00 01 gives 68 03.
TEST(SplitAnnexb, CutsAtThreeAndFourByteCodesAndDropsTrailingZeros) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string in;
    std::vector<std::string> units;
  };
  const std::vector<Case> cases = {
      {"four-byte code", "\0\0\0\1\x67\x42"s, {"\x67\x42"s}},
      {"three-byte code", "\0\0\1\x65\x88"s, {"\x65\x88"s}},
      {"mixed codes, trailing zeros",
       "\0\0\0\1\x67\1\2\0\0\1\x68\3\0\0\0\0\1\x65\x88\0\0"s,
       {"\x67\1\2"s, "\x68\3"s, "\x65\x88"s}},
      {"a 1 after a single zero is data", "\0\0\1\x65\0\1\x01\x01\0\x01"s, {"\x65\0\1\x01\x01\0\x01"s}},
      {"adjacent codes make no empty unit", "\0\0\1\0\0\1\x41\x9a"s, {"\x41\x9a"s}},
      {"code at the very end", "\0\0\1\x41\0\0\1"s, {"\x41"s}},
      {"leading bytes before the first code are not a unit", "\x11\x22\0\0\1\x41"s, {"\x41"s}},
      {"no code", "\x41\x9a\1\1"s, {}},
      {"too short", "\0\1"s, {}},
      {"only zeros", std::string(9, '\0'), {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Each piece is copied into a string, so the two vectors compare by content.
    for (std::string_view unit : split_annexb(c.in)) got.emplace_back(unit);
    EXPECT_EQ(got, c.units) << c.what;
  }
}
