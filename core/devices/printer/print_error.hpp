#pragma once
// The error vocabulary of every printer operation, the options of a document job, the printer state
// a status query returns, and the small text routines of printer code (log tag, paper label, kind guess).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/config/paper_size.hpp"
#include "core/config/printer_scale_entries.hpp"

namespace corvane::devices {

class PrintError {
 public:
  enum class Kind {
    Offline,
    WinUsbDriverRequired,
    UsbFailed,
    Io,
    Timeout,
    BadAddress,
    DocTooLarge,
    DocKindMismatch,
    DocInvalidPdf,
    DocEngineMissing,
    DocFailed,
    PaperTooSmall,
  };

  static PrintError offline(std::string text) { return {Kind::Offline, std::move(text)}; }
  static PrintError win_usb_driver_required(std::string text) { return {Kind::WinUsbDriverRequired, std::move(text)}; }
  static PrintError usb_failed(std::string text) { return {Kind::UsbFailed, std::move(text)}; }
  static PrintError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static PrintError timeout() { return {Kind::Timeout, {}}; }
  static PrintError bad_address(std::string text) { return {Kind::BadAddress, std::move(text)}; }
  static PrintError doc_too_large_for_tests(std::string text) { return {Kind::DocTooLarge, std::move(text)}; }
  static PrintError doc_kind_mismatch(std::string text) { return {Kind::DocKindMismatch, std::move(text)}; }
  static PrintError doc_invalid_pdf(std::string text) { return {Kind::DocInvalidPdf, std::move(text)}; }
  static PrintError doc_engine_missing(std::string text) { return {Kind::DocEngineMissing, std::move(text)}; }
  static PrintError doc_failed(std::string text) { return {Kind::DocFailed, std::move(text)}; }
  static PrintError paper_too_small(std::string text) { return {Kind::PaperTooSmall, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The message carried by the variant; empty for Timeout, which carries none.
  const std::string& text() const { return text_; }
  // The code reported in replies and cloud job results ("PRINTER_OFFLINE", "PRINT_FAILED", ...).
  std::string_view code() const;
  // "Offline", "Timeout", ...
  std::string_view variant_name() const;
  // Variant name, then the message in parentheses for variants that carry one: "Io(发送失败: ...)".
  std::string debug_text() const;

  bool operator==(const PrintError&) const = default;

 private:
  PrintError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

using PrintResult = std::expected<void, PrintError>;
template <class T>
using PrintResultOf = std::expected<T, PrintError>;

inline constexpr std::string_view kPrintTimeoutMessage =
    "打印机半天没反应（响应超时）。请检查打印机是不是开着、连接线插好没有。";

// The user message of an error: a fixed sentence for Timeout, the variant's own text otherwise.
std::string describe_print_error(const PrintError& error);

// Options of a document job, built by the caller.
struct DocPrintOptions {
  std::string paper;         // "a4", "letter", anything else: the printer's own setting
  std::string duplex;        // "long", "short", anything else: one-sided
  std::uint32_t copies = 1;  // 0 means 1, above 99 means 99
  std::string title;         // the spooler job's name; empty: the built-in one
};

enum class PrinterStatus { Ready, OutOfPaper, RibbonOut, HeadOpen, Paused, Offline, Unknown };

// "ready", "out_of_paper", "ribbon_out", "head_open", "paused", "offline", "unknown".
std::string_view printer_status_text(PrinterStatus status);

// "[name|device_id]", the first field of every printer log line.
std::string printer_log_tag(const config::PrinterEntry& printer);
// "label" when the lower-cased name holds zebra, label, thermal, zpl or barcode; else "document".
std::string printer_kind_check(std::string_view name);
// A whole number when within 0.001 of one (NaN gives 0), else two decimals without trailing zeros.
std::string format_inches(float value);
// "{w}x{h}" through format_inches.
std::string paper_size_label(const config::PaperSize& size);
// A paper size set by hand: source "manual".
config::PaperSize paper_size_manual(float w_in, float h_in);

}  // namespace corvane::devices
