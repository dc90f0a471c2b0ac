// Diagnostic bundles: which log lines of which files in which order, and the redaction and size cut
// before a bundle leaves.
#include "core/diag/diag_bundle.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/logging/hub_log.hpp"
#include "core/logging/redaction.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::diag {
namespace {

namespace fs = std::filesystem;

// Tests the two steps behind a diagnostic bundle separately: gathering log lines from a folder,
// and masking and shortening the text. The gathering tests write log files through the
// DiagBundleText fixture, build the bundle and compare the lines that body_lines cuts out of it.
// The redaction tests need no folder and hand literal text to redact_bundle_text. This constant is
// the header expected for a 24 hour request, line feed included, so a bundle without selected
// lines still ends in one.
const std::string kHeader24 = "[diag segment: last 24h requested; extracted diag/ERROR/WARN lines, newest 2000 max]\n";

// The lines of a bundle after its header.
std::vector<std::string> body_lines(const std::string& bundle) {
  // Splits at line feeds only, so a carriage return left in by the builder would show up in the
  // comparisons. A final line feed adds no empty last entry, but a blank line in the middle does.
  // Without any line feed, npos + 1 wraps to 0 and the whole text comes back as one line.
  std::vector<std::string> out;
  const std::size_t header_end = bundle.find('\n');
  std::size_t start = header_end + 1;
  while (start < bundle.size()) {
    const std::size_t lf = bundle.find('\n', start);
    out.push_back(bundle.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return out;
}

class DiagBundleText : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& text) const { testing::write_file(dir_.path() / name, text); }
  // The hours appear in the header. The tests expect log lines with fixed dates whatever day they
  // run, so no line may be dropped for its age.
  std::string bundle(std::uint32_t hours = 24) const { return build_diag_bundle_text(dir_.path(), hours); }

  testing::TempDir dir_;
};

TEST_F(DiagBundleText, WithoutLogFilesTheBundleIsTheHeaderAlone) {
  EXPECT_EQ(bundle(), kHeader24);
  EXPECT_EQ(bundle(6), "[diag segment: last 6h requested; extracted diag/ERROR/WARN lines, newest 2000 max]\n");
  EXPECT_EQ(build_diag_bundle_text(dir_.path() / "absent", 24), kHeader24);
}

TEST_F(DiagBundleText, SelectsDiagInAnyCaseAndUpperCaseLevelsOnly) {
  // WARNING is selected through the WARN inside it, and Diag or DIAG in any case, but "error:",
  // "Warning" and "Error" do not count as levels. The CRLF line must lose its carriage return, and
  // the last line counts though nothing ends it.
  write("hub.log",
        "2026-03-01 08:00:00.001 INFO corvane: Diag upload ok\r\n"
        "2026-03-01 08:00:00.002 INFO corvane: error: x\n"
        "\n"
        "2026-03-01 08:00:00.003  WARN corvane: printer slow\n"
        "2026-03-01 08:00:00.004 ERROR corvane: print failed\n"
        "2026-03-01 08:00:00.005 INFO corvane: Warning and Error in words\n"
        "2026-03-01 08:00:00.006 INFO corvane::DIAG::x: started\n"
        "\r\n"
        "trailing WARNING without a line feed");
  EXPECT_EQ(body_lines(bundle()), (std::vector<std::string>{
                                      "2026-03-01 08:00:00.001 INFO corvane: Diag upload ok",
                                      "2026-03-01 08:00:00.003  WARN corvane: printer slow",
                                      "2026-03-01 08:00:00.004 ERROR corvane: print failed",
                                      "2026-03-01 08:00:00.006 INFO corvane::DIAG::x: started",
                                      "trailing WARNING without a line feed",
                                  }));
}

TEST_F(DiagBundleText, FilesAreReadNumberedThenDatedOldestFirstThenTheCurrentLog) {
  write("hub.log", "WARN current\n");
  write("hub-2026-03-01.log", "WARN dated 03-01\n");
  // The suffix has to be compared as a number: sorted as text, -10 would come before -2, and both
  // before the file without a suffix, since '-' sorts below '.'.
  write("hub-2026-03-01-10.log", "WARN dated 03-01 tenth\n");
  write("hub-2026-03-01-2.log", "WARN dated 03-01 second\n");
  write("hub-2026-02-27.log", "WARN dated 02-27\n");
  write("hub.log.1", "WARN numbered 1\n");
  write("hub.log.4", "WARN numbered 4\n");
  write("hub.log.2", "WARN numbered 2\n");
  write("other.log", "WARN not a hub log\n");
  EXPECT_EQ(body_lines(bundle()), (std::vector<std::string>{
                                      "WARN numbered 4",
                                      "WARN numbered 2",
                                      "WARN numbered 1",
                                      "WARN dated 02-27",
                                      "WARN dated 03-01",
                                      "WARN dated 03-01 second",
                                      "WARN dated 03-01 tenth",
                                      "WARN current",
                                  }));
}

TEST_F(DiagBundleText, KeepsTheNewestTwoThousandSelectedLinesInReadingOrder) {
  // 2500 selected lines across three files, with unselected lines between them.
  const char* files[] = {"hub-2026-02-28.log", "hub-2026-03-01.log", "hub.log"};
  int n = 0;
  for (const char* file : files) {
    std::string text;
    for (int i = 0; i < 834 && n < 2500; ++i, ++n) text += fmt::format("INFO noise {}\nERROR line {}\n", n, n);
    write(file, text);
  }
  ASSERT_EQ(n, 2500);
  const std::vector<std::string> lines = body_lines(bundle());
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.front(), "ERROR line 500");
  EXPECT_EQ(lines[1500], "ERROR line 2000");
  EXPECT_EQ(lines.back(), "ERROR line 2499");
}

