// The test page PDF: read back by poppler, and its cross-reference table checked byte by byte.
#include "core/devices/printer/test_page.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <poppler-document.h>
#include <poppler-page.h>

#include "tests/fakes/test_clock.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::devices {
namespace {

// Checks the test page PDF in two ways: poppler loads it and reads back the page size and the
// text, and the raw bytes are searched to compare the table offsets and the stream length with
// what is really there. The fixture fixes both the time zone and the clock, so the printed time is
// known in advance. A separate table covers the text escaping.
class TestPageTest : public ::testing::Test {
 protected:
  // The tz member is set by the time SetUp runs, so tzset picks up UTC here. Without it the C
  // library could go on using a zone it had read earlier.
  void SetUp() override { ::tzset(); }
  testing::ScopedEnv tz{"TZ", "UTC"};
  // 2024-03-05 06:07:08 UTC
  TestClock clock{WallTime{std::chrono::seconds{1709618828}}};
};

TEST_F(TestPageTest, PopplerReadsOnePageWithTheFourLines) {
  const std::string pdf = build_test_page_pdf("Desk (3)", "Quillory Corvane - Test Page", clock);
  ASSERT_TRUE(pdf.starts_with("%PDF-"));
  // The document reads from pdf's own buffer, so pdf must stay alive and unchanged for as long as
  // doc is used.
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
  ASSERT_NE(doc, nullptr);
  ASSERT_EQ(doc->pages(), 1);
  // create_page hands ownership of the page to the caller, hence the unique_ptr.
  std::unique_ptr<poppler::page> page(doc->create_page(0));
  ASSERT_NE(page, nullptr);
  const auto box = page->page_rect(poppler::media_box);
  EXPECT_EQ(box.width(), 612);
  EXPECT_EQ(box.height(), 792);
  const auto bytes = page->text().to_utf8();
  const std::string text(bytes.begin(), bytes.end());
  for (const char* line : {"Quillory Corvane - Test Page", "Printer: Desk (3)", "Time: 2024-03-05 06:07:08",
                           "If you can read this page, document printing works."}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;
  }
}

TEST_F(TestPageTest, OffsetsAndLengthAreExact) {
  const std::string pdf = build_test_page_pdf("打印机 A", "T", clock);
  // The added 1 skips the line break, so the offset points at the "x". If nothing is found, npos +
  // 1 wraps to 0, which is what the next check compares against.
  const auto xref = pdf.find("\nxref\n") + 1;
  ASSERT_NE(xref, std::string::npos + 1);
  // startxref points at the table.
  std::smatch start;
  ASSERT_TRUE(std::regex_search(pdf, start, std::regex("startxref\n(\\d+)\n%%EOF\n$")));
  EXPECT_EQ(std::stoul(start[1]), xref);
  // Each of the five entries is 20 bytes and points at its object's header line.
  const std::string table = pdf.substr(xref);
  ASSERT_TRUE(table.starts_with("xref\n0 6\n0000000000 65535 f \n"));
  for (int k = 1; k <= 5; ++k) {
    // "xref" and "0 6" with their line breaks take 9 bytes, and entry 0 takes the next 20. Entry 1
    // therefore starts at 29 and entry 5 at 109.
    const std::string entry = table.substr(9 + 20 * static_cast<std::size_t>(k), 20);
    ASSERT_EQ(entry.substr(10), " 00000 n \n") << entry;
    const auto offset = std::stoul(entry.substr(0, 10));
    // The 6 is the length of " 0 obj", added to the digits of the object number.
    EXPECT_EQ(pdf.substr(offset, std::to_string(k).size() + 6), std::to_string(k) + " 0 obj") << k;
  }
  // /Length counts the stream's bytes exactly.
  std::smatch length;
  ASSERT_TRUE(std::regex_search(pdf, length, std::regex("<< /Length (\\d+) >>\nstream\n")));
  // The end of the match is the first byte after the line break that follows "stream". The break
  // before "endstream" is not part of the length either.
  const auto begin = static_cast<std::size_t>(length.position(0) + length.length(0));
  const auto end = pdf.find("\nendstream", begin);
  EXPECT_EQ(end - begin, std::stoul(length[1]));
  // One question mark per Chinese character; the stream has no final line break.
  const std::string stream = pdf.substr(begin, end - begin);
  EXPECT_NE(stream.find("(Printer: ??? A) Tj ET\n"), std::string::npos) << stream;
  EXPECT_TRUE(stream.ends_with("document printing works.) Tj ET"));
}

TEST(PdfEscapeTest, Table) {
  // Brackets and backslashes get a backslash. What lies outside printable ASCII becomes one
  // question mark per character, not per byte: "é" is two bytes but gives one. "~" (0x7E) is the
  // last character kept.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Desk (3)", "Desk \\(3\\)"},
      {"a\\b", "a\\\\b"},
      {"标签机", "???"},
      {"tab\there\n", "tab?here?"},
      {"~ ok", "~ ok"},
      {"é", "?"},
      {"\x7f", "?"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(pdf_escape_text(in), out) << in;
}

}  // namespace
}  // namespace corvane::devices
