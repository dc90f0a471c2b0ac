/*
 * Checks a print job and hands it to the transport that the printer's connection string selects.
 * Documents go to the network sender or to the spooler, labels to the USB or network sender; other
 * combinations end in an error value. A spooler job runs on the blocking pool while the coroutine
 * polls a shared, mutex-guarded record for its result. That record is co-owned by both sides, so
 * either may finish first.
 */
#include "core/devices/printer/printer.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/base/unique_fd.hpp"
#include "core/devices/printer/raw_transport.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::devices {
namespace {

namespace asio = boost::asio;

// How often a waiting document job looks for its spooler task's result.
constexpr std::chrono::milliseconds kSpoolerPoll{20};

bool is_spooler(const std::string& connection) { return connection == "spooler" || connection == "cups"; }

// A file that cannot be opened counts as having no signature, so the caller reports it as an
// invalid PDF. The marker must sit at the very first byte.
bool has_pdf_signature(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char head[5] = {};
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until five have arrived, the
  // file ends or a real error occurs.
  while (got < sizeof head) {
    const ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The length is passed explicitly because head has no terminating zero.
  return got == sizeof head && std::string_view(head, sizeof head) == "%PDF-";
}

// Shared between the waiting job and its spooler task on the blocking pool.
struct SpoolerJob {
  // Guards done, task_failed and result. The cancel flag is atomic and is used without it.
  std::mutex mutex;
  bool done = false;
  bool task_failed = false;  // the task threw (or there was none) rather than returning a result
  PrintResult result;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

// Raises the cancel flag when the waiting side ends, however it ends (result, cancellation, or
// its frame destroyed with an abandoned wait).
struct CancelOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  // Also runs after a normal finish, where raising the flag changes nothing because the task has
  // already stored its result.
  ~CancelOnExit() { flag->exchange(true, std::memory_order_seq_cst); }
};

struct SpoolerOutcome {
  PrintResult result;
  bool task_failed = false;
};

// Has no time limit of its own: it ends when the task reports done or when the timer wait throws.
asio::awaitable<SpoolerOutcome> print_on_spooler(const config::PrinterEntry& printer, const std::string& path,
                                                 const DocPrintOptions& options, const PrinterContext& context) {
  auto job = std::make_shared<SpoolerJob>();
  CancelOnExit guard{job->cancel};
  SpoolerTransport transport = detail::spooler_of(context);
  // Captures copies, not the reference parameters, because the task may outlive this coroutine and
  // its caller.
  auto task = [job, transport, printer, path, options]() {
    PrintResult result;
    // Starts true and is cleared only once the transport returns. An error value returned by the
    // transport therefore still counts as a completed task.
    bool task_failed = true;
    try {
      // Thrown inside the try so that a missing transport becomes an ordinary DocFailed result
      // through the handler below.
      if (!transport) throw std::runtime_error("系统打印队列（CUPS）未就绪");
      result = transport(printer, path, options, job->cancel);
      task_failed = false;
    } catch (const std::exception& e) {
      result = std::unexpected(PrintError::doc_failed(fmt::format("文档打印任务异常: {}", e.what())));
    } catch (...) {
      result = std::unexpected(PrintError::doc_failed("文档打印任务异常: unknown exception"));
    }
    // Taken only after printing has ended, so the waiter's polls are not held up by a long job.
    // Setting done under the same lock means the waiter never sees it without the result.
    std::lock_guard lock(job->mutex);
    job->result = std::move(result);
    job->task_failed = task_failed;
    job->done = true;
  };
  asio::post(runtime::blocking_pool(), std::move(task));

  // Polling keeps the task free of this runtime: it never touches the waiter, which may be gone.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    {
      // The inner scope releases the lock before the co_await; keeping it while suspended would
      // block the task from storing its result.
      std::lock_guard lock(job->mutex);
      if (job->done) co_return SpoolerOutcome{std::move(job->result), job->task_failed};
    }
    timer.expires_after(kSpoolerPoll);
    co_await timer.async_wait(asio::use_awaitable);  // throws when the caller abandons the wait
  }
}

}  // namespace

// Width is compared with width and height with height: a 4.0 label fits 3.99 paper (limit 4.01)
// but not 3.95 (limit 3.97), and a 6x4 label does not fit 4x6 paper.
bool label_fits_paper(const config::PaperSize& label, const config::PaperSize& paper) {
  // Comparisons with NaN are false, so NaN never fits.
  return label.w_in <= paper.w_in + 0.02f && label.h_in <= paper.h_in + 0.02f;
}

