// Document printing on a private cupsd: what reaches the queue's device, the job's options, the page
// limit, cancelling between pages, copies made by repeated jobs, and refusals before anything is queued.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/devices/printer/spooler_transport.hpp"
#include "tests/support/cupsd_fixture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/printer/printer_test_util.hpp"
#include "tests/unit/printer/spooler_test_util.hpp"

namespace corvane::devices {
namespace {

using namespace std::chrono_literals;
using corvane::testing::build_pdf;
using corvane::testing::parse_pwg;
using corvane::testing::PrivateCupsd;
using corvane::testing::small_pages;
using corvane::testing::TempDir;
using corvane::testing::TestPdfPage;

// Prints generated PDFs through print_document_windows on a private cupsd and judges the run from
// three sides: the returned PrintResult, the job records read back from the scheduler, and the
// bytes that reached the queue's catcher. Tests go through the fixture's print(), which supplies a
// log sink and the shared cancel flag. Where a job's state or options matter, they wait for it to
// become final before reading them. Seams replace single steps, such as the copies bound or the
// engine lookup, to force cancellation, repeated jobs and refusals.
constexpr const char* kQueue = "desk_docs";

// The mutex and the vector sit behind shared pointers so that a logger handed out by fn() keeps
// them alive by itself and can outlive this struct.
struct Lines {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  PrinterLogFn fn() {
    // Captures copies of the two pointers rather than this. The lock allows a line to be logged
    // from one thread while another calls containing().
    return [mutex = mutex, lines = lines](std::string_view line) {
      std::lock_guard lock(*mutex);
      lines->emplace_back(line);
    };
  }
  // Matches by substring and returns copies made under the lock, so a test can count the hits
  // without holding on to the shared vector.
  std::vector<std::string> containing(std::string_view part) const {
    std::lock_guard lock(*mutex);
    std::vector<std::string> out;
    for (const auto& line : *lines) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }
};

class SpoolerPrintTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies may rely on a running
  // cupsd and an existing kQueue.
  void SetUp() override {
    ASSERT_EQ(cupsd.error(), "");
    auto added = cupsd.add_raw_queue(kQueue);
    ASSERT_TRUE(added.has_value()) << added.error().text;
  }

  std::string write_pdf(const std::vector<TestPdfPage>& pages, const std::string& name = "doc.pdf") {
    auto path = dir / name;
    corvane::testing::write_file(path, build_pdf(pages));
    return path.string();
  }

  // Seams come in by value, so filling in a missing log sink leaves the caller's copy alone. A
  // sink the caller did set is kept.
  PrintResult print(const std::string& path, DocPrintOptions options, SpoolerSeams seams = {},
                    std::string queue = kQueue) {
    if (!seams.log) seams.log = lines.fn();
    return print_document_windows(corvane::testing::printer_entry("cups", std::move(queue), "document"), path, options,
                                  cancel, seams);
  }

  // A failed listing is recorded as a test failure but returns an empty vector, so callers still
  // have to assert the size before indexing.
  std::vector<corvane::testing::CupsJob> jobs() {
    auto all = cupsd.jobs();
    EXPECT_TRUE(all.has_value());
    return all ? *all : std::vector<corvane::testing::CupsJob>{};
  }

  // Declared first and therefore destroyed last, after the temporary directory, the log lines and
  // the fixture's hold on the cancel flag.
  PrivateCupsd cupsd;
  TempDir dir;
  Lines lines;
  // Starts as false for each test because gtest builds a new fixture every time. It is shared so
  // that a seam can raise it while print() is running.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(SpoolerPrintTest, TwoLetterPagesArriveAsPwgRasterWithTheText) {
  TestPdfPage page{612, 792, true, 0};
  auto result = print(write_pdf({page, page}), {"letter", "none", 1, {}});
  ASSERT_TRUE(result.has_value()) << result.error().debug_text();

