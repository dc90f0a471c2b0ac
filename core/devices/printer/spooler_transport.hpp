#pragma once
// Document printing on a CUPS queue: the PDF is rendered page by page at 300 dpi and streamed as PWG
// raster into one job per pass, with paper, duplex and copies as job options.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/config/printer_scale_entries.hpp"
#include "core/devices/printer/pdf_engine.hpp"
#include "core/devices/printer/print_error.hpp"
#include "core/devices/printer/printer_context.hpp"

namespace corvane::devices {

inline constexpr int kMaxDocumentPages = 1000;
inline constexpr int kRenderDpi = 300;
inline constexpr std::string_view kSpoolerDocumentName = "Quillory Document";
// A rendered page whose RGBA buffer would pass this is refused before anything is allocated.
inline constexpr std::uint64_t kMaxPageBufferBytes = std::uint64_t{256} << 20;

// Replaceable parts of a job, for tests; empty members mean the real ones.
struct SpoolerSeams {
  PdfEngineLocator locate;  // empty: locate_pdfium
  // The queue's upper bound of copies-supported as read from its destination info (nullopt: missing).
  std::function<std::optional<int>(std::optional<int> from_queue)> copies_upper_bound;
  std::function<void(int pass, int page_index)> page_sent;  // after each page went out
  PrinterLogFn log;                                         // empty: the hub's diagnostic log
};

// Blocking; runs on the blocking pool. `printer.address` names the CUPS queue on the server libcups
// is set up for (CUPS_SERVER, client.conf).
PrintResult print_document_windows(const config::PrinterEntry& printer, const std::string& path,
                                   const DocPrintOptions& options, std::shared_ptr<std::atomic<bool>> cancel,
                                   const SpoolerSeams& seams = {});

// The job options of a document. Paper "a4" / "letter" give a media name, anything else none.
std::optional<std::string_view> spooler_media(std::string_view paper);
// "long", "short", anything else: "two-sided-long-edge", "two-sided-short-edge", "one-sided".
std::string_view spooler_sides(std::string_view duplex);
// 0 is 1, above 99 is 99.
std::uint32_t clamp_copies(std::uint32_t copies);
// Whether the queue makes the copies itself (otherwise the job is sent once per copy).
bool spooler_copies_supported(std::uint32_t copies, std::optional<int> upper_bound);
// Pixels for a length in points at 300 dpi: rounded half away from zero, at least 1 (NaN gives 1).
std::int64_t points_to_pixels(double points);

// The number of active jobs (pending, held, processing; every user's) of a CUPS queue. Errors:
// "无法连接打印服务" when the server cannot be reached, else the server's text (also for a queue it
// does not know). Blocking.
Result<int> spooler_active_jobs(const std::string& queue);

// This transport for a PrinterContext (print_document_windows on the blocking pool); the program's
// wiring puts it into the printer contexts it hands out.
SpoolerTransport spooler_printing_transport();

}  // namespace corvane::devices
