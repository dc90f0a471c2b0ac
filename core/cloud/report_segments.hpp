#pragma once
// The hub row's heartbeat body and its report segments: small JSON objects whose members are
// further columns of the `corvanes` row (environment summary, dimensioning status, live status,
// the NVR and node-class declarations, the binding's settle state, its browser slots), the tables
// that remember per hub row what was delivered, and the ladder of bodies from the richest to the
// leanest that the device sync tries in turn when the backend lacks a column.
//
// What was delivered is remembered in the hub state's report memory (core/hub/report_memory.hpp).
// Everything else here is pure.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/cloud/cloud_context.hpp"
#include "core/cloud/cloud_part.hpp"
#include "core/config/hub_config.hpp"
#include "core/ws/bindings.hpp"

namespace corvane::cloud {

struct ReportMemory;

// A dimensioning report is sent again after this long even when unchanged.
inline constexpr std::chrono::seconds kDimReportResendAfter{600};

// The optional segments of one heartbeat; each is a JSON object when present.
struct ReportSegments {
  std::optional<nlohmann::json> env;
  std::optional<nlohmann::json> dim;   // {"dim_status_report": {...}}
  std::optional<nlohmann::json> live;  // {"live_status_report": {...}}
  std::optional<nlohmann::json> nvr;   // {"supports_nvr_discovery": true}
  std::optional<nlohmann::json> node_class;
  std::optional<nlohmann::json> settle;
  std::optional<nlohmann::json> browser_slots;
};

// One candidate body and which marked segments it carries.
struct HeartbeatRung {
  nlohmann::json body;
  bool has_dim_report = false;
  bool has_nvr_capability = false;
  bool has_node_class = false;
};

// The base with the extra's members set into it (shallow: a member replaces one of the same name);
// the base unchanged unless both are objects.
nlohmann::json merge_json_objects(nlohmann::json base, const std::optional<nlohmann::json>& extra);

// name, platform, hub_version, last_heartbeat_at (now, millisecond form), warehouse_id only when
// the context has one; then the members of each extra that is an object, in order.
nlohmann::json hub_heartbeat_body(const CloudContext& context, const std::optional<nlohmann::json>& first,
                                  const std::optional<nlohmann::json>& second, const Clock& clock);

// The heartbeat body with environment and dimensioning, then NVR, node class and live merged, then
// settle and browser slots when their flag says so.
nlohmann::json heartbeat_ladder_rung(const CloudContext& context, const ReportSegments& segments, bool include_settle,
                                     bool include_browser_slots, const Clock& clock);

// Richest first; always at least the full rung, at most six; each later rung drops at least one
// present segment: without settle, without browser slots, without both, without the declarations
// (NVR, node class), environment only.
std::vector<HeartbeatRung> heartbeat_body_ladder(const CloudContext& context, const ReportSegments& segments,
                                                 const Clock& clock);

// --- settle and browser slots ---

// hub_settle_state (the settle text, 300 s confirmation grace), hub_settle_confirmed_at (or null),
// hub_settle_roster_epoch.
nlohmann::json settle_segment(const ws::BindingEntry& entry, std::uint64_t roster_epoch, WallTime now);
// {"browser_slots": [...]} in slot order.
nlohmann::json browser_slots_segment(const ws::BindingEntry& entry);
// slot_id, label, issued_at, last_used_at (or null); never the token hash.
nlohmann::json browser_slot_json(const ws::BrowserSlot& slot);

// Whether this exact segment (compact text) was the last delivered to the row.
bool settle_segment_delivered(const ReportMemory& memory, std::string_view hub_row_id, const nlohmann::json& segment);
bool browser_slots_segment_delivered(const ReportMemory& memory, std::string_view hub_row_id,
                                     const nlohmann::json& segment);
void remember_settle_segment(ReportMemory& memory, std::string_view hub_row_id, const nlohmann::json& segment);
void remember_browser_slots_segment(ReportMemory& memory, std::string_view hub_row_id, const nlohmann::json& segment);

// --- declarations ---

// {"node_class": "edge_box"} / {"supports_nvr_discovery": true} until marked for the row.
std::optional<nlohmann::json> node_class_segment(const ReportMemory& memory, std::string_view hub_row_id);
std::optional<nlohmann::json> nvr_capability_segment(const ReportMemory& memory, std::string_view hub_row_id);
void mark_node_class_delivered(ReportMemory& memory, std::string_view hub_row_id);
void mark_nvr_capability_delivered(ReportMemory& memory, std::string_view hub_row_id);

// --- dimensioning ---

struct DimSegment {
  nlohmann::json segment;  // {"dim_status_report": report}
  std::uint64_t fingerprint = 0;
};

// The segment for the configuration now; none without a report hook.
std::optional<DimSegment> dim_report_segment(const ReportHooks& hooks, const config::HubConfig& config,
                                             const Clock& clock);
// As dim_report_segment, but none when the row was last given the same fingerprint fewer than
// 600 whole seconds ago (monotonic time).
std::optional<DimSegment> dim_report_segment_if_due(const ReportMemory& memory, const ReportHooks& hooks,
                                                    const config::HubConfig& config, std::string_view hub_row_id,
                                                    const Clock& clock);
void mark_dim_report_delivered(ReportMemory& memory, std::string_view hub_row_id, std::uint64_t fingerprint,
                               const Clock& clock);

}  // namespace corvane::cloud