TEST_F(DiagBundleText, AFileWithOneInvalidByteOrThatCannotBeReadAddsNothing) {
  write("hub.log.1", "WARN numbered kept\n");
  write("hub-2026-03-01.log", "WARN before the bad byte\nWARN bad \xff byte\nWARN after it\n");
  fs::create_directory(dir_.path() / "hub.log");  // exists but does not read
  EXPECT_EQ(body_lines(bundle()), (std::vector<std::string>{"WARN numbered kept"}));

  // The same in a file read in several pieces: the bad byte far past the first megabyte.
  std::string big;
  while (big.size() < 3 * 1024 * 1024) big += "2026-03-01 08:00:00.000  WARN corvane: filler line of the big file\n";
  // Lead byte C3 needs a continuation byte and gets a space. Far more than 2000 valid WARN lines
  // precede it, and they must be discarded without having pushed out the older numbered line.
  write("hub-2026-03-01.log", big + "WARN \xc3 cut character\n" + big);
  EXPECT_EQ(body_lines(bundle()), (std::vector<std::string>{"WARN numbered kept"}));
}

TEST_F(DiagBundleText, LinesThatCrossReadPiecesStayWhole) {
  // Lines of 1000 bytes do not divide the read size, so many of them straddle two pieces.
  std::string big;
  std::vector<std::string> expected;
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) {
    std::string line = fmt::format("WARN {:06} ", i);
    line += std::string(1000 - line.size(), 'a' + i % 26);
    big += line + (i % 2 ? "\r\n" : "\n");
    expected.push_back(line);
  }
  write("hub.log", big);
  // With line ends the lines take 1001 or 1002 bytes, so the loop makes 3142 of them and the first
  // 1142 fall outside the newest 2000. The subtraction needs at least 2000 entries, so the text
  // cannot be made much smaller.
  expected.erase(expected.begin(), expected.end() - 2000);
  EXPECT_EQ(body_lines(bundle()), expected);
}

TEST(DiagBundleHome, TheProgramsBundleReadsTheHubHomeFolder) {
  testing::TempDir home;
  testing::ScopedEnv at("HOME", home.path().c_str());
  fs::create_directories(logging::hub_home_dir());
  testing::write_file(logging::hub_home_dir() / "hub.log", "ERROR from home\n");
  EXPECT_EQ(build_diag_bundle(24), kHeader24 + "ERROR from home");
}

// ---- redaction and the size cut ----

TEST(DiagBundleRedaction, EveryLineIsMaskedAndLineEndsBecomeLineFeeds) {
  const std::string text =
      kHeader24 +
      "WARN GET https://api.example.test/v1/x?token=abc&b=2 failed\r\nWARN 读取 C:\\Users\\user1\\AppData\\Roaming\\x\\config.toml 失败\r\nERROR sync: token=tk_live_1 next\nWARN request headers x-hub-device-proof: 9b74c9897bac770ffc029102a200c5de\nWARN relay session=Zx81kq2p closed\nWARN plain line\r\n";
  EXPECT_EQ(
      redact_bundle_text(text),
      "[diag segment: last 24h requested; extracted diag/ERROR/WARN lines, newest 2000 max]\nWARN GET https://api.example.test/v1/x?[redacted] failed\nWARN 读取 config.toml 失败\nERROR sync: token=*** next\nWARN request headers x-hub-device-proof: ***\n[redacted]\nWARN plain line");
  // A form only the residue check knows (the session above) drops the line; the others are masked
  // as the outgoing rules mask them.
  EXPECT_EQ(redact_bundle_text("WARN a line\nWARN b=1\n"), logging::redact_outgoing_text("WARN a line\nWARN b=1"));
  EXPECT_EQ(redact_bundle_text(""), "");
  EXPECT_EQ(redact_bundle_text("a\r\n\r\nb"), "a\n\nb");
}

TEST(DiagBundleRedaction, ABundleOverTheLimitIsCutAtACharacterBoundary) {
  constexpr std::size_t kLimit = 921'600;
  // Lines no rule touches, so bytes stand where they were.
  std::string line = "WARN " + std::string(94, 'q') + "\n";
  // Each line is 100 bytes: 9215 of them make 921500, and 99 more letters bring head to 921599,
  // one byte short of the limit.
  std::string head;
  while (head.size() + line.size() <= kLimit - 1) head += line;
  head += std::string(kLimit - 1 - head.size(), 'q');
  ASSERT_EQ(head.size(), kLimit - 1);

  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  std::string million = head + "诊";  // its three bytes straddle the limit
  while (million.size() < 1'000'000) million += line;
  million.resize(1'000'000);
  // In the first case one of the character's three bytes would fit, so the cut falls back to
  // 921599. In the third the input has 921601 bytes but loses its final line feed before it is
  // measured, so nothing is cut.
  const Case cases[] = {
      {"a character across the limit is left out whole", million, head + "\n[truncated]"},
      {"exactly the limit stays whole", head + "q", head + "q"},
      {"exactly the limit with a final line feed", head + "q\n", head + "q"},
      {"one byte more is cut", head + "qq", head + "q\n[truncated]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = redact_bundle_text(c.text);
    // The marker and its line feed add 12 bytes on top of the limit; the last case reaches exactly
    // 921612.
    EXPECT_LE(out.size(), kLimit + 12);
    EXPECT_EQ(out.size(), c.expected.size());
    // A failing EXPECT_EQ would print both texts, each around 900 KB.
    EXPECT_TRUE(out == c.expected);
  }
}

}  // namespace
}  // namespace corvane::diag
