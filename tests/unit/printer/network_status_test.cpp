// The "~HS" status query over the network, against the loopback printer fake.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/devices/printer/raw_transport.hpp"
#include "tests/support/tcp_printer.hpp"
#include "tests/unit/printer/printer_test_util.hpp"

namespace corvane::devices {
namespace {

using namespace std::chrono_literals;
using testing::FakeTcpPrinter;
using testing::printer_entry;
using testing::run_to_end;

// The two 300 ms limits are what end a query against a silent or stalled peer, so they also set
// how long those tests take. The log callback drops its lines but stays callable.
PrinterContext quick_context() {
  PrinterContext context;
  context.limits.status_connect = 300ms;
  context.limits.status_read = 300ms;
  context.log = [](std::string_view) {};
  return context;
}

std::string reply(const std::string& paper_out, const std::string& pause, const std::string& head_up,
                  const std::string& ribbon_out) {
  // The STX byte stands in a literal of its own because a hex escape takes in all the hex digits
  // that follow it: written together, \x02030 would be read as one number. In the first frame
  // paper_out and pause are fields 1 and 2, counted from zero; in the second, head_up and
  // ribbon_out are fields 2 and 3.
  return "\x02"
         "030," +
         paper_out + "," + pause + ",1245,000,0,0,0,000,0,0,0\x03\r\n" +
         "\x02"
         "000,0," +
         head_up + "," + ribbon_out + ",0,2,4,0,00000000,1,000\x03\r\n" +
         "\x02"
         "1234,0\x03\r\n";
}

TEST(NetworkStatusTest, PrinterAnswersTheHostStatusCommand) {
  // When several flags are set one state wins: an open head hides the pause, and a missing ribbon
  // hides the open head. A flag is the text 1 after trimming, so " 1 " counts and "01" does not.
  // An answer without STX, or with an ETX ahead of the first STX, is Unknown, while a whole frame
  // too short to hold flags is Ready.
  const std::vector<std::pair<std::string, PrinterStatus>> cases{
      {reply("0", "0", "0", "0"), PrinterStatus::Ready},
      {reply("1", "0", "0", "0"), PrinterStatus::OutOfPaper},
      {reply("0", "1", "0", "0"), PrinterStatus::Paused},
      {reply("0", "1", "1", "0"), PrinterStatus::HeadOpen},
      {reply("0", "0", "1", "1"), PrinterStatus::RibbonOut},
      {reply("0", " 1 ", "0", "0"), PrinterStatus::Paused},
      {reply("01", "0", "0", "0"), PrinterStatus::Ready},
      {"030,1,0\r\n", PrinterStatus::Unknown},
      {"\x03\x02"
       "030,1\x03",
       PrinterStatus::Unknown},
      {"\x02"
       "030\x03",
       PrinterStatus::Ready},
  };
  for (const auto& [answer, state] : cases) {
    // Each row gets a fake of its own, so bytes received for an earlier row cannot satisfy the
    // checks on this one.
    FakeTcpPrinter::Options answers;
    answers.status_reply = answer;
    FakeTcpPrinter printer(answers);
    // The fake answers at once; the limits only bound a fault, however slowly the fake runs here.
    PrinterContext answered = quick_context();
    answered.limits.status_connect = 20s;
    answered.limits.status_read = 20s;
    // Despite its name, the query serves network entries too; the connection field picks the
    // route.
    auto got = run_to_end(usb_printer_status(printer_entry("network", printer.address()), answered));
    EXPECT_EQ(got, state) << ::testing::PrintToString(answer);
    // The printer saw exactly the command, and the query closed its connection.
    EXPECT_EQ(printer.received_when_closed(1), "~HS\r\n");
    // With a wait of zero the event must already be recorded once the connection has closed.
    EXPECT_FALSE(printer.wait_event("status", 1, 0ms).is_null());
  }
}

TEST(NetworkStatusTest, PrinterThatNeverAnswersIsUnknown) {
  FakeTcpPrinter printer;
  // The connection succeeds here and the read limit ends the query, which makes silence Unknown
  // and not Offline.
  EXPECT_EQ(run_to_end(usb_printer_status(printer_entry("network", printer.address()), quick_context())),
            PrinterStatus::Unknown);
}

TEST(NetworkStatusTest, EmptyReadIsUnknown) {
  FakeTcpPrinter::Options closes;
  closes.status_reply = std::string();
  // Hanging up ends the read without any status bytes, and that is reported in the same way as
  // silence.
  closes.close_after_status = true;
  FakeTcpPrinter printer(closes);
  EXPECT_EQ(run_to_end(usb_printer_status(printer_entry("network", printer.address()), quick_context())),
            PrinterStatus::Unknown);
}

TEST(NetworkStatusTest, UnreachableOrUnusablePrinters) {
  // Both helpers live to the end of the test, so their ports keep refusing or stalling while the
  // queries run.
  testing::RefusingPort refusing;
  testing::StalledListener stalled;
  // Offline is kept for a connection that was tried and failed, whether refused at once or cut off
  // by the connect limit. Port 99999 is above 65535, so that address is Unknown. "Network" points
  // at the refusing port on purpose: if names were matched without regard to case, the row would
  // give Offline.
  const std::vector<std::pair<config::PrinterEntry, PrinterStatus>> cases{
      {printer_entry("network", "127.0.0.1:" + std::to_string(refusing.port())), PrinterStatus::Offline},
      {printer_entry("network", "127.0.0.1:" + std::to_string(stalled.port())), PrinterStatus::Offline},
      {printer_entry("network", "127.0.0.1:99999"), PrinterStatus::Unknown},
      {printer_entry("spooler", "Zebra"), PrinterStatus::Unknown},
      {printer_entry("cups", "Zebra"), PrinterStatus::Unknown},
      {printer_entry("Network", "127.0.0.1:" + std::to_string(refusing.port())), PrinterStatus::Unknown},
  };
  for (const auto& [printer, state] : cases) {
    EXPECT_EQ(run_to_end(usb_printer_status(printer, quick_context())), state)
        << printer.connection << " " << printer.address;
  }
}

}  // namespace
}  // namespace corvane::devices
