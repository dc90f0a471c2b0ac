#include "core/devices/printer/spooler_transport.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <cups/cups.h>
#include <cups/raster.h>
#include <fmt/format.h>

#include "core/logging/logging.hpp"

namespace corvane::devices {
namespace {

constexpr int kConnectTimeoutMs = 30'000;

struct HttpClose {
  void operator()(http_t* http) const { httpClose(http); }
};
struct DestFree {
  void operator()(cups_dest_t* dest) const { cupsFreeDests(1, dest); }
};
struct InfoFree {
  void operator()(cups_dinfo_t* info) const { cupsFreeDestInfo(info); }
};
struct RasterClose {
  void operator()(cups_raster_t* raster) const { cupsRasterClose(raster); }
};
using HttpPtr = std::unique_ptr<http_t, HttpClose>;
using DestPtr = std::unique_ptr<cups_dest_t, DestFree>;
using InfoPtr = std::unique_ptr<cups_dinfo_t, InfoFree>;
using RasterPtr = std::unique_ptr<cups_raster_t, RasterClose>;

class JobOptions {
 public:
  JobOptions() = default;
  JobOptions(const JobOptions&) = delete;
  JobOptions& operator=(const JobOptions&) = delete;
  ~JobOptions() { cupsFreeOptions(count_, options_); }
  void add(const char* name, const std::string& value) {
    count_ = cupsAddOption(name, value.c_str(), count_, &options_);
  }
  int count() const { return count_; }
  cups_option_t* get() const { return options_; }

 private:
  int count_ = 0;
  cups_option_t* options_ = nullptr;
};

std::string cups_error_text() {
  const char* text = cupsLastErrorString();
  return text && *text ? std::string(text) : std::string(ippErrorString(cupsLastError()));
}

// A connection to the server libcups is set up for (the socket or host of CUPS_SERVER / client.conf).
HttpPtr connect_server() {
  return HttpPtr(
      httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectTimeoutMs, nullptr));
}

bool ipp_ok(ipp_status_t status) { return status <= IPP_STATUS_OK_EVENTS_COMPLETE; }

std::optional<int> queue_copies_bound(http_t* http, cups_dest_t* dest, cups_dinfo_t* info) {
  ipp_attribute_t* attr = cupsFindDestSupported(http, dest, info, CUPS_COPIES);
  if (!attr) return std::nullopt;
  switch (ippGetValueTag(attr)) {
    case IPP_TAG_RANGE: {
      int upper = 0;
      ippGetRange(attr, 0, &upper);
      return upper;
    }
    case IPP_TAG_INTEGER: return ippGetInteger(attr, 0);
    default: return std::nullopt;
  }
}

// The raster writer's output: the body of the open Send-Document request.
ssize_t write_to_request(void* ctx, unsigned char* buffer, size_t length) {
  auto* http = static_cast<http_t*>(ctx);
  if (cupsWriteRequestData(http, reinterpret_cast<const char*>(buffer), length) != HTTP_STATUS_CONTINUE) return -1;
  return static_cast<ssize_t>(length);
}

// A PWG page header for an sRGB 8-bit page of the rendered size at 300 dpi.
cups_page_header2_t page_header(int width, int height, int copies, std::string_view sides) {
  cups_page_header2_t header;
  std::memset(&header, 0, sizeof header);
  std::snprintf(header.MediaClass, sizeof header.MediaClass, "PwgRaster");
  header.HWResolution[0] = header.HWResolution[1] = kRenderDpi;
  header.PageSize[0] = static_cast<unsigned>(std::lround(width * 72.0 / kRenderDpi));
  header.PageSize[1] = static_cast<unsigned>(std::lround(height * 72.0 / kRenderDpi));
  header.NumCopies = static_cast<unsigned>(copies);
  header.Duplex = sides != "one-sided" ? CUPS_TRUE : CUPS_FALSE;
  header.Tumble = sides == "two-sided-short-edge" ? CUPS_TRUE : CUPS_FALSE;
  header.cupsWidth = static_cast<unsigned>(width);
  header.cupsHeight = static_cast<unsigned>(height);
  header.cupsBitsPerColor = 8;
  header.cupsBitsPerPixel = 24;
  header.cupsBytesPerLine = static_cast<unsigned>(width) * 3;
  header.cupsColorOrder = CUPS_ORDER_CHUNKED;
  header.cupsColorSpace = CUPS_CSPACE_SRGB;
  header.cupsNumColors = 3;
  header.cupsInteger[CUPS_RASTER_PWG_TotalPageCount] = 0;
  return header;
}

class SpoolerRun {
 public:
  SpoolerRun(const config::PrinterEntry& printer, const std::string& path, const DocPrintOptions& options,
             std::shared_ptr<std::atomic<bool>> cancel, const SpoolerSeams& seams)
      : printer_(printer),
        path_(path),
        options_(options),
        cancel_(std::move(cancel)),
        seams_(seams),
        tag_(printer_log_tag(printer)) {}

