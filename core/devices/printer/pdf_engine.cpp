#include "core/devices/printer/pdf_engine.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <poppler/cpp/poppler-version.h>

namespace corvane::devices {
namespace {

// Guards every call into poppler and the capture of its error messages.
std::mutex& engine_mutex() {
  // process-wide: poppler's error handler and state are the library's, one per process
  static std::mutex mutex;
  return mutex;
}

// poppler reports why something failed only through its debug callback; the messages of the call in
// progress are collected here (under the engine mutex).
std::string& captured_errors() {
  // process-wide: poppler's error handler and state are the library's, one per process
  static std::string text;
  return text;
}

void capture_error(const std::string& message, void*) {
  std::string& text = captured_errors();
  if (text.size() > 2000) return;
  if (!text.empty()) text += "; ";
  text += message;
}

// Held while one engine call runs: starts a fresh capture and hands back what was said.
class EngineCall {
 public:
  EngineCall() : lock_(engine_mutex()) {
    // process-wide: poppler's error handler is installed once for the library
    static std::once_flag installed;
    std::call_once(installed, [] { poppler::set_debug_error_function(&capture_error, nullptr); });
    captured_errors().clear();
  }
  std::string errors_or(std::string fallback) const {
    const std::string& text = captured_errors();
    if (text.empty()) return fallback;
    return text;
  }

 private:
  std::lock_guard<std::mutex> lock_;
};

bool turned_sideways(const poppler::page& page) {
  auto orientation = page.orientation();
  return orientation == poppler::page::landscape || orientation == poppler::page::seascape;
}

class PopplerDocument final : public PdfDocument {
 public:
  explicit PopplerDocument(std::unique_ptr<poppler::document> doc) : doc_(std::move(doc)) {}
  ~PopplerDocument() override {
    EngineCall call;
    doc_.reset();
  }

  int page_count() const override {
    EngineCall call;
    return doc_->pages();
  }

  std::expected<PdfPageSize, std::string> page_size(int index) override {
    EngineCall call;
    std::unique_ptr<poppler::page> page(doc_->create_page(index));
    if (!page) return std::unexpected(call.errors_or(fmt::format("poppler could not open page {}", index + 1)));
    poppler::rectf box = page->page_rect();
    PdfPageSize size{box.width(), box.height()};
    if (turned_sideways(*page)) std::swap(size.width, size.height);
    return size;
  }

  std::expected<PdfBitmap, std::string> render(int index, int width, int height) override {
    EngineCall call;
    std::unique_ptr<poppler::page> page(doc_->create_page(index));
    if (!page) return std::unexpected(call.errors_or(fmt::format("poppler could not open page {}", index + 1)));
    poppler::rectf box = page->page_rect();
    double page_w = box.width();
    double page_h = box.height();
    if (turned_sideways(*page)) std::swap(page_w, page_h);
    if (!(page_w > 0) || !(page_h > 0) || width < 1 || height < 1) {
      return std::unexpected(fmt::format("page {} has no area", index + 1));
    }
    // The resolution that makes the whole page exactly width x height pixels.
    poppler::page_renderer renderer;
    poppler::image image =
        renderer.render_page(page.get(), width * 72.0 / page_w, height * 72.0 / page_h, 0, 0, width, height);
    if (!image.is_valid()) {
      return std::unexpected(call.errors_or(fmt::format("poppler could not render page {}", index + 1)));
    }
    PdfBitmap bitmap;
    bitmap.width = image.width();
    bitmap.height = image.height();
    if (bitmap.width < 1 || bitmap.height < 1) return bitmap;
    const auto* data = reinterpret_cast<const std::uint8_t*>(image.const_data());
    const std::size_t stride = static_cast<std::size_t>(image.bytes_per_row());
    bitmap.rgba.resize(static_cast<std::size_t>(bitmap.width) * static_cast<std::size_t>(bitmap.height) * 4);
    std::uint8_t* out = bitmap.rgba.data();
    const auto format = image.format();
    if (format != poppler::image::format_argb32 && format != poppler::image::format_rgb24 &&
        format != poppler::image::format_bgr24) {
      return std::unexpected(fmt::format("poppler rendered an unexpected pixel format ({})", int(format)));
    }
    for (int y = 0; y < bitmap.height; ++y) {
      const std::uint8_t* row = data + stride * static_cast<std::size_t>(y);
      for (int x = 0; x < bitmap.width; ++x) {
        if (format == poppler::image::format_bgr24) {
          const std::uint8_t* px = row + static_cast<std::size_t>(x) * 3;
          *out++ = px[2], *out++ = px[1], *out++ = px[0], *out++ = 0xFF;
        } else {
          // 32-bit native words 0xAARRGGBB, i.e. B, G, R, A in memory on this platform.
          const std::uint8_t* px = row + static_cast<std::size_t>(x) * 4;
          *out++ = px[2], *out++ = px[1], *out++ = px[0];
          *out++ = format == poppler::image::format_argb32 ? px[3] : 0xFF;
        }
      }
    }
    return bitmap;
  }

 private:
  std::unique_ptr<poppler::document> doc_;
};

class PopplerEngine final : public PdfEngine {
 public:
  std::string describe() const override {
    return fmt::format("poppler {}.{}.{}", poppler::version_major(), poppler::version_minor(),
                       poppler::version_micro());
  }

  std::expected<std::unique_ptr<PdfDocument>, std::string> open(const std::filesystem::path& path) override {
    EngineCall call;
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path.string()));
    if (!doc) return std::unexpected(call.errors_or("poppler could not open the file"));
    if (doc->is_locked()) return std::unexpected(std::string("the document is protected by a password"));
    return std::unique_ptr<PdfDocument>(std::make_unique<PopplerDocument>(std::move(doc)));
  }
};

}  // namespace

std::shared_ptr<PdfEngine> poppler_engine() {
  static const std::shared_ptr<PdfEngine> engine = std::make_shared<PopplerEngine>();
  return engine;
}

PdfEngineLocation locate_pdfium() { return poppler_engine(); }

bool pdf_engine_available() {
  auto located = locate_pdfium();
  return located.has_value() && *located != nullptr;
}

}  // namespace corvane::devices
