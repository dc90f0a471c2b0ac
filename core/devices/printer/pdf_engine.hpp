#pragma once
// The PDF engine behind spooler printing: opens a PDF file, reports its pages and renders one page
// into an RGBA bitmap of a given pixel size. The hub's engine is poppler, linked in; the interface
// lets tests put a stand-in in its place.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::devices {

// A rendered page: 4 bytes per pixel (red, green, blue, alpha), rows top to bottom, no padding.
struct PdfBitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// A page's size in points (1/72 inch), with the page's own rotation applied.
struct PdfPageSize {
  double width = 0;
  double height = 0;
};

class PdfDocument {
 public:
  virtual ~PdfDocument() = default;
  virtual int page_count() const = 0;
  // Errors carry the engine's text.
  virtual std::expected<PdfPageSize, std::string> page_size(int index) = 0;
  virtual std::expected<PdfBitmap, std::string> render(int index, int width, int height) = 0;
};

class PdfEngine {
 public:
  virtual ~PdfEngine() = default;
  // Name and version for log lines, e.g. "poppler 22.12.0".
  virtual std::string describe() const = 0;
  // Opens the file without a password; damaged or password-protected files fail with the engine's text.
  virtual std::expected<std::unique_ptr<PdfDocument>, std::string> open(const std::filesystem::path& path) = 0;
};

// The poppler engine, one per process. Every call into poppler is serialised by one process-wide
// mutex: poppler's global state is not documented as thread-safe.
std::shared_ptr<PdfEngine> poppler_engine();

// What locating the engine gives: the engine, no engine (a null pointer), or its initialisation error.
using PdfEngineLocation = std::expected<std::shared_ptr<PdfEngine>, std::string>;
using PdfEngineLocator = std::function<PdfEngineLocation()>;

// The engine of this build; it only locates and never renders.
PdfEngineLocation locate_pdfium();

// Whether the engine is present (for the environment report).
bool pdf_engine_available();

}  // namespace corvane::devices