  PrintResult run();

 private:
  void log(const std::string& line) const {
    if (seams_.log) {
      seams_.log(line);
    } else {
      logging::log_diag_info(line);
    }
  }
  // Cancels the job on the queue so that nothing partial stays queued, then reports the failure.
  PrintResult abort_job(int job_id, PrintError error) {
    raster_.reset();
    if (job_id > 0) cupsCancelDestJob(http_.get(), dest_.get(), job_id);
    stream_.reset();
    return std::unexpected(std::move(error));
  }
  PrintResult send_pass(int pass, int passes, int job_copies);

  const config::PrinterEntry& printer_;
  const std::string& path_;
  const DocPrintOptions& options_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  const SpoolerSeams& seams_;
  std::string tag_;

  std::unique_ptr<PdfDocument> doc_;
  int pages_ = 0;
  HttpPtr http_;    // lookups, job creation and cancelling
  HttpPtr stream_;  // the document bodies
  DestPtr dest_;
  InfoPtr info_;
  RasterPtr raster_;
  JobOptions job_options_;
};

PrintResult SpoolerRun::run() {
  const auto started = std::chrono::steady_clock::now();

  PdfEngineLocation located = seams_.locate ? seams_.locate() : locate_pdfium();
  if (!located) {
    return std::unexpected(PrintError::doc_engine_missing(
        fmt::format("打印组件加载失败（{}），请重装 Corvane，或先用浏览器打印", located.error())));
  }
  std::shared_ptr<PdfEngine> engine = *located;
  if (!engine) return std::unexpected(PrintError::doc_engine_missing("打印组件缺失，请重装 Corvane，或先用浏览器打印"));
  log(fmt::format("{} print_document_windows: poppler={}", tag_, engine->describe()));

  auto opened = engine->open(path_);
  if (!opened) {
    return std::unexpected(PrintError::doc_invalid_pdf(
        fmt::format("单据文件打开失败，请重试；还不行改用浏览器打印（{}）", opened.error())));
  }
  doc_ = std::move(*opened);
  pages_ = doc_->page_count();
  if (pages_ <= 0) return std::unexpected(PrintError::doc_invalid_pdf("单据文件没有可打印的页面"));
  if (pages_ > kMaxDocumentPages) {
    return std::unexpected(PrintError::doc_failed(fmt::format(
        "单据页数太多（共 {} 页），已取消打印；请拆分后分批打印（一次最多 {} 页）", pages_, kMaxDocumentPages)));
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log(fmt::format("{} print_document_windows: 共 {} 页，耗时={}ms，开始逐页渲染+CUPS 落纸", tag_, pages_,
                  elapsed.count()));

  // Read CUPS_SERVER / client.conf afresh: libcups keeps the server per thread, and pool threads live long.
  cupsSetServer(nullptr);
  if (printer_.address.empty()) {
    return std::unexpected(PrintError::doc_failed("打开打印机失败: 没有填写打印队列名"));
  }
  http_ = connect_server();
  if (!http_) {
    return std::unexpected(PrintError::doc_failed(
        fmt::format("打开打印机失败: 连不上打印服务 {}（{}）", cupsServer(), std::strerror(errno))));
  }
  dest_.reset(cupsGetNamedDest(http_.get(), printer_.address.c_str(), nullptr));
  if (!dest_) return std::unexpected(PrintError::doc_failed(fmt::format("打开打印机失败: {}", cups_error_text())));

  const std::uint32_t copies = clamp_copies(options_.copies);
  info_.reset(cupsCopyDestInfo(http_.get(), dest_.get()));
  if (!info_) return std::unexpected(PrintError::doc_failed("读取打印机设置失败"));
  std::optional<int> bound = queue_copies_bound(http_.get(), dest_.get(), info_.get());
  if (seams_.copies_upper_bound) bound = seams_.copies_upper_bound(bound);
  const bool copies_supported = spooler_copies_supported(copies, bound);
  log(fmt::format("{} cups: copies={} copies_supported={} paper={} duplex={}", tag_, copies, copies_supported,
                  options_.paper, options_.duplex));

  stream_ = connect_server();
  if (!stream_) return std::unexpected(PrintError::doc_failed("连接打印机失败，请检查打印机电源和连接后重试"));

  // When the queue cannot make the copies, each pass is one copy and the document goes out per copy.
  const int passes = copies_supported ? 1 : static_cast<int>(copies);
  const int job_copies = copies_supported ? static_cast<int>(copies) : 1;
  if (auto media = spooler_media(options_.paper)) job_options_.add(CUPS_MEDIA, std::string(*media));
  job_options_.add(CUPS_SIDES, std::string(spooler_sides(options_.duplex)));
  job_options_.add(CUPS_COPIES, std::to_string(job_copies));

  for (int pass = 1; pass <= passes; ++pass) {
    if (auto sent = send_pass(pass, passes, job_copies); !sent) return sent;
  }
  return {};
}

PrintResult SpoolerRun::send_pass(int pass, int passes, int job_copies) {
  const auto refused = [] { return PrintError::doc_failed("打印机没接受打印任务，请检查打印机状态后重试"); };
  if (!stream_) {
    stream_ = connect_server();
    if (!stream_) return std::unexpected(PrintError::doc_failed("连接打印机失败，请检查打印机电源和连接后重试"));
  }
  const std::string name = options_.title.empty() ? std::string(kSpoolerDocumentName) : options_.title;
  int job_id = 0;
  ipp_status_t created = cupsCreateDestJob(http_.get(), dest_.get(), info_.get(), &job_id, name.c_str(),
                                           job_options_.count(), job_options_.get());
  if (!ipp_ok(created) || job_id <= 0) return abort_job(job_id, refused());
  if (cupsStartDestDocument(stream_.get(), dest_.get(), info_.get(), job_id, name.c_str(), "image/pwg-raster", 0,
                            nullptr, 1) != HTTP_STATUS_CONTINUE) {
    return abort_job(job_id, refused());
  }
  raster_.reset(cupsRasterOpenIO(&write_to_request, stream_.get(), CUPS_RASTER_WRITE_PWG));
  if (!raster_) return abort_job(job_id, refused());

  const std::string_view sides = spooler_sides(options_.duplex);
  std::vector<std::uint8_t> row;
  for (int index = 0; index < pages_; ++index) {
    if (cancel_ && cancel_->load()) {
      return abort_job(job_id, PrintError::doc_failed("打印已停止：等待太久已取消，纸没打全请重新打印"));
    }
    auto size = doc_->page_size(index);
    if (!size) return abort_job(job_id, PrintError::doc_failed(fmt::format("单据渲染失败: {}", size.error())));
    const std::int64_t width = points_to_pixels(size->width);
    const std::int64_t height = points_to_pixels(size->height);
    // 64-bit sizes, checked before anything is allocated: documents come from outside.
    if (static_cast<std::uint64_t>(width) > kMaxPageBufferBytes / 4 / static_cast<std::uint64_t>(height)) {
      return abort_job(job_id,
                       PrintError::doc_failed(fmt::format("单据渲染失败: 页面过大（{}×{} 像素）", width, height)));
    }
    auto bitmap = doc_->render(index, static_cast<int>(width), static_cast<int>(height));
    if (!bitmap) return abort_job(job_id, PrintError::doc_failed(fmt::format("单据渲染失败: {}", bitmap.error())));
    if (bitmap->width < 1 || bitmap->height < 1) {
      return abort_job(job_id, PrintError::doc_failed("单据渲染出空白页，已取消打印"));
    }
    cups_page_header2_t header = page_header(bitmap->width, bitmap->height, job_copies, sides);
    if (!cupsRasterWriteHeader2(raster_.get(), &header)) {
      return abort_job(job_id, PrintError::doc_failed("打印机分页失败"));
    }
    // Rows of RGB out of the RGBA pixels; pixels the bitmap does not hold stay 0.
    const std::size_t w = static_cast<std::size_t>(bitmap->width);
    const std::size_t stride = bitmap->rgba.size() / static_cast<std::size_t>(bitmap->height);
    row.assign(w * 3, 0);
    for (std::size_t y = 0; y < static_cast<std::size_t>(bitmap->height); ++y) {
      std::fill(row.begin(), row.end(), 0);
      for (std::size_t x = 0; x < w; ++x) {
        const std::size_t at = y * stride + x * 4;
        if (x * 4 + 4 > stride || at + 4 > bitmap->rgba.size()) break;
        row[x * 3] = bitmap->rgba[at];
        row[x * 3 + 1] = bitmap->rgba[at + 1];
        row[x * 3 + 2] = bitmap->rgba[at + 2];
      }
      if (cupsRasterWritePixels(raster_.get(), row.data(), static_cast<unsigned>(row.size())) != row.size()) {
        return abort_job(job_id, PrintError::doc_failed("把单据送到打印机时失败"));
      }
    }
    bitmap->rgba = {};
    if (seams_.page_sent) seams_.page_sent(pass, index);
  }
  raster_.reset();
  if (!ipp_ok(cupsFinishDestDocument(stream_.get(), dest_.get(), info_.get()))) return abort_job(job_id, refused());
  log(fmt::format("{} cups: 第 {}/{} 次发送完成（{} 页）", tag_, pass, passes, pages_));
  return {};
}

}  // namespace

std::optional<std::string_view> spooler_media(std::string_view paper) {
  if (paper == "a4") return "iso_a4_210x297mm";
  if (paper == "letter") return "na_letter_8.5x11in";
  return std::nullopt;
}

std::string_view spooler_sides(std::string_view duplex) {
  if (duplex == "long") return "two-sided-long-edge";
  if (duplex == "short") return "two-sided-short-edge";
  return "one-sided";
}

std::uint32_t clamp_copies(std::uint32_t copies) { return copies == 0 ? 1 : copies > 99 ? 99 : copies; }

bool spooler_copies_supported(std::uint32_t copies, std::optional<int> upper_bound) {
  if (copies < 2) return true;
  return upper_bound.has_value() && *upper_bound >= 0 && static_cast<std::uint32_t>(*upper_bound) >= copies;
}

std::int64_t points_to_pixels(double points) {
  const double pixels = std::round(points * kRenderDpi / 72.0);
  if (std::isnan(pixels)) return 1;
  if (pixels >= 9.0e18) return std::numeric_limits<std::int64_t>::max();
  if (pixels < 1) return 1;
  return static_cast<std::int64_t>(pixels);
}

PrintResult print_document_windows(const config::PrinterEntry& printer, const std::string& path,
                                   const DocPrintOptions& options, std::shared_ptr<std::atomic<bool>> cancel,
                                   const SpoolerSeams& seams) {
  SpoolerRun job(printer, path, options, std::move(cancel), seams);
  return job.run();
}

Result<int> spooler_active_jobs(const std::string& queue) {
  HttpPtr http = connect_server();
  if (!http) return fail("无法连接打印服务");
  cups_job_t* jobs = nullptr;
  const int count = cupsGetJobs2(http.get(), &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
  cupsFreeJobs(count > 0 ? count : 0, jobs);
  if (count < 0) return fail(cups_error_text());
  return count;
}

SpoolerTransport spooler_printing_transport() {
  return [](const config::PrinterEntry& printer, const std::string& path, const DocPrintOptions& options,
            std::shared_ptr<std::atomic<bool>> cancel) {
    return print_document_windows(printer, path, options, std::move(cancel));
  };
}

}  // namespace corvane::devices
