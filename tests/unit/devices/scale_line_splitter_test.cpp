/*
 * Checks how received bytes are cut into lines: the first LF ends a line, CRs directly before it
 * are dropped, and the count of consumed bytes covers both. The splitter works on a buffer that
 * the caller owns, so the caller must erase the consumed bytes before asking again. Without an LF
 * it waits until the buffer holds more than 512 bytes, then hands over everything unchanged.
 */
#include "core/devices/scale/scale_line_splitter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace corvane::devices;

namespace {

std::vector<std::uint8_t> splitter_bytes(const std::string& text) { return {text.begin(), text.end()}; }

struct SplitCase {
  const char* name;
  std::string buffer;
  bool frame;
  std::string expected;
  std::size_t consumed;
};

}  // namespace

TEST(ScaleLineSplitter, CutsOneLineAsTheTableSays) {
  // The LF lies past the 512-byte limit and must still be found: bytes 0 to 547 are the line, the
  // CRs at 548 and 549 go, and 551 bytes are consumed.
  std::string long_line(600, 'w');
  long_line[548] = '\r';
  long_line[549] = '\r';
  long_line[550] = '\n';
  const std::vector<SplitCase> cases = {
      {"empty", "", false, "", 0},
      {"lone CR", "\r", false, "", 0},
      {"lone LF", "\n", true, "", 1},
      {"CR LF", "\r\n", true, "", 2},
      {"CR CR LF", "\r\r\n", true, "", 3},
      {"text CR LF", "abc\r\n", true, "abc", 5},
      {"text CR CR LF", "abc\r\r\n", true, "abc", 6},
      {"CR inside a line stays", "ab\rcd\n", true, "ab\rcd", 6},
      {"two lines give the first", "one\r\ntwo\r\n", true, "one", 5},
      {"unfinished line waits", "two", false, "", 0},
      {"other bytes pass", std::string("\0\xff \t\n", 5), true, std::string("\0\xff \t", 4), 5},
      {"512 bytes without LF wait", std::string(512, 'x'), false, "", 0},
      {"513 bytes without LF come out whole", std::string(512, 'x') + "\r", true, std::string(512, 'x') + "\r", 513},
      {"LF at 550 of 600", long_line, true, long_line.substr(0, 548), 551},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto buffer = splitter_bytes(c.buffer);
    const auto result = scale_line_splitter(buffer);
    ASSERT_EQ(result.has_value(), c.frame);
    if (!c.frame) continue;
    EXPECT_EQ(result->bytes, splitter_bytes(c.expected));
    EXPECT_EQ(result->consumed, c.consumed);
  }
}

TEST(ScaleLineSplitter, CallerGetsEachLineInTurnFromWhatItKeeps) {
  auto buffer = splitter_bytes("one\r\ntwo\r\nthr");
  std::vector<std::string> lines;
  while (auto frame = scale_line_splitter(buffer)) {
    lines.emplace_back(frame->bytes.begin(), frame->bytes.end());
    // Dropping exactly the consumed bytes lets the loop move on and end. The first pass removes
    // the 5 bytes of "one" with its CR LF; "thr" has no LF, so it stays for later input.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(frame->consumed));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(buffer, splitter_bytes("thr"));
  buffer.push_back('\n');
  const auto last = scale_line_splitter(buffer);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->bytes, splitter_bytes("thr"));
}

TEST(ScaleLineSplitter, CrOnlyDeviceGathersUntilTheBufferIsFull) {
  std::vector<std::uint8_t> buffer;
  const auto line = splitter_bytes("ST,+12.5 kg\r");
  // The line is 12 bytes, so 42 copies (504 bytes) still wait and the 43rd makes 516, which passes
  // the limit.
  while (buffer.size() + line.size() <= 512) {
    buffer.insert(buffer.end(), line.begin(), line.end());
    ASSERT_FALSE(scale_line_splitter(buffer)) << buffer.size();
  }
  buffer.insert(buffer.end(), line.begin(), line.end());
  const auto frame = scale_line_splitter(buffer);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bytes, buffer);
  EXPECT_EQ(frame->consumed, buffer.size());
  EXPECT_EQ(frame->bytes.back(), '\r');
}
