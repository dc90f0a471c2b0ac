#include "core/cloud/device_ledger.hpp"

#include <cmath>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "core/cloud/device_rows.hpp"
#include "core/logging/logging.hpp"
#include "core/net/url.hpp"
#include "core/records/row_fields.hpp"

namespace corvane::cloud {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

const logging::Logger kLog{"corvane_core::cloud"};

// Filter values are encoded: a row id or hub row id holding "&" or "," stays one value.
std::string id_filter(std::string_view row_id) { return fmt::format("?id=eq.{}", net::percent_encode(row_id)); }

// The 32-bit size widened as it is (3.9 goes out as 3.9000000953674316); NaN and infinities are null.
json inches(float value) {
  const double wide = value;
  return std::isfinite(wide) ? json(wide) : json(nullptr);
}

// The members every device body shares.
json common_body(const CloudContext& context, const std::string& hub_row_id, std::string_view type,
                 const std::string& name, const std::string& now) {
  json body = json::object();
  body["organization_id"] = context.org_id;
  body["hub_id"] = hub_row_id;
  body["device_type"] = type;
  body["name"] = name;
  body["status"] = "unknown";
  body["last_seen_at"] = now;
  if (context.warehouse_id) body["warehouse_id"] = *context.warehouse_id;
  return body;
}

json printer_config(const CloudPrinterRow* row, const config::PrinterEntry& printer) {
  json config = row != nullptr && row->config.is_object() ? row->config : json::object();
  if (printer.paper) {
    config["paper"] = json{{"w_in", inches(printer.paper->w_in)},
                           {"h_in", inches(printer.paper->h_in)},
                           {"source", printer.paper->source}};
  } else {
    config.erase("paper");
  }
  return config;
}

// ["a", "b \"c\""]: each name in double quotes, `"` and `\` escaped.
template <class Entries>
std::string quoted_names(const Entries& entries) {
  std::string out = "[";
  bool first = true;
  for (const auto& entry : entries) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    for (const char c : entry.name) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

template <class Entries>
std::set<std::string> names_of(const Entries& entries) {
  std::set<std::string> out;
  for (const auto& entry : entries) out.insert(entry.name);
  return out;
}

enum class Residue { printers, scales };

// Every candidate is tried; no outcome ends the step (the row is still residue next pass).
asio::awaitable<void> delete_residue(const RestClient& client,
                                     std::vector<std::pair<std::string, std::string>> candidates, Residue kind) {
  const bool scales = kind == Residue::scales;
  for (const auto& [id, name] : candidates) {
    const auto reply = co_await postgrest_request(client, "DELETE", "devices", id_filter(id), std::nullopt);
    if (!reply) {
      if (scales) {
        kLog.warn("电子秤残留清理失败（「{}」{}）：{}，下次同步重试", name, id, reply.error().text);
      } else {
        kLog.warn("台账残留清理失败（「{}」{}）：{}，下次同步重试", name, id, reply.error().text);
      }
    } else if (reply->is_array() && !reply->empty()) {
      if (scales) {
        kLog.info("台账残留清理：已删除云端电子秤行「{}」（{}），本地已移除该秤", name, id);
      } else {
        kLog.info("台账残留清理：已删除云端设备行「{}」（{}），本地已移除该打印机", name, id);
      }
    } else if (scales) {
      kLog.warn("台账残留清理未命中云端电子秤行「{}」（{}），下次同步复核", name, id);
    } else {
      kLog.warn("台账残留清理未命中云端行「{}」（{}）：删除未实际生效，下次同步复核", name, id);
    }
  }
}

}  // namespace

asio::awaitable<Result<std::vector<PrinterCloudMapping>>> write_device_ledger(RestClient client, CloudContext context,
                                                                              std::string hub_row_id) {
  const auto read = co_await postgrest_rows(
      client, "devices",
      fmt::format("?hub_id=eq.{}&select=id,name,warehouse_id,config,device_type", net::percent_encode(hub_row_id)));
  if (!read) co_return std::unexpected(read.error());
  const json rows = read->is_array() ? *read : json::array();

  std::vector<PrinterCloudMapping> mappings;
  const PrinterRowIndex printer_rows = index_printer_rows(rows);
  for (const config::PrinterEntry& printer : context.printers) {
    json body = common_body(context, hub_row_id, "printer", printer.name, now_rfc3339_millis());
    body["model"] = printer.model ? json(*printer.model) : json(nullptr);
    body["connection"] = printer.connection;
    body["address"] = printer.address;
    body["printer_kind"] = printer.kind;
    const auto found = printer_rows.find(printer.name);
    const CloudPrinterRow* row = found != printer_rows.end() ? &found->second : nullptr;
    body["config"] = printer_config(row, printer);

    if (row != nullptr) {
      // The cloud's warehouse wins: someone moved the device there on purpose.
      if (context.warehouse_id && row->warehouse_id && *row->warehouse_id != *context.warehouse_id) {
        kLog.warn("设备 {} 的仓库口径漂移：后台已改挂到 {}，本地配置仍是 {}，本轮同步不覆盖后台（以云端为准）",
                  printer.name, *row->warehouse_id, *context.warehouse_id);
        body.erase("warehouse_id");
      }
      const auto updated = co_await postgrest_request(client, "PATCH", "devices", id_filter(row->id), body);
      if (!updated) co_return std::unexpected(updated.error());
      mappings.push_back(PrinterCloudMapping{row->id, printer.name});
      continue;
    }
    const auto inserted = co_await postgrest_request(client, "POST", "devices", "", body);
    if (!inserted) co_return std::unexpected(inserted.error());
    std::optional<std::string> new_id;
    if (inserted->is_array() && !inserted->empty()) new_id = records::row_text(inserted->front(), "id");
    if (!new_id) co_return failf("devices 建行未返回 id: {}", printer.name);
    mappings.push_back(PrinterCloudMapping{std::move(*new_id), printer.name});
  }

  const ScaleRowIndex scale_rows = index_scale_rows(rows);
  for (const config::ScaleEntry& scale : context.scales) {
    json body = common_body(context, hub_row_id, "scale", scale.name, now_rfc3339_millis());
    body["connection"] = scale.family == "hid" ? "usb" : "serial";
    body["address"] = scale.port;
    const auto found = scale_rows.find(scale.name);
    const bool matched = found != scale_rows.end();
    body["config"] = scale_cloud_config(matched ? found->second.config : json::object(), scale);
    const auto written = co_await postgrest_request(client, matched ? "PATCH" : "POST", "devices",
                                                    matched ? id_filter(found->second.id) : "", std::move(body));
    if (!written) co_return std::unexpected(written.error());
  }

  const std::vector<DeviceRow> refs = device_rows(rows);
  auto printer_residue = leftover_printer_rows(refs, names_of(context.printers));
  co_await delete_residue(client, std::move(printer_residue), Residue::printers);
  auto scale_residue = leftover_scale_rows(refs, names_of(context.scales));
  co_await delete_residue(client, std::move(scale_residue), Residue::scales);

  if (logging::debug_logging()) {
    logging::log_diag_info(
        fmt::format("devcyc hub={}: 本地快照 printers={} scales={}；{}（打印机 {} 台、电子秤 {} 台）", hub_row_id,
                    quoted_names(context.printers), quoted_names(context.scales), kLedgerSyncDoneText, mappings.size(),
                    context.scales.size()));
  }
  kLog.info("{}：hub={}，打印机 {} 台、电子秤 {} 台", kLedgerSyncDoneText, hub_row_id, mappings.size(),
            context.scales.size());
  co_return mappings;
}

}  // namespace corvane::cloud
