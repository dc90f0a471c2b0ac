#pragma once
// The single entry to printing: PDF documents on document printers and raw label data (ZPL) on
// label printers, each checked and then carried by the printer's connection.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/config/paper_size.hpp"
#include "core/config/printer_scale_entries.hpp"
#include "core/devices/printer/print_error.hpp"
#include "core/devices/printer/printer_context.hpp"

namespace corvane::devices {

// The engine named in document log lines.
inline constexpr std::string_view kDocumentEngine = "poppler+cups";

// Prints the PDF file at `path` (written by the caller, left in place).
boost::asio::awaitable<PrintResult> print_document(config::PrinterEntry printer, std::string path,
                                                   DocPrintOptions options, PrinterContext context = {});

// Sends raw label data `copies` times; `label` is the label size the job needs, when known.
boost::asio::awaitable<PrintResult> print_zpl(config::PrinterEntry printer, std::string data, std::uint32_t copies,
                                              std::optional<config::PaperSize> label = std::nullopt,
                                              PrinterContext context = {});

// Whether a label fits the declared paper (0.02 in of slack, no rotation, NaN never fits).
bool label_fits_paper(const config::PaperSize& label, const config::PaperSize& paper);

}  // namespace corvane::devices
