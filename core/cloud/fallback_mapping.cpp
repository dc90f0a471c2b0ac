#include "core/cloud/fallback_mapping.hpp"

#include <utility>

#include <fmt/core.h>

#include "core/logging/logging.hpp"
#include "core/net/url.hpp"
#include "core/records/row_fields.hpp"

namespace corvane::cloud {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

const logging::Logger kLog{"corvane_core::cloud"};

// Host names made of these are looked up; anything else (blanks, other scripts) is not sent.
bool lookup_safe_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The row of this organisation named like the hub; empty on any failure or miss.
asio::awaitable<std::string> hub_row_by_name(const RestClient& client, const CloudContext& context) {
  if (!lookup_safe_name(context.hub_name)) co_return std::string();
  const auto reply =
      co_await postgrest_rows(client, "corvanes",
                              fmt::format("?organization_id=eq.{}&name=eq.{}&select=id",
                                          net::percent_encode(context.org_id), net::percent_encode(context.hub_name)));
  if (!reply || !reply->is_array() || reply->empty()) co_return std::string();
  co_return records::row_text_or(reply->front(), "id", "");
}

}  // namespace

std::optional<PrinterCloudMapping> match_printer_row(const json& rows, const config::PrinterEntry& printer) {
  if (!rows.is_array()) return std::nullopt;
  for (const json& row : rows) {
    if (records::row_text(row, "name") != printer.name) continue;
    // The first row of the name decides, even when its id is unusable.
    auto id = records::row_text(row, "id");
    if (!id) return std::nullopt;
    return PrinterCloudMapping{std::move(*id), printer.name};
  }
  return std::nullopt;
}

asio::awaitable<FallbackPrintMapping> resolve_fallback_print_mapping(CloudContext context) {
  FallbackPrintMapping out{new_rest_client(context.url, context.anon_key, context.org_id), {}, {}};
  if (context.hub_row_id && !context.hub_row_id->empty()) {
    out.hub_row_id = *context.hub_row_id;
  } else {
    out.hub_row_id = co_await hub_row_by_name(out.client, context);
  }
  if (out.hub_row_id.empty()) {
    kLog.warn("兜底恢复：Hub 云端行未知，mapping 为空，等同步恢复");
    co_return out;
  }
  const auto rows = co_await postgrest_rows(
      out.client, "devices", fmt::format("?hub_id=eq.{}&select=id,name", net::percent_encode(out.hub_row_id)));
  if (!rows) {
    kLog.warn("兜底恢复：读取已有设备行失败: {}", rows.error().text);
    co_return out;
  }
  for (const config::PrinterEntry& printer : context.printers) {
    if (auto pair = match_printer_row(*rows, printer)) out.mappings.push_back(std::move(*pair));
  }
  kLog.info("兜底恢复：台账同步降级中，已恢复 {} 台打印机的云端映射", out.mappings.size());
  co_return out;
}

asio::awaitable<void> touch_devices_last_seen(RestClient client, std::string hub_row_id) {
  if (hub_row_id.empty()) co_return;
  const auto reply = co_await postgrest_request(std::move(client), "PATCH", "devices",
                                                fmt::format("?hub_id=eq.{}", net::percent_encode(hub_row_id)),
                                                json{{"last_seen_at", now_rfc3339_millis()}});
  if (!reply) kLog.warn("刷新 devices last_seen_at 失败: {}", reply.error().text);
}

}  // namespace corvane::cloud
