// Spooler jobs refused before any queue is looked up, and the job option tables.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/devices/printer/spooler_transport.hpp"
#include "core/env/env_snapshot.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/printer/printer_test_util.hpp"
#include "tests/unit/printer/spooler_test_util.hpp"

namespace corvane::devices {
namespace {

using corvane::testing::build_pdf;
using corvane::testing::ScopedEnv;
using corvane::testing::small_pages;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// Drives print_document_windows into the failures that must come before the queue lookup.
// CUPS_SERVER names a socket path inside the test's own directory and the queue does not exist, so
// a check made too late would show up as the queue error instead of the expected one. The print()
// helper fixes the options and the cancel flag, leaving the document and the engine seam to vary.
// The plain tests after the fixture check the option functions and the transport registration
// without printing.
class SpoolerRefusalTest : public ::testing::Test {
 protected:
  PrintResult print(const std::string& path, SpoolerSeams seams = {}) {
    seams.log = [](std::string_view) {};
    return print_document_windows(corvane::testing::printer_entry("spooler", "no_such_queue", "document"), path,
                                  {"a4", "long", 1, {}}, std::make_shared<std::atomic<bool>>(false), seams);
  }
  // Must stay above server, whose initializer reads dir.path(); members are initialized in the
  // order they are declared.
  TempDir dir;
  // No server answers here: reaching the queue lookup would fail with "打开打印机失败".
  ScopedEnv server{"CUPS_SERVER", (dir.path() / "absent.sock").c_str()};
};

TEST_F(SpoolerRefusalTest, MoreThanAThousandPagesFailBeforeTheQueueIsLookedUp) {
  auto path = dir / "long.pdf";
  // One page over the limit; AThousandPagesPrint holds the accepted side of the boundary.
  write_file(path, build_pdf(small_pages(1001)));
  auto result = print(path.string());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            PrintError::doc_failed("单据页数太多（共 1001 页），已取消打印；请拆分后分批打印（一次最多 1000 页）"));
}

TEST_F(SpoolerRefusalTest, ATruncatedPdfIsInvalidWithTheEnginesText) {
  auto path = dir / "cut.pdf";
  std::string whole = build_pdf(small_pages(3));
  // The first 40 bytes end inside the catalog object: the header takes 9, "1 0 obj" and its line
  // break 8, and the catalog needs 33 more. No cross-reference table or trailer is left.
  write_file(path, whole.substr(0, 40));
  auto result = print(path.string());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), PrintError::Kind::DocInvalidPdf);
  const std::string prefix = "单据文件打开失败，请重试；还不行改用浏览器打印（";
  const std::string& text = result.error().text();
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  ASSERT_TRUE(text.ends_with("）")) << text;
  // The lengths are in bytes. The closing full-width bracket takes three bytes in UTF-8, so its
  // size is measured instead of being taken as 1.
  const std::string engine_text = text.substr(prefix.size(), text.size() - prefix.size() - std::string("）").size());
  // Opening the same file directly supplies the expected reason, so the test does not depend on
  // the wording of the PDF library.
  auto direct = poppler_engine()->open(path);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(engine_text, direct.error());
  EXPECT_FALSE(engine_text.empty());
}

TEST_F(SpoolerRefusalTest, ADocumentWithoutPagesIsInvalid) {
  auto path = dir / "empty.pdf";
  // An empty page list still gives a well-formed file with /Count 0. It gets past opening and is
  // refused for its page count, with a different message from the truncated file.
  write_file(path, build_pdf({}));
  auto result = print(path.string());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), PrintError::doc_invalid_pdf("单据文件没有可打印的页面"));
}

TEST_F(SpoolerRefusalTest, AMissingOrBrokenEngineIsReported) {
  struct Case {
    // A null pointer means no engine was found; an unexpected string means one was found but could
    // not be loaded. Both end as doc_engine_missing, and the load error is quoted in the text.
    PdfEngineLocation located;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::shared_ptr<PdfEngine>{}, "打印组件缺失，请重装 Corvane，或先用浏览器打印"},
      {std::unexpected(std::string("libpoppler.so: cannot open shared object file")),
       "打印组件加载失败（libpoppler.so: cannot open shared object file），请重装 Corvane，或先用浏览器打印"},
  };
  auto path = dir / "doc.pdf";
  write_file(path, build_pdf(small_pages(1)));
  for (const auto& c : cases) {
    SpoolerSeams seams;
    seams.locate = [located = c.located] { return located; };
    auto result = print(path.string(), seams);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), PrintError::doc_engine_missing(c.text));
  }
}

TEST(SpoolerOptions, MediaSidesAndCopies) {
  EXPECT_EQ(spooler_media("a4"), "iso_a4_210x297mm");
  EXPECT_EQ(spooler_media("letter"), "na_letter_8.5x11in");
  // Names match exactly and in lower case; an unknown one gives no media instead of a default
  // paper.
  for (const char* other : {"A4", "Letter", "", "a5", "4x6"}) EXPECT_EQ(spooler_media(other), std::nullopt) << other;
  EXPECT_EQ(spooler_sides("long"), "two-sided-long-edge");
  EXPECT_EQ(spooler_sides("short"), "two-sided-short-edge");
  for (const char* other : {"", "none", "LONG", "simplex"}) EXPECT_EQ(spooler_sides(other), "one-sided") << other;
  // 4000000000 does not fit a signed 32-bit int and would turn negative if narrowed before the
  // clamp, so it has to be limited while still unsigned.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> copies = {{0, 1},    {1, 1},    {2, 2},           {99, 99},
                                                                       {100, 99}, {150, 99}, {4000000000u, 99}};
  for (auto [in, out] : copies) EXPECT_EQ(clamp_copies(in), out) << in;
}

TEST(SpoolerOptions, CopiesSupported) {
  struct Case {
    std::uint32_t copies;
    std::optional<int> bound;
    bool supported;
  };
  // A single copy is supported whatever the bound says. More copies need a bound that is present
  // and at least as large: 3 with 3 passes, 3 with 2 does not, and a missing or negative bound
  // counts as unsupported.
  const std::vector<Case> cases = {
      {1, std::nullopt, true},  {1, 1, true},   {3, 1, false}, {3, 3, true}, {3, 2, false}, {99, 9999, true},
      {2, std::nullopt, false}, {2, -1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spooler_copies_supported(c.copies, c.bound), c.supported)
        << c.copies << " / " << (c.bound ? std::to_string(*c.bound) : "missing");
  }
}

TEST(SpoolerRegistration, OnlyAContextGivenTheTransportHasOne) {
  // A default context has no spooler; the transport has to be put into it explicitly.
  EXPECT_FALSE(detail::spooler_of(PrinterContext{}));
  EXPECT_TRUE(detail::spooler_of(PrinterContext{.spooler = spooler_printing_transport()}));
}

}  // namespace
}  // namespace corvane::devices
