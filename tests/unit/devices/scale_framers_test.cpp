/*
 * Checks the framers, which cut raw serial bytes into frames for the protocol parsers. A framer
 * looks at the start of a buffer and returns either nothing, meaning wait for more, or the frame's
 * bytes with the number of bytes to remove. The caller does the removing and calls again, so a
 * framer holds no state between calls in these tests. Tables pin down single cuts, and a
 * randomised run checks that draining ends.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/devices/scale/scale_line_splitter.hpp"
#include "core/devices/scale/scale_proto_cas.hpp"
#include "core/devices/scale/scale_proto_nci.hpp"
#include "core/devices/scale/scale_protocols.hpp"

using namespace corvane::devices;

namespace {

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// With frame false, the last two fields are ignored. consumed can exceed the length of expected,
// because terminators and noise are removed without being handed on.
struct FramerCase {
  const char* name;
  std::string buffer;
  bool frame;
  std::string expected;
  std::size_t consumed;
};

void check_cases(Framer framer, const std::vector<FramerCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = framer(bytes(c.buffer));
    ASSERT_EQ(result.has_value(), c.frame);
    if (!c.frame) continue;
    EXPECT_EQ(result->bytes, bytes(c.expected));
    EXPECT_EQ(result->consumed, c.consumed);
  }
}

// STX, status A, status B, status C, six weight characters, six tare characters, CR.
std::string toledo_body(char weight_last = '4') {
  // 1 + 3 + 6 + 6 + 1 = 17 bytes, which puts CR at index 16; the weight field reads "  1234".
  return std::string("\x02\x24\x30\x20  123") + weight_last + "000000\r";
}

// 22 bytes in all, with a comma at index 7 and CR LF in the last two places.
const std::string kCasFixed = "ST,GS,1,2,   12.34kg\r\n";

}  // namespace

// The NCI reply is 13 bytes plus ETX, so 14 are consumed and 13 returned. Past 512 bytes without
// ETX the buffer goes away as an empty frame, which keeps it from growing without end.
TEST(EtxFramer, CutsBeforeEtxAndDiscardsEndlessReplies) {
  check_cases(etx_framer, {
                              {"empty", "", false, "", 0},
                              {"no ETX yet", "\n12.50lb\r\n", false, "", 0},
                              {"lone ETX", "\x03", true, "", 1},
                              {"NCI reply", "\n12.50lb\r\n  \r\x03\n1", true, "\n12.50lb\r\n  \r", 14},
                              {"512 bytes without ETX wait", std::string(512, 'x'), false, "", 0},
                              {"513 bytes without ETX are discarded", std::string(513, 'x'), true, "", 513},
                          });
}

TEST(ToledoFramer, ChoosesFrameLengthAndResynchronisesByteByByte) {
  const auto body = toledo_body();
  check_cases(toledo_framer, {
                                 {"empty", "", false, "", 0},
                                 {"16 bytes wait", body.substr(0, 16), false, "", 0},
                                 {"exactly 17 bytes", body, true, body, 17},
                                 {"next frame follows directly", body + "\x02", true, body, 17},
                                 {"checksum byte follows", body + "Q\x02", true, body + "Q", 18},
                                 {"leading noise byte", "x" + body, true, "", 1},
                                 {"STX without CR at 16", "\x02" + std::string(17, 'a'), true, "", 1},
                             });

  // Noise in front of a frame goes one byte per call, then the frame comes out whole.
  auto buffer = bytes("ab" + body + "Q");
  // From 20 bytes, "a" and "b" go as empty frames of one byte each; the remaining 18 are the body
  // and its checksum byte, as "Q" is not the STX of a next frame.
  std::vector<std::size_t> consumed;
  std::vector<std::uint8_t> last_frame;
  while (auto frame = toledo_framer(buffer)) {
    consumed.push_back(frame->consumed);
    last_frame = frame->bytes;
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(frame->consumed));
  }
  EXPECT_EQ(consumed, (std::vector<std::size_t>{1, 1, 18}));
  EXPECT_EQ(last_frame, bytes(body + "Q"));
  EXPECT_TRUE(buffer.empty());
}

// Without the comma at index 7 the same 22 bytes are cut as a line: CR LF is consumed but left out
// of the frame. Unlike etx_framer, overlong noise is handed on whole.
TEST(CasFramer, TakesTheFixedFrameOrFallsBackToLines) {
  check_cases(cas_framer,
              {
                  {"fixed frame with CR LF", kCasFixed + "US", true, kCasFixed, 22},
                  {"fixed frame without comma at 7", "ST,GS,1X2,   12.34kg\r\n", true, "ST,GS,1X2,   12.34kg", 22},
                  {"line of the HB models", "US,NT,+ 1.5 kg\r\nST", true, "US,NT,+ 1.5 kg", 16},
                  {"unfinished fixed frame waits", kCasFixed.substr(0, 21), false, "", 0},
                  {"long noise without LF", std::string(513, ','), true, std::string(513, ','), 513},
              });
}

TEST(CasFramer, OnlyTheFixedFrameParsesAsAWeight) {
  // The same bytes cut as a line lose CR LF and no longer read as the fixed layout.
  const auto fixed = cas_framer(bytes(kCasFixed));
  ASSERT_TRUE(fixed);
  const auto reading = parse_cas_frame(fixed->bytes, std::nullopt);
  ASSERT_EQ(reading.kind, FrameOutcome::Kind::Reading);
  EXPECT_DOUBLE_EQ(reading.reading.weight_g, 12340.0);

  const auto line = scale_line_splitter(bytes(kCasFixed));
  ASSERT_TRUE(line);
  EXPECT_EQ(parse_cas_frame(line->bytes, std::nullopt).kind, FrameOutcome::Kind::Invalid);
}

TEST(Framers, NeverStallOrOverrunOnArbitraryBuffers) {
  const std::vector<std::pair<const char*, Framer>> framers = {
      {"line", scale_line_splitter}, {"etx", etx_framer}, {"toledo", toledo_framer}, {"cas", cas_framer}};
  const std::vector<std::uint8_t> interesting = {0x02, 0x03, 0x0A, 0x0D, ',', 'S', 'T', ' ', '0'};
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    // One round in ten may reach 1100 bytes, so that the 512-byte limit comes into play. Mostly
    // delimiter bytes are drawn, since purely random ones would seldom form a frame.
    std::uniform_int_distribution<std::size_t> length_of(0, round % 10 == 0 ? 1100 : 40);
    std::vector<std::uint8_t> buffer(length_of(rng));
    for (auto& b : buffer) {
      b = rng() % 3 == 0 ? static_cast<std::uint8_t>(rng()) : interesting[rng() % interesting.size()];
    }
    for (const auto& [name, framer] : framers) {
      SCOPED_TRACE(name);
      // Draining the buffer the way the reader does must end, and leave at most 512 bytes waiting.
      auto rest = buffer;
      // At least one byte consumed per frame is what makes this loop end. The upper bound is
      // asserted before the erase, which would otherwise run past the buffer.
      while (auto frame = framer(rest)) {
        ASSERT_GE(frame->consumed, 1u);
        ASSERT_LE(frame->consumed, rest.size());
        ASSERT_LE(frame->bytes.size(), frame->consumed);
        rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(frame->consumed));
      }
      ASSERT_LE(rest.size(), kMaxUnterminatedFrame);
    }
  }
}