// Parameters are taken by value so that they live in the coroutine frame across suspensions.
// Rejections for kind or signature return early and leave only the entry line in the log.
asio::awaitable<PrintResult> print_document(config::PrinterEntry printer, std::string path, DocPrintOptions options,
                                            PrinterContext context) {
  const Clock& clock = detail::clock_of(context);
  const MonoTime started = clock.mono_now();
  // Clamped before logging, so the entry line shows the count really used: 0 becomes 1, 150
  // becomes 99.
  options.copies = std::clamp<std::uint32_t>(options.copies, 1, 99);
  std::error_code size_error;
  auto bytes = std::filesystem::file_size(path, size_error);
  // On failure file_size returns the largest possible value; the log shows 0 instead, and the
  // signature check then rejects a missing file.
  if (size_error) bytes = 0;
  const std::string tag = printer_log_tag(printer);
  auto log = [&context](std::string line) { detail::log_line(context, line); };
  log(fmt::format(
      "{} print_document 入口: connection={} kind={} address={} file={} bytes={} copies={} paper={} duplex={}", tag,
      printer.connection, printer.kind, printer.address, path, bytes, options.copies, options.paper, options.duplex));

  if (printer.kind != "document") {
    co_return std::unexpected(
        PrintError::doc_kind_mismatch(fmt::format("「{}」是标签打印机，打单据请选普通打印机", printer.name)));
  }
  if (!has_pdf_signature(path))
    co_return std::unexpected(PrintError::doc_invalid_pdf("文档内容不是有效的 PDF，已取消打印"));

  // A default-built result means success, so every branch below has to assign it.
  PrintResult result;
  if (printer.connection == "usb") {
    result = std::unexpected(PrintError::doc_failed(
        "文档打印暂不支持 USB 直连的打印机，请把这台打印机装成系统打印机（打印队列/CUPS）或用网络连接"));
  } else if (printer.connection == "network") {
    // The network path sends the PDF bytes as they are, so the whole file is loaded into memory
    // first.
    auto content = read_whole_file(path);
    if (!content) {
      result = std::unexpected(PrintError::io(fmt::format("读取 PDF 文件失败: {}", std::strerror(content.error()))));
    } else {
      result = co_await send_raw_network(printer, std::move(*content), options.copies, context);
    }
  } else if (is_spooler(printer.connection)) {
    auto outcome = co_await print_on_spooler(printer, path, options, context);
    if (outcome.task_failed) co_return std::move(outcome.result);  // no final line for a failed task
    result = std::move(outcome.result);
  } else {
    result = std::unexpected(PrintError::bad_address(fmt::format("未知连接方式: {}", printer.connection)));
  }

  // Covers transport results as well as the USB, unreadable-file and unknown-connection errors set
  // above.
  if (result) {
    log(fmt::format("{} print_document 完成: engine={} 耗时={}ms", tag, kDocumentEngine, elapsed_ms(clock, started)));
  } else {
    log(fmt::format("{} print_document 失败: engine={} code={} err={} 耗时={}ms", tag, kDocumentEngine,
                    result.error().code(), describe_print_error(result.error()), elapsed_ms(clock, started)));
  }
  co_return result;
}

// Logs only its entry; the outcome goes back to the caller without a closing line.
asio::awaitable<PrintResult> print_zpl(config::PrinterEntry printer, std::string data, std::uint32_t copies,
                                       std::optional<config::PaperSize> label, PrinterContext context) {
  copies = std::clamp<std::uint32_t>(copies, 1, 999);
  const std::string tag = printer_log_tag(printer);
  detail::log_line(context, fmt::format("{} print_zpl 入口: connection={} kind={} address={} bytes={} copies={}", tag,
                                        printer.connection, printer.kind, printer.address, data.size(), copies));
  // Only "document" is refused, so any other kind value passes, whereas print_document demands
  // exactly "document".
  if (printer.kind == "document") {
    co_return std::unexpected(PrintError::bad_address(
        fmt::format("「{}」是文档打印机，不支持 ZPL 标签直发；请在打印任务中选择标签打印机", printer.name)));
  }
  // Checked only when both sizes are known; if either is absent the job goes ahead unchecked.
  if (label && printer.paper && !label_fits_paper(*label, *printer.paper)) {
    co_return std::unexpected(PrintError::paper_too_small(
        fmt::format("「{}」现在装的是 {} 纸，这张标签需要 {}，打上去会裁掉内容。请换大纸，或改选装了大纸的打印机。",
                    printer.name, paper_size_label(*printer.paper), paper_size_label(*label))));
  }
  if (printer.connection == "usb")
    co_return co_await send_raw_usb(std::move(printer), std::move(data), copies, context);
  if (printer.connection == "network")
    co_return co_await send_raw_network(std::move(printer), std::move(data), copies, context);
  if (is_spooler(printer.connection)) {
    co_return std::unexpected(
        PrintError::bad_address("系统打印队列（CUPS）不支持标签（ZPL）直通打印，请把标签打印机改用 USB 或网口连接"));
  }
  co_return std::unexpected(PrintError::bad_address(fmt::format("未知连接方式: {}", printer.connection)));
}

}  // namespace corvane::devices
