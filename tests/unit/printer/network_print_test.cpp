// Label and document jobs to a network printer's raw port, against the loopback printer fake.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/devices/printer/printer.hpp"
#include "core/devices/printer/raw_transport.hpp"
#include "tests/support/tcp_printer.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/printer/printer_test_util.hpp"

namespace corvane::devices {
namespace {

using namespace std::chrono_literals;
using testing::FakeTcpPrinter;
using testing::LogLines;
using testing::printer_entry;
using testing::run_to_end;

std::string repeat(const std::string& data, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += data;
  return out;
}

// The log belongs to the fixture, so lines from several jobs in one test add up in it.
class NetworkPrintTest : public ::testing::Test {
 protected:
  // Gives each job a fresh context, so a test can shorten a limit in its own copy without touching
  // others.
  PrinterContext context() {
    PrinterContext context;
    context.log = log.sink();
    context.limits.network_connect = 20s;
    context.limits.network_write_per_copy = 20s;
    return context;
  }
  LogLines log;
};

TEST_F(NetworkPrintTest, CopiesArriveByteExactOnOneConnection) {
  FakeTcpPrinter printer;
  // Binary-safe: NUL and high bytes pass unchanged.
  const std::string label = std::string("^XA^FO50,50^FDQ\0\xff\x02^FS^XZ\r\n", 26);
  auto result = run_to_end(print_zpl(printer_entry("network", printer.address()), label, 3, std::nullopt, context()));
  ASSERT_TRUE(result.has_value()) << result.error().debug_text();
  // The copies follow each other with nothing in between, so the stream must equal the label three
  // times over.
  EXPECT_EQ(printer.received_when_closed(1), repeat(label, 3));
  EXPECT_EQ(printer.connections(), 1);

  // One line is expected per copy. The size is asserted first because the loop indexes the
  // entries.
  const auto writes = log.containing("network 写完成");
  ASSERT_EQ(writes.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // 26 is the full length of the label; a length that stopped at its NUL byte would be 15.
    EXPECT_NE(writes[static_cast<std::size_t>(i)].find(fmt::format("第 {}/3 份，26 字节", i + 1)), std::string::npos);
  }
  // The flush comes once for the whole job, not after each copy.
  EXPECT_EQ(log.containing("network flush 完成，打印发送结束").size(), 1u);
  EXPECT_EQ(log.containing("network connect 成功: 127.0.0.1:" + std::to_string(printer.port())).size(), 1u);
}

// Zero copies become one for both kinds of job. The upper bounds differ: 1500 labels become 999,
// and 150 documents become 99.
TEST_F(NetworkPrintTest, CopyCountsAreClamped) {
  struct Case {
    bool document;
    std::uint32_t requested;
    std::size_t sent;
  };
  testing::TempDir dir;
  const std::string pdf = "%PDF-1.4\n% 中文 \x01\x02\n%%EOF\n";
  testing::write_file(dir / "doc.pdf", pdf);
  for (const Case c : {Case{false, 0, 1}, Case{false, 1500, 999}, Case{true, 0, 1}, Case{true, 150, 99}}) {
    // A new printer for each case, so the job is always on its connection 1.
    FakeTcpPrinter printer;
    PrintResult result;
    std::string data;
    if (c.document) {
      DocPrintOptions options{"a4", "long", c.requested, {}};
      result = run_to_end(print_document(printer_entry("network", printer.address(), "document"),
                                         (dir / "doc.pdf").string(), options, context()));
      data = pdf;
    } else {
      data = "^XA^FDx^FS^XZ";
      result = run_to_end(
          print_zpl(printer_entry("network", printer.address()), data, c.requested, std::nullopt, context()));
    }
    ASSERT_TRUE(result.has_value()) << result.error().debug_text();
    EXPECT_EQ(printer.received_when_closed(1), repeat(data, c.sent)) << c.requested;
  }
  // Documents name the engine that runs and end with a final line.
  const auto done = log.containing("print_document 完成: engine=poppler+cups 耗时=");
  // Two of the four cases are documents, and the log has collected all four jobs.
  EXPECT_EQ(done.size(), 2u);
  // The logged count is the clamped 99, not the requested 150.
  EXPECT_EQ(log.containing("copies=99 paper=a4 duplex=long").size(), 1u);
}

TEST_F(NetworkPrintTest, PrinterThatStopsReadingFailsALaterCopyWithTimeout) {
  const std::string job(16 * 1024 * 1024, 'Z');
  FakeTcpPrinter::Options stalls;
  // The printer takes the whole first copy and 1000 bytes of the second, 16778216 bytes in all,
  // and then stops reading.
  stalls.stop_reading_after = job.size() + 1000;
  // A small receive buffer, together with the 16 MiB job, keeps the system's socket buffers from
  // swallowing the rest of the second copy, which would let its write finish.
  stalls.rcvbuf = 4096;
  FakeTcpPrinter printer(stalls);
  auto ctx = context();
  // Long enough for a loaded machine to take the first copy; the second can never finish.
  ctx.limits.network_write_per_copy = 10s;
  auto result = run_to_end(print_zpl(printer_entry("network", printer.address()), job, 3, std::nullopt, ctx));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), PrintError::timeout());
  // Waits until the printer has reached its limit, so that the bytes read below are complete.
  ASSERT_FALSE(printer.wait_event("stopped").is_null());
  const std::string got = printer.received(1);
  ASSERT_EQ(got.size(), job.size() + 1000);
  EXPECT_EQ(got.substr(0, job.size()), job);
  // Only the first copy was written in full. The job ends at the failed second copy, so there is
  // no third write and no flush.
  ASSERT_EQ(log.containing("network 写完成").size(), 1u);
  EXPECT_TRUE(log.containing("flush").empty());
}

TEST_F(NetworkPrintTest, ClosedPortIsOffline) {
  testing::RefusingPort refusing;
  const std::string address = "127.0.0.1:" + std::to_string(refusing.port());
  auto result = run_to_end(print_zpl(printer_entry("network", address), "^XA^XZ", 1, std::nullopt, context()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), PrintError::Kind::Offline);
  EXPECT_TRUE(result.error().text().starts_with("连接 " + address + " 失败: ")) << result.error().text();
  // The reason after the prefix comes from outside the test, so it is only required not to be
  // empty.
  EXPECT_GT(result.error().text().size(), ("连接 " + address + " 失败: ").size());
  EXPECT_EQ(log.containing("network connect 失败: " + address + ": ").size(), 1u);
}

TEST_F(NetworkPrintTest, ListenerThatNeverAcceptsGivesConnectTimeout) {
  testing::StalledListener stalled;
  auto ctx = context();
  // Replaces the fixture's 20 s, as this test has to sit through the whole limit in real time.
  ctx.limits.network_connect = 300ms;
  const std::string address = "127.0.0.1:" + std::to_string(stalled.port());
  auto result = run_to_end(print_zpl(printer_entry("network", address), "^XA^XZ", 1, std::nullopt, ctx));
  ASSERT_FALSE(result.has_value());
  // The same error as for a write that stalls; the log line checked below is what tells a connect
  // timeout apart.
  EXPECT_EQ(result.error(), PrintError::timeout());
  EXPECT_EQ(describe_print_error(result.error()), std::string(kPrintTimeoutMessage));
  EXPECT_EQ(log.containing("network connect 超时").size(), 1u);
}

}  // namespace
}  // namespace corvane::devices
