#include "core/cloud/report_segments.hpp"

#include <string>
#include <utility>

#include "core/base/instant.hpp"
#include "core/hub/report_memory.hpp"
#include "core/ws/binding_settle.hpp"

namespace corvane::cloud {
namespace {

using nlohmann::json;

std::string millis_text(WallTime time) { return format_rfc3339(time, TimeForm::kZMillis); }

bool same_text(const DeliveryTable<std::string>& table, std::string_view row, const json& segment) {
  const auto delivered = table.get(row);
  return delivered && *delivered == segment.dump();
}

}  // namespace

json merge_json_objects(json base, const std::optional<json>& extra) {
  if (!base.is_object() || !extra || !extra->is_object()) return base;
  for (const auto& [key, value] : extra->items()) base[key] = value;
  return base;
}

json hub_heartbeat_body(const CloudContext& context, const std::optional<json>& first,
                        const std::optional<json>& second, const Clock& clock) {
  json body = json::object();
  body["name"] = context.hub_name;
  body["platform"] = context.platform;
  body["hub_version"] = CORVANE_VERSION;
  body["last_heartbeat_at"] = millis_text(clock.wall_now());
  if (context.warehouse_id) body["warehouse_id"] = *context.warehouse_id;
  body = merge_json_objects(std::move(body), first);
  return merge_json_objects(std::move(body), second);
}

json heartbeat_ladder_rung(const CloudContext& context, const ReportSegments& segments, bool include_settle,
                           bool include_browser_slots, const Clock& clock) {
  json body = hub_heartbeat_body(context, segments.env, segments.dim, clock);
  body = merge_json_objects(std::move(body), segments.nvr);
  body = merge_json_objects(std::move(body), segments.node_class);
  body = merge_json_objects(std::move(body), segments.live);
  if (include_settle) body = merge_json_objects(std::move(body), segments.settle);
  if (include_browser_slots) body = merge_json_objects(std::move(body), segments.browser_slots);
  return body;
}

std::vector<HeartbeatRung> heartbeat_body_ladder(const CloudContext& context, const ReportSegments& segments,
                                                 const Clock& clock) {
  const bool dim = segments.dim.has_value();
  const bool nvr = segments.nvr.has_value();
  const bool node = segments.node_class.has_value();
  const bool live = segments.live.has_value();
  const bool settle = segments.settle.has_value();
  const bool slots = segments.browser_slots.has_value();

  std::vector<HeartbeatRung> ladder;
  const auto full_flags = [&](json body) { ladder.push_back(HeartbeatRung{std::move(body), dim, nvr, node}); };
  full_flags(heartbeat_ladder_rung(context, segments, true, true, clock));
  if (settle) full_flags(heartbeat_ladder_rung(context, segments, false, true, clock));
  if (settle && slots) full_flags(heartbeat_ladder_rung(context, segments, true, false, clock));
  if (slots) full_flags(heartbeat_ladder_rung(context, segments, false, false, clock));
  if ((nvr || node) && (dim || live)) {
    json body = merge_json_objects(hub_heartbeat_body(context, segments.env, segments.dim, clock), segments.live);
    ladder.push_back(HeartbeatRung{std::move(body), dim, false, false});
  }
  if (dim || live || nvr || node) {
    ladder.push_back(
        HeartbeatRung{hub_heartbeat_body(context, segments.env, std::nullopt, clock), false, false, false});
  }
  return ladder;
}

// --- settle and browser slots ---

json settle_segment(const ws::BindingEntry& entry, std::uint64_t roster_epoch, WallTime now) {
  const auto state = ws::binding_entry_state(entry, now, ws::kMaxConfirmationAge);
  json segment = json::object();
  segment["hub_settle_state"] = std::string(ws::settle_state_text(state));
  segment["hub_settle_confirmed_at"] =
      entry.last_confirmed_at ? json(millis_text(*entry.last_confirmed_at)) : json(nullptr);
  segment["hub_settle_roster_epoch"] = roster_epoch;
  return segment;
}

json browser_slot_json(const ws::BrowserSlot& slot) {
  json out = json::object();
  out["slot_id"] = slot.slot_id;
  out["label"] = slot.label;
  out["issued_at"] = millis_text(slot.issued_at);
  out["last_used_at"] = slot.last_used_at ? json(millis_text(*slot.last_used_at)) : json(nullptr);
  return out;
}

json browser_slots_segment(const ws::BindingEntry& entry) {
  json slots = json::array();
  for (const auto& slot : entry.browser_slots) slots.push_back(browser_slot_json(slot));
  return json{{"browser_slots", std::move(slots)}};
}

bool settle_segment_delivered(const ReportMemory& memory, std::string_view hub_row_id, const json& segment) {
  return same_text(memory.settle, hub_row_id, segment);
}
bool browser_slots_segment_delivered(const ReportMemory& memory, std::string_view hub_row_id, const json& segment) {
  return same_text(memory.browser_slots, hub_row_id, segment);
}
void remember_settle_segment(ReportMemory& memory, std::string_view hub_row_id, const json& segment) {
  memory.settle.put(hub_row_id, segment.dump());
}
void remember_browser_slots_segment(ReportMemory& memory, std::string_view hub_row_id, const json& segment) {
  memory.browser_slots.put(hub_row_id, segment.dump());
}

// --- declarations ---

std::optional<json> node_class_segment(const ReportMemory& memory, std::string_view hub_row_id) {
  if (memory.node_class.get(hub_row_id)) return std::nullopt;
  return json{{"node_class", "edge_box"}};
}
std::optional<json> nvr_capability_segment(const ReportMemory& memory, std::string_view hub_row_id) {
  if (memory.nvr.get(hub_row_id)) return std::nullopt;
  return json{{"supports_nvr_discovery", true}};
}
void mark_node_class_delivered(ReportMemory& memory, std::string_view hub_row_id) {
  memory.node_class.put(hub_row_id, true);
}
void mark_nvr_capability_delivered(ReportMemory& memory, std::string_view hub_row_id) {
  memory.nvr.put(hub_row_id, true);
}

// --- dimensioning ---

std::optional<DimSegment> dim_report_segment(const ReportHooks& hooks, const config::HubConfig& config,
                                             const Clock& clock) {
  if (!hooks.dim_status_report) return std::nullopt;
  DimStatusReport report = hooks.dim_status_report(config, clock.wall_now());
  return DimSegment{json{{"dim_status_report", std::move(report.report)}}, report.fingerprint};
}

std::optional<DimSegment> dim_report_segment_if_due(const ReportMemory& memory, const ReportHooks& hooks,
                                                    const config::HubConfig& config, std::string_view hub_row_id,
                                                    const Clock& clock) {
  auto segment = dim_report_segment(hooks, config, clock);
  if (!segment) return std::nullopt;
  if (const auto last = memory.dim.get(hub_row_id)) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock.mono_now() - last->at);
    if (last->fingerprint == segment->fingerprint && age < kDimReportResendAfter) return std::nullopt;
  }
  return segment;
}

void mark_dim_report_delivered(ReportMemory& memory, std::string_view hub_row_id, std::uint64_t fingerprint,
                               const Clock& clock) {
  memory.dim.put(hub_row_id, DimDelivery{fingerprint, clock.mono_now()});
}

}  // namespace corvane::cloud
