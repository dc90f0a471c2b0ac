#include "app/commands/printer_commands.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/commands/command_binding.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/record_codec.hpp"
#include "core/base/text.hpp"
#include "core/config/config_store.hpp"
#include "core/devices/printer/print_deadline.hpp"
#include "core/devices/printer/print_error.hpp"
#include "core/devices/printer/printer.hpp"
#include "core/devices/printer/printer_registry.hpp"
#include "core/devices/printer/spooler_transport.hpp"
#include "core/devices/printer/test_page.hpp"
#include "core/edge/cloud_jobs.hpp"
#include "core/env/brand.hpp"
#include "core/logging/local_time.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/ws/server_status.hpp"

namespace corvane::app {
namespace {

namespace asio = boost::asio;

const logging::Logger kLog{"quillory_corvane::commands::printer"};

constexpr std::string_view kBadDeviceId = "device_id 格式须为 usb:…、net:ip:port、cups:打印机名 或 spooler:打印机名";
constexpr std::string_view kNotConfigured = "找不到该打印机的本地配置";
constexpr std::string_view kPaperPair = "宽和高要一起填，或一起清空。";
constexpr std::string_view kPaperRange = "纸张尺寸不对：宽和高都要在 0 到 48 英寸之间。";
constexpr std::string_view kPageTitle = "Quillory Corvane - Test Page";
constexpr std::string_view kDefaultLabelTitle = "Quillory Hub Test";
constexpr std::string_view kLabelTimeoutText =
    "打印机半天没反应，已停止等待。请检查打印机电源和 USB 连接线；还不行就完全退出 Corvane 再重新打开。";
constexpr std::string_view kPageTimeoutText =
    "打印机半天没反应，已停止等待。请检查打印机电源和连接；还不行就完全退出 Corvane 再重新打开。";

std::vector<config::PrinterEntry> copy_printers(hub::HubState& hub) {
  auto config = hub.config.read_blocking();
  return config->printers;
}

bool paper_side_ok(float value) { return value > 0.0f && value <= 48.0f; }

// Frame of the change commands: find the printer under the write lock, change, save, log.
template <class Change>
Result<Json> change_printer(hub::HubState& hub, std::string_view device_id, Change change) {
  auto config = hub.config.write_blocking();
  config::PrinterEntry* printer = devices::find_printer(config->printers, device_id);
  if (printer == nullptr) return fail_coded("printer_not_configured", std::string(kNotConfigured));
  std::string log_line;
  Status saved = config::change_and_save(*config, hub.sealer(), [&](config::HubConfig& live) -> Status {
    auto line = change(live.printers, *printer);
    if (!line) return std::unexpected(std::move(line.error()));
    log_line = std::move(*line);
    return ok();
  });
  if (!saved) return with_code("config_save_failed", std::move(saved.error()));
  kLog.info("{}", log_line);
  return printers_json(config->printers);
}

Result<Json> set_default_role(hub::HubState& hub, std::string_view device_id, bool document) {
  return change_printer(
      hub, device_id,
      [&](std::vector<config::PrinterEntry>& printers, config::PrinterEntry& printer) -> Result<std::string> {
        if (document && printer.kind != "document") {
          return fail_coded("printer_wrong_kind",
                            fmt::format("「{}」是标签打印机，不能设为默认普通打印机", printer.name));
        }
        if (!document && printer.kind != "label") {
          return fail_coded("printer_wrong_kind",
                            fmt::format("「{}」是普通打印机，不能设为默认标签打印机", printer.name));
        }
        for (auto& p : printers) {
          (document ? p.is_default_document : p.is_default) = p.device_id == device_id;
        }
        return document ? fmt::format("已设默认普通打印机：{}", device_id)
                        : fmt::format("已设默认标签打印机：{}", device_id);
      });
}

Result<std::string> ws_state_refusal(ws::WsServerState state) {
  switch (state) {
    case ws::WsServerState::kStarting:
    case ws::WsServerState::kRunning: return std::string();
    case ws::WsServerState::kPortInUseOwn:
      return fail_coded(
          "hub_already_running",
          "Corvane 已经有一个正在运行了（可能是开机自动启动的）。请关掉这个窗口、用正在运行的那个；或者从托盘菜单退出它之后再试。");
    case ws::WsServerState::kPortInUseOther: return fail("WS_PORT_IN_USE_OTHER");
    case ws::WsServerState::kFailed:
      return fail_coded("print_service_failed", "打印服务没有启动成功。请从托盘菜单退出 Corvane 后重新打开再试。");
  }
  return fail_coded("print_service_failed", "打印服务没有启动成功。请从托盘菜单退出 Corvane 后重新打开再试。");
}

// The page's code of a print failure: the reply code in lower case ("printer_offline").
std::string print_error_code(const devices::PrintError& error) { return text::ascii_lower(error.code()); }

std::string print_error_text(const devices::PrintError& error) {
  return fmt::format("[{}] {}", error.code(), devices::describe_print_error(error));
}

std::int64_t epoch_nanos(WallTime now) {
  const auto n = now.time_since_epoch().count();
  return n < 0 ? 0 : static_cast<std::int64_t>(n);
}

asio::awaitable<Result<Json>> print_test_page(config::PrinterEntry printer, const PrinterCommandDeps& deps,
                                              const Clock& clock) {
  const std::string pdf = devices::build_test_page_pdf(printer.name, kPageTitle, clock);
  const std::string file_name = fmt::format("quillory-hub-test-doc-{}.pdf", epoch_nanos(clock.wall_now()));
  auto path = devices::write_private_print_file(file_name, pdf);
  if (!path) co_return fail_coded("print_file_failed", fmt::format("写入测试打印文件失败: {}", path.error().text));
  kLog.info("文档测试打印 → 「{}」", printer.name);

  devices::DocPrintOptions options{"auto", "none", 1, {}};
  asio::awaitable<devices::PrintResult> job = devices::print_document(printer, path->string(), options, deps.printer);
  std::optional<devices::PrintResult> result = co_await devices::finish_within(std::move(job), deps.limits.test_page);
  std::error_code ignored;
  std::filesystem::remove(*path, ignored);

  if (!result) {
    kLog.error("文档测试打印「{}」超时（120s 无响应）", printer.name);
    co_return fail_coded("print_timeout", std::string(kPageTimeoutText));
  }
  if (!*result) {
    const std::string text = print_error_text(result->error());
    kLog.error("文档测试打印「{}」失败: {}", printer.name, text);
    co_return fail_coded(print_error_code(result->error()), text);
  }
  kLog.info("文档测试打印「{}」已发送", printer.name);
  co_return Json(nullptr);
}

asio::awaitable<Result<Json>> print_test_label(config::PrinterEntry printer, const PrinterCommandDeps& deps,
                                               const Clock& clock) {
  const std::string time = logging::local_time::format(clock.wall_now()).substr(0, 16);
  std::string zpl = test_label_zpl(test_label_title(), printer.name, time, printer.connection);
  kLog.info("测试打印 → 「{}」", printer.name);

  asio::awaitable<devices::PrintResult> job =
      devices::print_zpl(printer, std::move(zpl), 1, std::nullopt, deps.printer);
  std::optional<devices::PrintResult> result = co_await devices::finish_within(std::move(job), deps.limits.test_label);
  if (!result) {
    kLog.error("测试打印「{}」超时（25s 无响应）", printer.name);
    co_return fail_coded("print_timeout", std::string(kLabelTimeoutText));
  }
  if (!*result) {
    const std::string text = print_error_text(result->error());
    kLog.error("测试打印「{}」失败: {}", printer.name, text);
    co_return fail_coded(print_error_code(result->error()), text);
  }
  kLog.info("测试打印「{}」已发送", printer.name);
  co_return Json(nullptr);
}

}  // namespace

Json printers_json(const std::vector<config::PrinterEntry>& printers) {
  // Through the record's own text form, so sizes keep the short text of their 32-bit values.
  return codec::parse_ordered_json(codec::write_json(printers)).value();
}

Json cmd_list_configured_printers(hub::HubState& hub) { return printers_json(copy_printers(hub)); }

Status cmd_register_printer(hub::HubState& hub, std::string_view device_id, std::string_view name, bool is_default,
                            std::optional<std::string> kind) {
  auto parts = devices::split_printer_device_id(device_id, true);
  if (!parts) return fail_coded("printer_bad_device_id", std::string(kBadDeviceId));
  std::string chosen_kind = kind ? std::move(*kind) : devices::printer_kind_check(name);

  auto config = hub.config.write_blocking();
  std::optional<config::PaperSize> paper;
  bool is_default_document = false;
  if (const config::PrinterEntry* existing = devices::find_printer(config->printers, device_id)) {
    paper = existing->paper;
    is_default_document = existing->is_default_document;
  } else {
    paper =
        chosen_kind == "document" ? devices::paper_size_manual(8.5f, 11.0f) : devices::paper_size_manual(4.0f, 6.0f);
  }
  config::PrinterEntry entry;
  entry.device_id = std::string(device_id);
  entry.name = std::string(name);
  entry.model = std::nullopt;
  entry.connection = std::move(parts->connection);
  entry.address = std::move(parts->address);
  entry.is_default = is_default;
  entry.paper = std::move(paper);
  entry.is_default_document = is_default_document;
  entry.kind = std::move(chosen_kind);
  Status saved = config::change_and_save(*config, hub.sealer(), [&](config::HubConfig& live) -> Status {
    devices::upsert_printer(live.printers, std::move(entry));
    return ok();
  });
  if (!saved) return with_code("config_save_failed", std::move(saved.error()));
  return ok();
}

Result<Json> cmd_set_printer_kind(hub::HubState& hub, std::string_view device_id, std::string_view kind) {
  if (kind != "label" && kind != "document") {
    return fail_coded("printer_bad_kind", fmt::format("打印机类型只许是 label 或 document，收到：{}", kind));
  }
  return change_printer(hub, device_id,
                        [&](std::vector<config::PrinterEntry>&, config::PrinterEntry& printer) -> Result<std::string> {
                          if (printer.kind != kind) {
                            printer.kind = std::string(kind);
                            printer.is_default = false;
                            printer.is_default_document = false;
                          }
                          return fmt::format("已改打印机类型：{}（{}）→ {}", printer.name, printer.device_id, kind);
                        });
}

Result<Json> cmd_set_printer_paper(hub::HubState& hub, std::string_view device_id, std::optional<float> w_in,
                                   std::optional<float> h_in) {
  if (w_in.has_value() != h_in.has_value()) return fail_coded("paper_size_pair", std::string(kPaperPair));
  std::optional<config::PaperSize> paper;
  if (w_in) {
    if (!paper_side_ok(*w_in) || !paper_side_ok(*h_in)) return fail_coded("paper_size_range", std::string(kPaperRange));
    paper = devices::paper_size_manual(*w_in, *h_in);
  }
  return change_printer(hub, device_id,
                        [&](std::vector<config::PrinterEntry>&, config::PrinterEntry& printer) -> Result<std::string> {
                          printer.paper = paper;
                          return fmt::format("已切换「{}」当前装纸：{}", printer.name,
                                             paper ? devices::paper_size_label(*paper) : std::string("未声明"));
                        });
}

Result<Json> cmd_set_default_label_printer(hub::HubState& hub, std::string_view device_id) {
  return set_default_role(hub, device_id, false);
}

Result<Json> cmd_set_default_document_printer(hub::HubState& hub, std::string_view device_id) {
  return set_default_role(hub, device_id, true);
}

Result<Json> cmd_remove_printer(hub::HubState& hub, std::string_view device_id) {
  return change_printer(
      hub, device_id,
      [&](std::vector<config::PrinterEntry>& printers, config::PrinterEntry& printer) -> Result<std::string> {
        std::string line = fmt::format("已移除打印机：{}（{}）", printer.name, printer.device_id);
        const std::string id(device_id);
        std::erase_if(printers, [&](const config::PrinterEntry& p) { return p.device_id == id; });
        return line;
      });
}

Result<Json> cmd_prune_unselected_printers(hub::HubState& hub, const std::vector<std::string>& keep_ids) {
  auto config = hub.config.write_blocking();
  auto kept_id = [&](const config::PrinterEntry& p) {
    return std::find(keep_ids.begin(), keep_ids.end(), p.device_id) != keep_ids.end();
  };
  Json names = Json::array();
  if (std::all_of(config->printers.begin(), config->printers.end(), kept_id)) return names;
  std::vector<config::PrinterEntry> removed;
  Status saved = config::change_and_save(*config, hub.sealer(), [&](config::HubConfig& live) -> Status {
    std::vector<config::PrinterEntry> kept;
    for (auto& p : live.printers) (kept_id(p) ? kept : removed).push_back(std::move(p));
    live.printers = std::move(kept);
    return ok();
  });
  if (!saved) return with_code("config_save_failed", std::move(saved.error()));
  for (const auto& p : removed) {
    kLog.info("向导替换收口：已移除未勾选打印机「{}」（{}）", p.name, p.device_id);
    names.push_back(p.name);
  }
  return names;
}

asio::awaitable<Result<Json>> cmd_discover_printers(devices::DiscoverPrintersFn discover) {
  std::vector<records::DiscoveredPrinter> found;
  if (discover) found = co_await discover();
  // Names come from the network and need not be valid UTF-8.
  try {
    co_return codec::parse_ordered_json(codec::write_json(found));
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

std::string label_safe_name(std::string_view name) {
  std::string out;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte == '^' || byte == '~' || byte < 0x20 || byte == 0x7f) continue;
    // A character starts at every byte that is not a UTF-8 continuation byte.
    if ((byte & 0xC0) != 0x80) {
      if (characters == 40) break;
      ++characters;
    }
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

std::string test_label_zpl(std::string_view title, std::string_view name, std::string_view time,
                           std::string_view connection) {
  return fmt::format(
      "^XA^CI28^FO40,40^A0N,48,48^FD{}^FS^FO40,110^A0N,32,32^FD{}^FS^FO40,160^A0N,28,28^FD{}^FS"
      "^FO40,210^A0N,28,28^FDConnection: {}^FS^XZ",
      title, label_safe_name(name), time, connection);
}

std::string test_label_title() {
  const env::BrandRecord brand = env::build_brand_record();
  return brand.test_label.value_or(std::string(kDefaultLabelTitle));
}

asio::awaitable<Result<Json>> cmd_test_print(std::shared_ptr<hub::HubState> hub, std::string device_id,
                                             PrinterCommandDeps deps) {
  if (auto refused = ws_state_refusal(hub->server().current_ws_state()); !refused)
    co_return std::unexpected(refused.error());

  std::optional<config::PrinterEntry> printer;
  {
    auto config = co_await hub->config.read();
    if (const config::PrinterEntry* found = devices::find_printer(config->printers, device_id)) printer = *found;
  }
  if (!printer) co_return fail_coded("printer_not_configured", std::string(kNotConfigured));

  const std::shared_ptr<const Clock> clock = deps.clock ? deps.clock : system_clock_ptr();
  if (printer->kind == "document") co_return co_await print_test_page(std::move(*printer), deps, *clock);
  co_return co_await print_test_label(std::move(*printer), deps, *clock);
}

asio::awaitable<Result<Json>> cmd_get_paper_change_impact(std::shared_ptr<hub::HubState> hub, std::string device_id,
                                                          float w_in, float h_in) {
  std::optional<config::PrinterEntry> printer;
  {
    auto config = co_await hub->config.read();
    if (const config::PrinterEntry* found = devices::find_printer(config->printers, device_id)) printer = *found;
  }
  if (!printer) co_return fail_coded("printer_not_configured", std::string(kNotConfigured));

  const std::optional<std::size_t> unfit = co_await edge::count_unfit_cloud_jobs(hub, printer->name, w_in, h_in);
  Json spool = 0;
  if (printer->connection == "spooler" || printer->connection == "cups") {
    const Result<int> active =
        co_await runtime::run_blocking([queue = printer->address] { return devices::spooler_active_jobs(queue); });
    if (active) {
      spool = *active;
    } else {
      kLog.warn("换纸影响：查询系统打印队列「{}」失败: {}", printer->address, active.error().text);
      spool = nullptr;
    }
  }
  Json impact = Json::object();
  impact["cloudUnfit"] = unfit ? Json(*unfit) : Json(nullptr);
  impact["spoolPending"] = std::move(spool);
  co_return impact;
}

void bind_printer_commands(CommandRouter& router, PrinterCommandDeps deps) {
  auto shared = std::make_shared<const PrinterCommandDeps>(std::move(deps));
  must(router.bind_inline("cmd_list_configured_printers", [](const CommandContext& ctx) -> Result<Json> {
    return cmd_list_configured_printers(*ctx.state.hub);
  }));
  must(router.bind_inline("cmd_register_printer", [](const CommandContext& ctx) -> Result<Json> {
    return null_or(cmd_register_printer(*ctx.state.hub, ctx.args.text("deviceId"), ctx.args.text("name"),
                                        ctx.args.boolean("isDefault"), ctx.args.opt_text("kind")));
  }));
  must(router.bind_inline("cmd_set_printer_kind", [](const CommandContext& ctx) -> Result<Json> {
    return cmd_set_printer_kind(*ctx.state.hub, ctx.args.text("deviceId"), ctx.args.text("kind"));
  }));
  must(router.bind_inline("cmd_set_printer_paper", [](const CommandContext& ctx) -> Result<Json> {
    return cmd_set_printer_paper(*ctx.state.hub, ctx.args.text("deviceId"), ctx.args.opt_f32("wIn"),
                                 ctx.args.opt_f32("hIn"));
  }));
  must(router.bind_inline("cmd_set_default_label_printer", [](const CommandContext& ctx) -> Result<Json> {
    return cmd_set_default_label_printer(*ctx.state.hub, ctx.args.text("deviceId"));
  }));
  must(router.bind_inline("cmd_set_default_document_printer", [](const CommandContext& ctx) -> Result<Json> {
    return cmd_set_default_document_printer(*ctx.state.hub, ctx.args.text("deviceId"));
  }));
  must(router.bind_inline("cmd_remove_printer", [](const CommandContext& ctx) -> Result<Json> {
    return cmd_remove_printer(*ctx.state.hub, ctx.args.text("deviceId"));
  }));
  must(router.bind_inline("cmd_prune_unselected_printers", [](const CommandContext& ctx) -> Result<Json> {
    return cmd_prune_unselected_printers(*ctx.state.hub, ctx.args.strings("keepIds"));
  }));
  must(router.bind_task("cmd_discover_printers", [shared](const CommandContext&) -> asio::awaitable<Result<Json>> {
    devices::DiscoverPrintersFn discover = shared->discover;
    co_return co_await cmd_discover_printers(std::move(discover));
  }));
  must(router.bind_task("cmd_get_paper_change_impact", [](const CommandContext& ctx) -> asio::awaitable<Result<Json>> {
    std::shared_ptr<hub::HubState> hub = ctx.state.hub;
    std::string device_id = ctx.args.text("deviceId");
    const float w_in = ctx.args.f32("wIn");
    const float h_in = ctx.args.f32("hIn");
    co_return co_await cmd_get_paper_change_impact(std::move(hub), std::move(device_id), w_in, h_in);
  }));
  must(router.bind_task("cmd_test_print", [shared](const CommandContext& ctx) -> asio::awaitable<Result<Json>> {
    std::shared_ptr<hub::HubState> hub = ctx.state.hub;
    std::string device_id = ctx.args.text("deviceId");
    PrinterCommandDeps deps = *shared;
    co_return co_await cmd_test_print(std::move(hub), std::move(device_id), std::move(deps));
  }));
}

}  // namespace corvane::app