  auto listed = jobs();
  ASSERT_EQ(listed.size(), 1u);
  auto done = cupsd.wait_job_final(listed[0].id);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->state, corvane::testing::kJobCompleted);
  EXPECT_EQ(done->name, "Quillory Document");
  // The wait has to come before received().at(0), which would throw if no document had arrived
  // yet.
  ASSERT_TRUE(cupsd.catcher().wait_for(1));
  auto parsed = parse_pwg(cupsd.catcher().received().at(0));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 2u);
  for (const auto& pwg : *parsed) {
    EXPECT_EQ(pwg.media_class, "PwgRaster");
    // A 612 x 792 pt page at 300 dpi is 612 / 72 * 300 = 2550 pixels wide and 792 / 72 * 300 =
    // 3300 high.
    EXPECT_EQ(pwg.width, 2550u);
    EXPECT_EQ(pwg.height, 3300u);
    EXPECT_EQ(pwg.xres, 300u);
    EXPECT_EQ(pwg.yres, 300u);
    // The text line sits 740..690 pt from the bottom: rows 216..425 at 300 dpi.
    EXPECT_GT(pwg.dark_in(250, 200, 2550, 440), 2000u);
    // The bands above and below the text must hold no dark pixel at all, so a page that arrives
    // flipped or shifted down fails even if the text itself is drawn.
    EXPECT_EQ(pwg.dark_in(0, 0, 2550, 190), 0u);
    EXPECT_EQ(pwg.dark_in(0, 460, 2550, 3300), 0u);
  }
  EXPECT_EQ(lines.containing("cups: 第 1/1 次发送完成（2 页）").size(), 1u);
  EXPECT_EQ(lines.containing("共 2 页").size(), 1u);
}

TEST_F(SpoolerPrintTest, JobOptionsFollowPaperDuplexAndCopies) {
  struct Case {
    DocPrintOptions options;
    // Empty when the paper name is not in the media table; the job then carries no media option.
    std::optional<std::string> media;
    std::string sides;
    int copies;
  };
  // The copies run through the clamp as well: 0 becomes 1, 150 becomes 99 and 3 stays 3. "A4" in
  // capitals is not a known paper, hence the missing media.
  const std::vector<Case> cases = {
      {{"a4", "long", 0, {}}, "iso_a4_210x297mm", "two-sided-long-edge", 1},
      {{"A4", "short", 150, {}}, std::nullopt, "two-sided-short-edge", 99},
      {{"letter", "none", 3, {}}, "na_letter_8.5x11in", "one-sided", 3},
  };
  auto path = write_pdf(small_pages(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.paper + "/" + c.options.duplex);
    auto result = print(path, c.options);
    ASSERT_TRUE(result.has_value()) << result.error().debug_text();
    auto listed = jobs();
    ASSERT_FALSE(listed.empty());
    // Jobs pile up over the loop, so this case's job is taken from the back. That relies on the
    // fixture listing jobs in the order they were made.
    auto done = cupsd.wait_job_final(listed.back().id);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->state, corvane::testing::kJobCompleted);
    EXPECT_EQ(done->media, c.media);
    EXPECT_EQ(done->sides, c.sides);
    EXPECT_EQ(done->copies, c.copies);
  }
  // Three prints give three jobs, although they ask for 1, 99 and 3 copies: here copies travel as
  // a job option and not as repeated jobs.
  EXPECT_EQ(jobs().size(), cases.size());
}

TEST_F(SpoolerPrintTest, AThousandPagesPrint) {
  // 1000 is the largest page count accepted; SpoolerRefusalTest covers 1001.
  auto result = print(write_pdf(small_pages(1000)), {"", "", 1, {}});
  ASSERT_TRUE(result.has_value()) << result.error().debug_text();
  ASSERT_TRUE(cupsd.catcher().wait_for(1, 60s));
  auto parsed = parse_pwg(cupsd.catcher().received().at(0));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 1000u);
  // 72 pt is one inch, so the last page is 300 x 300 pixels at 300 dpi.
  EXPECT_EQ(parsed->back().width, 300u);
  EXPECT_EQ(parsed->back().height, 300u);
}

TEST_F(SpoolerPrintTest, CancelBetweenPagesCancelsTheJob) {
  SpoolerSeams seams;
  std::vector<int> sent;
  // The page index counts from 0. Raising the flag after index 1 leaves pages 2, 3 and 4 unsent,
  // which the check on sent confirms.
  seams.page_sent = [&sent, cancel = cancel](int, int index) {
    sent.push_back(index);
    if (index == 1) cancel->store(true);
  };
  auto result = print(write_pdf(small_pages(5)), {"a4", "long", 1, {}}, seams);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), PrintError::doc_failed("打印已停止：等待太久已取消，纸没打全请重新打印"));
  EXPECT_EQ(sent, (std::vector<int>{0, 1}));
  auto listed = jobs();
  ASSERT_EQ(listed.size(), 1u);
  auto done = cupsd.wait_job_final(listed[0].id);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->state, corvane::testing::kJobCanceled);
  // Two pages had gone to the scheduler before the cancel, yet the device must receive nothing.
  // Checking after the final state keeps a late delivery from slipping past.
  EXPECT_TRUE(cupsd.catcher().received().empty());
}

