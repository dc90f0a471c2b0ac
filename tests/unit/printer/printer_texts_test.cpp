// Error codes and messages, printer text routines, address parsing and host-status replies.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/devices/printer/print_error.hpp"
#include "core/devices/printer/raw_transport.hpp"

namespace corvane::devices {
namespace {

using PrintErrorKind = PrintError::Kind;

TEST(PrintErrorTest, CodesOfAllTwelveVariants) {
  // Twelve variants share nine codes: a USB failure, an I/O failure, a timeout and a bad address
  // all report PRINT_FAILED, so the code alone cannot tell them apart.
  const std::vector<std::pair<PrintError, std::string_view>> cases{
      {PrintError::offline("x"), "PRINTER_OFFLINE"},
      {PrintError::win_usb_driver_required("x"), "USB_DRIVER_WINUSB_REQUIRED"},
      {PrintError::usb_failed("x"), "PRINT_FAILED"},
      {PrintError::io("x"), "PRINT_FAILED"},
      {PrintError::timeout(), "PRINT_FAILED"},
      {PrintError::bad_address("x"), "PRINT_FAILED"},
      {PrintError::doc_too_large_for_tests("x"), "DOC_TOO_LARGE"},
      {PrintError::doc_kind_mismatch("x"), "DOC_PRINTER_KIND_MISMATCH"},
      {PrintError::doc_invalid_pdf("x"), "DOC_INVALID_PDF"},
      {PrintError::doc_engine_missing("x"), "DOC_ENGINE_MISSING"},
      {PrintError::doc_failed("x"), "DOC_PRINT_FAILED"},
      {PrintError::paper_too_small("x"), "PAPER_TOO_SMALL"},
  };
  for (const auto& [error, code] : cases) EXPECT_EQ(error.code(), code) << error.variant_name();
}

TEST(PrintErrorTest, UserMessageAndDebugText) {
  // A timeout carries no text of its own and gets a fixed sentence; the offline error is shown
  // with exactly the text it was built with.
  EXPECT_EQ(describe_print_error(PrintError::timeout()),
            "打印机半天没反应（响应超时）。请检查打印机是不是开着、连接线插好没有。");
  EXPECT_EQ(describe_print_error(PrintError::offline("连接 a 失败: b")), "连接 a 失败: b");
  // The debug form is the variant name, followed by the text in parentheses when there is one.
  EXPECT_EQ(PrintError::timeout().debug_text(), "Timeout");
  EXPECT_EQ(PrintError::io("USB 发送失败: Stall").debug_text(), "Io(USB 发送失败: Stall)");
}

TEST(PrinterTextsTest, FormatInches) {
  // The value is rounded to two decimals and trailing zeros are dropped, so 3.998 becomes 4.00 and
  // then "4", and 3.5 does not become "3.50". NaN prints as 0, and 1e30 stops at the largest
  // 64-bit integer.
  const std::vector<std::pair<float, std::string>> cases{
      {4.0f, "4"},
      {2.25f, "2.25"},
      {3.5f, "3.5"},
      {3.998f, "4"},
      {4.0004f, "4"},
      {0.0004f, "0"},
      {-0.5f, "-0.5"},
      {4.03f, "4.03"},
      {-2.0f, "-2"},
      {std::nanf(""), "0"},
      {1e30f, "9223372036854775807"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_inches(value), text) << value;
}

TEST(PrinterTextsTest, PaperSizeLabelAndManualPaper) {
  // Width comes first, and each side goes through the same trimming as above.
  EXPECT_EQ(paper_size_label(paper_size_manual(4, 6)), "4x6");
  EXPECT_EQ(paper_size_label(paper_size_manual(2.25f, 1.25f)), "2.25x1.25");
  EXPECT_EQ(paper_size_label(paper_size_manual(4.03f, 6)), "4.03x6");
  EXPECT_EQ(paper_size_manual(4, 6).source, "manual");
}

TEST(PrinterTextsTest, KindGuessFromName) {
  // A keyword counts anywhere in the name and in any letter case, so "my Zebra" is a label
  // printer. Names without one, the empty name included, fall back to "document".
  for (const char* name : {"ZEBRA ZD420", "my Zebra", "Thermal 80", "ZPL box", "Barcode One", "Label Writer"})
    EXPECT_EQ(printer_kind_check(name), "label") << name;
  for (const char* name : {"HP LaserJet", "", "Brother HL"}) EXPECT_EQ(printer_kind_check(name), "document") << name;
}

TEST(PrinterTextsTest, LogTagAndStatusTexts) {
  config::PrinterEntry printer;
  printer.name = "打包台";
  printer.device_id = "usb:0A5F:0166";
  // The tag joins name and device id with a bar. The id may contain colons of its own, as here.
  EXPECT_EQ(printer_log_tag(printer), "[打包台|usb:0A5F:0166]");
  EXPECT_EQ(printer_status_text(PrinterStatus::OutOfPaper), "out_of_paper");
  EXPECT_EQ(printer_status_text(PrinterStatus::HeadOpen), "head_open");
  EXPECT_EQ(printer_status_text(PrinterStatus::RibbonOut), "ribbon_out");
}

TEST(PrinterAddressTest, Table) {
  struct Case {
    std::string address;
    std::optional<PrinterAddress> parsed;
  };
  // Without a colon the port is 9100. One leading plus is accepted, a second is not, and a colon
  // with no digits after it is an error, not the default. An empty host still parses, so the
  // parser does not vouch for the host. The port limit is 65535.
  const std::vector<Case> cases{
      {"192.168.1.50", PrinterAddress{"192.168.1.50", 9100}},
      {"192.168.1.50:6101", PrinterAddress{"192.168.1.50", 6101}},
      {"host:+9100", PrinterAddress{"host", 9100}},
      {":9100", PrinterAddress{"", 9100}},
      {"host:65535", PrinterAddress{"host", 65535}},
      {"host:", std::nullopt},
      {"host:70000", std::nullopt},
      {"host:-1", std::nullopt},
      {"host:+", std::nullopt},
      {"host:91a0", std::nullopt},
      {"host:++9100", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_printer_address(c.address);
    // The check for a value has to stop the test, since the line after it reads the parsed
    // address.
    if (c.parsed) {
      ASSERT_TRUE(parsed.has_value()) << c.address;
      EXPECT_EQ(*parsed, *c.parsed) << c.address;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.address;
      // The error quotes the whole address as given, not just the bad port.
      EXPECT_EQ(parsed.error(), PrintError::bad_address("地址端口非法: " + c.address));
    }
  }
}

// A standard three-string reply with the given flags set.
std::string host_status(const std::string& paper_out, const std::string& pause, const std::string& head_up,
                        const std::string& ribbon_out) {
  // Counted from zero across the frames, paper_out is field 1 and pause field 2. The first frame
  // has twelve fields, so head_up is field 14 and ribbon_out field 15; adding or removing a field
  // in the first frame would shift both.
  return "\x02"
         "030," +
         paper_out + "," + pause + ",1245,000,0,0,0,000,0,0,0\x03\r\n" +
         "\x02"
         "000,0," +
         head_up + "," + ribbon_out + ",0,2,4,0,00000000,1,000\x03\r\n" +
         "\x02"
         "1234,0\x03\r\n";
}

TEST(HostStatusReplyTest, Table) {
  // The flags rank paper, ribbon, head, pause: with all four set the answer is OutOfPaper, and
  // without the paper flag it is RibbonOut. A reply needs an STX with an ETX after it, and an ETX
  // ahead of the first STX spoils it even if a whole frame follows. Flags missing from a framed
  // reply count as not set, so even an empty frame is Ready.
  const std::vector<std::pair<std::string, PrinterStatus>> cases{
      {host_status("0", "0", "0", "0"), PrinterStatus::Ready},
      {host_status("1", "1", "1", "1"), PrinterStatus::OutOfPaper},
      {host_status("0", "1", "0", "0"), PrinterStatus::Paused},
      {host_status("0", "1", "1", "0"), PrinterStatus::HeadOpen},
      {host_status("0", "1", "1", "1"), PrinterStatus::RibbonOut},
      {host_status(" 1 ", "0", "0", "0"), PrinterStatus::OutOfPaper},
      {host_status("01", "0", "0", "0"), PrinterStatus::Ready},
      {"030,1,0\r\n", PrinterStatus::Unknown},
      {"\x03\x02"
       "030,1,0\x03",
       PrinterStatus::Unknown},
      {"\x02"
       "030,1,0",
       PrinterStatus::Unknown},
      {"", PrinterStatus::Unknown},
      {"\x02"
       "030\x03",
       PrinterStatus::Ready},
      {"\x02\x03", PrinterStatus::Ready},
      {"\x02"
       "030,1\x03",
       PrinterStatus::OutOfPaper},
      {"\x02"
       "030,0\x03",
       PrinterStatus::Ready},
      // Fields of later frames count: the pause flag arrives in the second frame.
      {"\x02"
       "030,0\x03\r\n\x02"
       "1\x03",
       PrinterStatus::Paused},
  };
  for (const auto& [reply, state] : cases) {
    // PrintToString makes the control bytes visible in a failure message.
    EXPECT_EQ(parse_host_status_reply(reply), state) << ::testing::PrintToString(reply);
  }
}

}  // namespace
}  // namespace corvane::devices
