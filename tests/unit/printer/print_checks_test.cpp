// Checks made before any I/O: printer kind, PDF signature, paper size, connection names.
#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/devices/printer/printer.hpp"
#include "tests/support/tcp_printer.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/printer/printer_test_util.hpp"

namespace corvane::devices {
namespace {

using testing::LogLines;
using testing::printer_entry;
using testing::run_to_end;

// Fixture for jobs that should be refused early. Most network entries point at a port that refuses
// connections, so a check that came too late would show up as a different error.
class PrintChecksTest : public ::testing::Test {
 protected:
  PrinterContext context() {
    PrinterContext context;
    // The sink writes into the fixture's log, so lines from all contexts made in one test add up
    // there.
    context.log = log.sink();
    context.limits.network_connect = std::chrono::milliseconds(500);
    return context;
  }
  std::string pdf_file(const std::string& content) {
    // The name is fixed, so each call replaces the content behind any path returned earlier in the
    // same test.
    auto path = dir / "job.pdf";
    testing::write_file(path, content);
    return path.string();
  }

  testing::TempDir dir;
  LogLines log;
  testing::RefusingPort nobody;  // any job that got as far as connecting would fail with Offline
};

TEST_F(PrintChecksTest, DocumentJobOnNonDocumentPrinterFailsBeforeTheFileIsRead) {
  // The kind must be exactly "document": a capital letter or an empty kind is refused as well.
  for (const char* kind : {"label", "Document", ""}) {
    auto printer = printer_entry("network", "127.0.0.1:" + std::to_string(nobody.port()), kind, "仓库 Zebra");
    // The file does not exist, which alone would give DocInvalidPdf, as the next test shows.
    // Getting the kind mismatch instead proves that the kind is checked first.
    auto result = run_to_end(print_document(printer, (dir / "missing.pdf").string(), {}, context()));
    ASSERT_FALSE(result.has_value()) << kind;
    EXPECT_EQ(result.error(), PrintError::doc_kind_mismatch("「仓库 Zebra」是标签打印机，打单据请选普通打印机"));
  }
  // Only the entry lines: these failures end without a final line.
  EXPECT_EQ(log.all().size(), 3u);
  EXPECT_TRUE(log.containing("print_document 失败").empty());
}

TEST_F(PrintChecksTest, DocumentWithoutPdfSignatureIsRefused) {
  const auto printer = printer_entry("network", "127.0.0.1:" + std::to_string(nobody.port()), "document");
  // The signature is matched by exact case and needs more than the four bytes %PDF. An empty file
  // is refused like any other wrong content.
  for (const std::string content : {"%PDF", "%pdf-1.4\nrest of file", "GIF89a", ""}) {
    auto result = run_to_end(print_document(printer, pdf_file(content), {}, context()));
    ASSERT_FALSE(result.has_value()) << content;
    EXPECT_EQ(result.error(), PrintError::doc_invalid_pdf("文档内容不是有效的 PDF，已取消打印"));
  }
  // A file that cannot be read gets the same error kind as one with the wrong content.
  auto missing = run_to_end(print_document(printer, (dir / "none.pdf").string(), {}, context()));
  EXPECT_EQ(missing.error().kind(), PrintError::Kind::DocInvalidPdf);
  EXPECT_TRUE(log.containing("print_document 失败").empty());
}

TEST_F(PrintChecksTest, DocumentConnectionsThatCannotCarryIt) {
  // The content is no complete PDF, but it carries the signature, so the job gets past that check
  // and reaches the choice of connection.
  const std::string pdf = pdf_file("%PDF-1.4\n%%EOF\n");
  auto on_usb = run_to_end(print_document(printer_entry("usb", "0A5F:0166", "document"), pdf, {}, context()));
  EXPECT_EQ(on_usb.error(),
            PrintError::doc_failed(
                "文档打印暂不支持 USB 直连的打印机，请把这台打印机装成系统打印机（打印队列/CUPS）或用网络连接"));
  // Connection names are case-sensitive: "usb" is known but cannot carry documents, while "USB" is
  // not known at all and gives a different error.
  auto upper = run_to_end(print_document(printer_entry("USB", "0A5F:0166", "document"), pdf, {}, context()));
  EXPECT_EQ(upper.error(), PrintError::bad_address("未知连接方式: USB"));
  const auto failed = log.containing("print_document 失败");
  // Unlike the refusals by kind or signature, these failures do write a final line, one for each
  // job. The count must hold before failed[1] is read.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_NE(failed[1].find("engine=poppler+cups code=PRINT_FAILED err=未知连接方式: USB"), std::string::npos);
}

TEST_F(PrintChecksTest, LabelPaperCheck) {
  struct Case {
    std::optional<config::PaperSize> label;
    std::optional<config::PaperSize> paper;
    bool fits;
  };
  const float nan = std::nanf("");
  // A label may exceed the paper by a small tolerance on either side: 4.02 fits on 4, 4.03 does
  // not. Sides are compared as given, so 6x4 is not turned to fit 4x6. A NaN on either side is
  // refused, and without a label size or a paper size there is nothing to compare and the job
  // passes.
  const std::vector<Case> cases{
      {paper_size_manual(4.02f, 6), paper_size_manual(4, 6), true},
      {paper_size_manual(4, 6.02f), paper_size_manual(4, 6), true},
      {paper_size_manual(4.03f, 6), paper_size_manual(4, 6), false},
      {paper_size_manual(6, 4), paper_size_manual(4, 6), false},
      {paper_size_manual(nan, 6), paper_size_manual(4, 6), false},
      {paper_size_manual(4, 6), paper_size_manual(4, nan), false},
      {paper_size_manual(8, 8), std::nullopt, true},
      {std::nullopt, paper_size_manual(1, 1), true},
  };
  for (const auto& c : cases) {
    // A connection name no transport takes: a label that passes the paper check ends there.
    auto printer = printer_entry("bogus", "x", "label", "Zebra 1");
    printer.paper = c.paper;
    auto result = run_to_end(print_zpl(printer, "^XA^XZ", 1, c.label, context()));
    ASSERT_FALSE(result.has_value());
    if (c.fits) {
      EXPECT_EQ(result.error(), PrintError::bad_address("未知连接方式: bogus"));
    } else {
      EXPECT_EQ(result.error().kind(), PrintError::Kind::PaperTooSmall);
    }
  }
  // The connection name is a valid one this time, so the error shows that the paper check comes
  // before the network is used.
  auto printer = printer_entry("network", "127.0.0.1:1", "label", "Zebra 1");
  printer.paper = paper_size_manual(4, 6);
  auto result = run_to_end(print_zpl(printer, "^XA^XZ", 1, paper_size_manual(4.03f, 6), context()));
  EXPECT_EQ(
      result.error(),
      PrintError::paper_too_small(
          "「Zebra 1」现在装的是 4x6 纸，这张标签需要 4.03x6，打上去会裁掉内容。请换大纸，或改选装了大纸的打印机。"));
}

TEST_F(PrintChecksTest, LabelJobsRefusedByKindOrConnection) {
  const std::string port = std::to_string(nobody.port());
  // A document printer is refused before any connection is made; reaching the refusing port would
  // have given Offline.
  auto to_document = run_to_end(
      print_zpl(printer_entry("network", "127.0.0.1:" + port, "document", "HP"), "^XA^XZ", 1, std::nullopt, context()));
  EXPECT_EQ(to_document.error(),
            PrintError::bad_address("「HP」是文档打印机，不支持 ZPL 标签直发；请在打印任务中选择标签打印机"));
  // Both names for a system queue lead to the same refusal for labels.
  for (const char* connection : {"spooler", "cups"}) {
    auto result = run_to_end(print_zpl(printer_entry(connection, "Zebra"), "^XA^XZ", 1, std::nullopt, context()));
    EXPECT_EQ(result.error(), PrintError::bad_address(
                                  "系统打印队列（CUPS）不支持标签（ZPL）直通打印，请把标签打印机改用 USB 或网口连接"))
        << connection;
  }
  auto upper = run_to_end(print_zpl(printer_entry("USB", "0A5F:0166"), "^XA^XZ", 1, std::nullopt, context()));
  EXPECT_EQ(upper.error(), PrintError::bad_address("未知连接方式: USB"));
  // Port 70000 does not fit the range up to 65535, so the job ends at parsing the address.
  auto bad_port =
      run_to_end(print_zpl(printer_entry("network", "127.0.0.1:70000"), "^XA^XZ", 1, std::nullopt, context()));
  EXPECT_EQ(bad_port.error(), PrintError::bad_address("地址端口非法: 127.0.0.1:70000"));
}

}  // namespace
}  // namespace corvane::devices
