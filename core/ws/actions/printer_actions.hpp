#pragma once
// The local API's printer actions: registration, list, status, discovery and the default role
// (device.register, printer.list, printer.status, printer.discover, printer.set_default), and the
// print jobs (printer.print, printer.print_document) that answer with a job id at once and report
// their end with a print.job_completed event to the connection that started them.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/result.hpp"
#include "core/devices/printer/discovery.hpp"
#include "core/devices/printer/printer_context.hpp"
#include "core/hub/hub_state.hpp"

namespace corvane::ws {

// A failed local print job as the diagnostics subsystem receives it.
struct PrintDiagEvent {
  std::string step;     // "print_local"
  std::string code;     // the print error's code
  std::string message;  // "本地打印失败: ..." / "本地文档打印失败: ..."
  std::string device_id;
  std::string printer_name;
  std::optional<std::string> model;
  std::string connection;
  std::string job_id;

  bool operator==(const PrintDiagEvent&) const = default;
};

// Where print job outcomes are counted and failures reported; filled in by the diagnostics
// subsystem at start-up. A job calls it after its print.job_completed event was published, so the
// page never waits on these saves.
class PrintDiagnostics {
 public:
  virtual ~PrintDiagnostics() = default;
  // One success or one failure for the printer today; failures are the sink's own business.
  virtual boost::asio::awaitable<void> record_daily_count(std::string device_id, bool ok) = 0;
  // Sends a diagnostic error event; failures are the sink's own business.
  virtual boost::asio::awaitable<void> submit(PrintDiagEvent event) = 0;
};

struct PrinterActionLimits {
  std::chrono::milliseconds probe{2'000};                   // each state probe of printer.list
  std::chrono::milliseconds label_job{30'000};              // printer.print
  std::chrono::milliseconds document_job{120'000};          // printer.print_document
  std::chrono::milliseconds remove_after_timeout{300'000};  // a timed-out document's file
};

struct PrinterActionDeps {
  devices::DiscoverPrintersFn discover;           // empty: discovery finds nothing
  std::shared_ptr<PrintDiagnostics> diagnostics;  // empty: outcomes are not counted
  PrinterActionLimits limits;
  devices::PrinterContext printer;  // how prints reach the printers; default: no spooler
};

// The largest decoded document printer.print_document accepts (20 MiB).
inline constexpr std::size_t kMaxDocumentBytes = 20'971'520;

// Registers the seven printer actions in the hub state's action registry.
Status register_printer_actions(hub::HubState& state, PrinterActionDeps deps);

}  // namespace corvane::ws