TEST_F(SpoolerPrintTest, CopiesTheQueueCannotMakeAreSentAsOneJobEach) {
  SpoolerSeams seams;
  std::vector<std::optional<int>> seen_bounds;
  // Receives the bound read from the queue and returns the one to use instead. With 1 returned, 3
  // copies exceed the bound and the print falls back to one job per copy.
  seams.copies_upper_bound = [&](std::optional<int> from_queue) {
    seen_bounds.push_back(from_queue);
    return std::optional<int>(1);
  };
  auto result = print(write_pdf(small_pages(2)), {"a4", "none", 3, {}}, seams);
  ASSERT_TRUE(result.has_value()) << result.error().debug_text();
  // The bound is asked for once per print, not once per pass.
  ASSERT_EQ(seen_bounds.size(), 1u);
  EXPECT_TRUE(seen_bounds[0].has_value());  // the queue's own copies-supported was read
  EXPECT_EQ(lines.containing("copies=3 copies_supported=false paper=a4 duplex=none").size(), 1u);
  for (int pass = 1; pass <= 3; ++pass) {
    EXPECT_EQ(lines.containing(fmt::format("cups: 第 {}/3 次发送完成（2 页）", pass)).size(), 1u) << pass;
  }
  auto listed = jobs();
  ASSERT_EQ(listed.size(), 3u);
  for (const auto& job : listed) {
    auto done = cupsd.wait_job_final(job.id);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->state, corvane::testing::kJobCompleted);
    // Each repeated job must ask for a single copy; three jobs of three copies would print nine
    // sets.
    EXPECT_EQ(done->copies, 1);
  }
  ASSERT_TRUE(cupsd.catcher().wait_for(3));
}

// Counts what the engine is asked to render, around the real engine.
class CountingEngine final : public PdfEngine {
 public:
  std::string describe() const override { return "counting"; }
  std::expected<std::unique_ptr<PdfDocument>, std::string> open(const std::filesystem::path& path) override {
    auto doc = poppler_engine()->open(path);
    if (!doc) return std::unexpected(doc.error());
    // The wrapper document shares the counter with the engine, so the count can still be read
    // after the document is gone.
    return std::unique_ptr<PdfDocument>(std::make_unique<Doc>(std::move(*doc), renders));
  }
  std::shared_ptr<std::atomic<int>> renders = std::make_shared<std::atomic<int>>(0);

 private:
  class Doc final : public PdfDocument {
   public:
    Doc(std::unique_ptr<PdfDocument> inner, std::shared_ptr<std::atomic<int>> renders)
        : inner_(std::move(inner)), renders_(std::move(renders)) {}
    int page_count() const override { return inner_->page_count(); }
    std::expected<PdfPageSize, std::string> page_size(int index) override { return inner_->page_size(index); }
    std::expected<PdfBitmap, std::string> render(int index, int width, int height) override {
      // Counted before the inner call, so a render that fails is counted too.
      ++*renders_;
      return inner_->render(index, width, height);
    }

   private:
    std::unique_ptr<PdfDocument> inner_;
    std::shared_ptr<std::atomic<int>> renders_;
  };
};

TEST_F(SpoolerPrintTest, AHugePageIsRefusedBeforeRendering) {
  auto engine = std::make_shared<CountingEngine>();
  SpoolerSeams seams;
  // The return type is spelled out because the lambda holds a pointer to CountingEngine, which has
  // to be converted to PdfEngineLocation.
  seams.locate = [engine]() -> PdfEngineLocation { return engine; };
  auto result = print(write_pdf({TestPdfPage{14400, 14400, false, 0}}), {"", "", 1, {}}, seams);
  ASSERT_FALSE(result.has_value());
  // 14400 pt / 72 * 300 gives the 60000 pixels per side named in the message.
  EXPECT_EQ(result.error(), PrintError::doc_failed("单据渲染失败: 页面过大（60000×60000 像素）"));
  EXPECT_EQ(engine->renders->load(), 0);
  auto listed = jobs();
  // The job is already open when the page size is refused, so the refusal has to cancel it rather
  // than leave it pending.
  ASSERT_EQ(listed.size(), 1u);
  auto done = cupsd.wait_job_final(listed[0].id);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->state, corvane::testing::kJobCanceled);
}

TEST_F(SpoolerPrintTest, AnUnknownQueueIsNotOpened) {
  auto result = print(write_pdf(small_pages(1)), {"a4", "", 1, {}}, {}, "no_such_queue");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), PrintError::Kind::DocFailed);
  EXPECT_TRUE(result.error().text().starts_with("打开打印机失败: ")) << result.error().text();
  // Text must follow the prefix, but its wording belongs to the print system and is not pinned
  // here.
  EXPECT_GT(result.error().text().size(), std::string("打开打印机失败: ").size());
  EXPECT_TRUE(jobs().empty());
}

}  // namespace
}  // namespace corvane::devices
