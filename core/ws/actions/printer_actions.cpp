#include "core/ws/actions/printer_actions.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/base/random.hpp"
#include "core/base/record_codec.hpp"
#include "core/config/config_store.hpp"
#include "core/devices/printer/print_deadline.hpp"
#include "core/devices/printer/print_error.hpp"
#include "core/devices/printer/printer.hpp"
#include "core/devices/printer/printer_registry.hpp"
#include "core/devices/printer/raw_transport.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/ws/dispatcher.hpp"
#include "core/ws/event_bus.hpp"

namespace corvane::ws {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

const logging::Logger kLog{"corvane_core::ws::printer_actions"};

constexpr std::string_view kDocTimeoutText = "打印机半天没响应，请检查打印机电源和连接后重试";

// One element of the printer.list reply.
struct PrinterListItem {
  std::string device_id;
  std::string name;
  std::optional<std::string> model;
  std::string connection;
  std::string address;
  std::string state;
  bool is_default = false;
  std::string kind;
  bool is_default_document = false;
  std::optional<config::PaperSize> paper;
};

const codec::RecordInfo& describe(codec::Tag<PrinterListItem>) {
  static const codec::RecordInfo info = codec::record<PrinterListItem>("PrinterListItem")
                                            .field("device_id", &PrinterListItem::device_id)
                                            .field("name", &PrinterListItem::name)
                                            .field("model", &PrinterListItem::model, codec::kOmitAbsent)
                                            .field("connection", &PrinterListItem::connection)
                                            .field("address", &PrinterListItem::address)
                                            .field("state", &PrinterListItem::state)
                                            .field("is_default", &PrinterListItem::is_default)
                                            .field("kind", &PrinterListItem::kind)
                                            .field("is_default_document", &PrinterListItem::is_default_document)
                                            .field("paper", &PrinterListItem::paper, codec::kOmitAbsent);
  return info;
}

struct Shared {
  PrinterActionDeps deps;
};

// ---- lenient parameter reading: another JSON type counts as absent ----

const json& params_of(const WsRequest& request) {
  static const json kEmpty = json::object();
  if (request.params && request.params->is_object()) return *request.params;
  return kEmpty;
}

const json* member(const json& params, std::string_view key) {
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

std::optional<std::string> opt_text(const json& params, std::string_view key) {
  const json* v = member(params, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string text(const json& params, std::string_view key) { return opt_text(params, key).value_or(std::string()); }

bool boolean(const json& params, std::string_view key) {
  const json* v = member(params, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::optional<double> number(const json& params, std::string_view key) {
  const json* v = member(params, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// A non-negative whole number (JSON integer form); none for anything else.
std::optional<std::uint64_t> whole(const json& params, std::string_view key) {
  const json* v = member(params, key);
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

// File names from a page reach the log with control characters made visible.
std::string escape_controls(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string job_error_text(const devices::PrintError& error) {
  return fmt::format("[{}] {}", error.code(), devices::describe_print_error(error));
}

std::string not_found(std::string_view device_id) { return fmt::format("未找到打印机: {}", device_id); }

asio::awaitable<std::optional<config::PrinterEntry>> copy_printer(hub::HubState& state, std::string_view device_id) {
  auto config = co_await state.config.read();
  const config::PrinterEntry* found = devices::find_printer(config->printers, device_id);
  if (found == nullptr) co_return std::nullopt;
  co_return *found;
}

// ---- device.register ----

asio::awaitable<WsReply> device_register(ActionCall& call) {
  const json& params = params_of(call.request);
  const std::string device_id = text(params, "device_id");
  const std::string name = text(params, "name");
  if (device_id.empty() || name.empty())
    co_return error_reply(call.request.id, ErrorCode::kBadRequest, "device_id 和 name 必填");
  auto parts = devices::split_printer_device_id(device_id, false);
  if (!parts) {
    co_return error_reply(call.request.id, ErrorCode::kBadRequest,
                          "device_id 格式须为 usb:…、net:ip:port 或 spooler:打印机名");
  }
  std::optional<std::string> kind = opt_text(params, "kind");
  if (!kind) kind = devices::printer_kind_check(name);

  Status saved = ok();
  {
    auto config = co_await call.state->config.write();
    saved = config::change_and_save(*config, call.state->sealer(), [&](config::HubConfig& live) -> Status {
      config::PrinterEntry entry;
      if (const config::PrinterEntry* existing = devices::find_printer(live.printers, device_id)) {
        entry.paper = existing->paper;
        entry.is_default_document = existing->is_default_document;
      }
      entry.device_id = device_id;
      entry.name = name;
      entry.connection = std::move(parts->connection);
      entry.address = std::move(parts->address);
      entry.kind = std::move(*kind);
      entry.is_default = boolean(params, "is_default");
      devices::upsert_printer(live.printers, std::move(entry));
      return ok();
    });
  }
  if (!saved)
    co_return error_reply(call.request.id, ErrorCode::kInternal, fmt::format("保存失败: {}", saved.error().text));
  co_return ok_reply(call.request.id, json{{"ok", true}});
}

// ---- printer.list / printer.status ----

asio::awaitable<devices::PrinterStatus> probe_state(config::PrinterEntry printer, devices::PrinterContext context) {
  co_return co_await devices::usb_printer_status(std::move(printer), std::move(context));
}

asio::awaitable<WsReply> printer_list(ActionCall& call, const Shared& shared) {
  std::vector<config::PrinterEntry> printers;
  {
    auto config = co_await call.state->config.read();
    printers = config->printers;
  }
  using Pending = devices::PendingOperation<devices::PrinterStatus>;
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + shared.deps.limits.probe;
  std::vector<std::shared_ptr<Pending>> probes;
  for (const auto& printer : printers) {
    probes.push_back(Pending::start(executor, probe_state(printer, shared.deps.printer)));
  }
  json items = json::array();
  for (std::size_t i = 0; i < printers.size(); ++i) {
    const Pending::State outcome = co_await probes[i]->wait_until(deadline);
    if (outcome == Pending::State::kFailed) continue;
    const devices::PrinterStatus status =
        outcome == Pending::State::kDone ? probes[i]->take() : devices::PrinterStatus::Unknown;
    const config::PrinterEntry& p = printers[i];
    PrinterListItem item{p.device_id,  p.name,    p.model,
                         p.connection, p.address, std::string(devices::printer_status_text(status)),
                         p.is_default, p.kind,    p.is_default_document,
                         p.paper};
    items.push_back(codec::to_json_value(item));
  }
  co_return ok_reply(call.request.id, json{{"printers", std::move(items)}});
}

asio::awaitable<WsReply> printer_status(ActionCall& call, const Shared& shared) {
  const std::string device_id = text(params_of(call.request), "device_id");
  std::optional<config::PrinterEntry> printer = co_await copy_printer(*call.state, device_id);
  if (!printer) co_return error_reply(call.request.id, ErrorCode::kDeviceNotFound, not_found(device_id));
  const devices::PrinterStatus status = co_await devices::usb_printer_status(std::move(*printer), shared.deps.printer);
  co_return ok_reply(call.request.id, json{{"state", std::string(devices::printer_status_text(status))}});
}

// ---- printer.discover ----

asio::awaitable<void> run_printer_discovery(std::shared_ptr<hub::HubState> state,
                                            devices::DiscoverPrintersFn discover) {
  PrintersDiscovered event;
  if (discover) event.printers = co_await discover();
  state->events().publish(std::move(event), ToAuthenticated{});
}

asio::awaitable<WsReply> printer_discover(ActionCall& call, const Shared& shared) {
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_printer_discovery(call.state, shared.deps.discover), asio::detached);
  co_return ok_reply(call.request.id, json{{"started", true}});
}

// ---- printer.set_default ----

asio::awaitable<WsReply> printer_set_default(ActionCall& call) {
  const std::string device_id = text(params_of(call.request), "device_id");
  if (device_id.empty()) co_return error_reply(call.request.id, ErrorCode::kBadRequest, "device_id 必填");
  std::string kind;
  Status saved = ok();
  {
    auto config = co_await call.state->config.write();
    const config::PrinterEntry* found = devices::find_printer(config->printers, device_id);
    if (found == nullptr) co_return error_reply(call.request.id, ErrorCode::kDeviceNotFound, not_found(device_id));
    kind = found->kind;
    saved = config::change_and_save(*config, call.state->sealer(), [&](config::HubConfig& live) -> Status {
      for (auto& p : live.printers) {
        if (p.kind != kind) continue;
        (kind == "document" ? p.is_default_document : p.is_default) = p.device_id == device_id;
      }
      return ok();
    });
    if (saved) kLog.info("已设本 Hub 默认打印机（{}）：{}", kind, device_id);
  }
  if (!saved)
    co_return error_reply(call.request.id, ErrorCode::kInternal, fmt::format("保存失败: {}", saved.error().text));
  co_return ok_reply(call.request.id, json{{"ok", true}, {"kind", kind}});
}

// ---- print jobs ----

struct JobReport {
  std::shared_ptr<hub::HubState> state;
  std::shared_ptr<PrintDiagnostics> diagnostics;
  ConnectionId connection = 0;
  std::string job_id;
  config::PrinterEntry printer;
};

asio::awaitable<void> report_failure(const JobReport& report, const devices::PrintError& error,
                                     std::string_view message_head) {
  if (!report.diagnostics) co_return;
  PrintDiagEvent event;
  event.step = "print_local";
  event.code = std::string(error.code());
  event.message = fmt::format("{}{}", message_head, devices::describe_print_error(error));
  event.device_id = report.printer.device_id;
  event.printer_name = report.printer.name;
  event.model = report.printer.model;
  event.connection = report.printer.connection;
  event.job_id = report.job_id;
  co_await report.diagnostics->submit(std::move(event));
}

// After the job's event: the day's count and a failure's diagnostic are each saved with fsyncs,
// which the page has no reason to wait for. The count comes first, as before.
asio::awaitable<void> record_job_end(const JobReport& report, const devices::PrintResult& result,
                                     std::string_view message_head) {
  if (report.diagnostics) co_await report.diagnostics->record_daily_count(report.printer.device_id, result.has_value());
  if (!result) co_await report_failure(report, result.error(), message_head);
}

asio::awaitable<void> run_label_print_job(JobReport report, std::string data, std::uint32_t copies,
                                          std::optional<config::PaperSize> required, std::chrono::milliseconds limit,
                                          devices::PrinterContext context) {
  asio::awaitable<devices::PrintResult> job =
      devices::print_zpl(report.printer, std::move(data), copies, std::move(required), std::move(context));
  std::optional<devices::PrintResult> finished = co_await devices::finish_within(std::move(job), limit);
  const devices::PrintResult result =
      finished ? std::move(*finished) : devices::PrintResult(std::unexpected(devices::PrintError::timeout()));

  PrintJobCompleted event;
  event.job_id = report.job_id;
  event.ok = result.has_value();
  if (result) {
    kLog.info("打印任务成功：job_id={}，打印机={}", report.job_id, report.printer.name);
    // The label transports only ever report output they sent, never a job left in a queue.
    event.outcome = "printed";
    if (report.printer.paper) event.paper = devices::paper_size_label(*report.printer.paper);
  } else {
    kLog.error("打印任务失败：job_id={}，打印机={}，错误: {}", report.job_id, report.printer.name,
               result.error().debug_text());
    event.error = job_error_text(result.error());
  }
  report.state->events().publish(std::move(event), ToConnection{report.connection});
  co_await record_job_end(report, result, "本地打印失败: ");
}

asio::awaitable<void> remove_document_later(std::filesystem::path path, std::chrono::milliseconds after) {
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  co_await timer.async_wait(asio::use_awaitable);
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

asio::awaitable<void> run_document_print_job(JobReport report, std::filesystem::path path,
                                             devices::DocPrintOptions options, PrinterActionLimits limits,
                                             devices::PrinterContext context) {
  options.copies = std::clamp<std::uint32_t>(options.copies, 1, 99);
  asio::awaitable<devices::PrintResult> job =
      devices::print_document(report.printer, path.string(), std::move(options), std::move(context));
  std::optional<devices::PrintResult> finished = co_await devices::finish_within(std::move(job), limits.document_job);
  std::error_code ignored;
  if (finished) {
    std::filesystem::remove(path, ignored);
  } else {
    // The abandoned job may still be reading the file.
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, remove_document_later(path, limits.remove_after_timeout), asio::detached);
  }
  const devices::PrintResult result =
      finished ? std::move(*finished)
               : devices::PrintResult(std::unexpected(devices::PrintError::doc_failed(std::string(kDocTimeoutText))));

  PrintJobCompleted event;
  event.job_id = report.job_id;
  event.ok = result.has_value();
  if (result) {
    kLog.info("文档打印任务成功：job_id={}，打印机={}", report.job_id, report.printer.name);
  } else {
    kLog.error("文档打印任务失败：job_id={}，打印机={}，错误: {}", report.job_id, report.printer.name,
               result.error().debug_text());
    event.error = job_error_text(result.error());
  }
  report.state->events().publish(std::move(event), ToConnection{report.connection});
  co_await record_job_end(report, result, "本地文档打印失败: ");
}

std::optional<config::PaperSize> required_paper(const json& params) {
  const auto w = number(params, "required_w_in");
  const auto h = number(params, "required_h_in");
  if (!w || !h) return std::nullopt;
  if (!(*w > 0 && *w <= 48) || !(*h > 0 && *h <= 48)) return std::nullopt;
  return devices::paper_size_manual(static_cast<float>(*w), static_cast<float>(*h));
}

asio::awaitable<WsReply> printer_print(ActionCall& call, const Shared& shared) {
  const json& params = params_of(call.request);
  const std::string device_id = text(params, "device_id");
  std::string data = text(params, "data");
  const auto copies_read = whole(params, "copies");
  const std::uint32_t copies = copies_read ? static_cast<std::uint32_t>(*copies_read) : 1;
  std::optional<config::PaperSize> required = required_paper(params);
  if (device_id.empty() || data.empty())
    co_return error_reply(call.request.id, ErrorCode::kBadRequest, "device_id 和 data 必填");

  std::optional<config::PrinterEntry> printer = co_await copy_printer(*call.state, device_id);
  if (!printer) co_return error_reply(call.request.id, ErrorCode::kDeviceNotFound, not_found(device_id));

  const std::string job_id = uuid_v4();
  kLog.info("收到打印任务：job_id={}，打印机={}（{}），{} 份，{} 字节", job_id, printer->name, device_id, copies,
            data.size());
  JobReport report{call.state, shared.deps.diagnostics, call.connection.id, job_id, std::move(*printer)};
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 run_label_print_job(std::move(report), std::move(data), copies, std::move(required),
                                     shared.deps.limits.label_job, shared.deps.printer),
                 asio::detached);
  co_return ok_reply(call.request.id, json{{"job_id", job_id}});
}

asio::awaitable<WsReply> printer_print_document(ActionCall& call, const Shared& shared) {
  const json& params = params_of(call.request);
  const std::string& id = call.request.id;
  const std::string device_id = text(params, "device_id");
  const std::string data_base64 = text(params, "data_base64");
  const std::string file_name = text(params, "file_name");
  const auto copies_read = whole(params, "copies");
  const std::uint32_t copies =
      copies_read ? static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*copies_read, 1, 99)) : 1;
  std::string paper = text(params, "paper");
  if (paper != "a4" && paper != "letter") paper = "auto";
  std::string duplex = text(params, "duplex");
  if (duplex != "long" && duplex != "short") duplex = "none";

  if (device_id.empty() || data_base64.empty())
    co_return error_reply(id, ErrorCode::kBadRequest, "device_id 和 data_base64 必填");
  Result<std::string> document = base64_decode(data_base64);
  if (!document) {
    co_return error_reply(
        id, ErrorCode::kDocInvalidPdf,
        fmt::format("单据文件生成失败，请重试；还不行改用浏览器打印（编码损坏: {}）", document.error().text));
  }
  if (document->size() > kMaxDocumentBytes)
    co_return error_reply(id, ErrorCode::kDocTooLarge, "单据文件太大，请拆分后分批打印");
  if (!document->starts_with("%PDF-")) {
    co_return error_reply(id, ErrorCode::kDocInvalidPdf, "单据文件生成失败，请重试；还不行改用浏览器打印");
  }
  std::optional<config::PrinterEntry> printer = co_await copy_printer(*call.state, device_id);
  if (!printer) co_return error_reply(id, ErrorCode::kDeviceNotFound, not_found(device_id));
  if (printer->kind != "document") {
    co_return error_reply(id, ErrorCode::kDocPrinterKindMismatch,
                          fmt::format("「{}」是标签打印机，打单据请选普通打印机", printer->name));
  }

  const auto nanos = call.state->clock().wall_now().time_since_epoch().count();
  std::string uuid = uuid_v4();
  std::erase(uuid, '-');
  const std::string name = fmt::format("quillory-hub-doc-{}-{}.pdf", nanos < 0 ? 0 : nanos, uuid);
  auto write = [&name, &document] { return devices::write_private_print_file(name, *document); };
  Result<std::filesystem::path> path = co_await runtime::run_blocking(write);
  if (!path) co_return error_reply(id, ErrorCode::kInternal, fmt::format("写入临时文件失败: {}", path.error().text));

  const std::string job_id = uuid_v4();
  kLog.info("[{}|{}] printer.print_document 收到任务: job_id={} file_name={} bytes={} copies={} paper={} duplex={}",
            printer->name, device_id, job_id, escape_controls(file_name), document->size(), copies, paper, duplex);
  JobReport report{call.state, shared.deps.diagnostics, call.connection.id, job_id, std::move(*printer)};
  devices::DocPrintOptions options{std::move(paper), std::move(duplex), copies, {}};
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 run_document_print_job(std::move(report), std::move(*path), std::move(options), shared.deps.limits,
                                        shared.deps.printer),
                 asio::detached);
  co_return ok_reply(id, json{{"job_id", job_id}});
}

}  // namespace

Status register_printer_actions(hub::HubState& state, PrinterActionDeps deps) {
  auto shared = std::make_shared<const Shared>(Shared{std::move(deps)});
  ActionHandler reg = [](ActionCall& call) { return device_register(call); };
  ActionHandler list = [shared](ActionCall& call) { return printer_list(call, *shared); };
  ActionHandler status = [shared](ActionCall& call) { return printer_status(call, *shared); };
  ActionHandler discover = [shared](ActionCall& call) { return printer_discover(call, *shared); };
  ActionHandler set_default = [](ActionCall& call) { return printer_set_default(call); };
  ActionHandler print = [shared](ActionCall& call) { return printer_print(call, *shared); };
  ActionHandler print_document = [shared](ActionCall& call) { return printer_print_document(call, *shared); };
  const std::pair<std::string_view, ActionHandler*> handlers[] = {
      {"device.register", &reg},
      {"printer.list", &list},
      {"printer.status", &status},
      {"printer.discover", &discover},
      {"printer.set_default", &set_default},
      {"printer.print", &print},
      {"printer.print_document", &print_document},
  };
  for (const auto& [name, handler] : handlers) {
    if (auto registered = state.actions().register_action(name, std::move(*handler)); !registered) return registered;
  }
  return ok();
}

}  // namespace corvane::ws
