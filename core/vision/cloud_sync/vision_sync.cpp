#include "core/vision/cloud_sync/vision_sync.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <date/tz.h>
#include <fmt/core.h>

#include "core/base/hash.hpp"
#include "core/base/json_writer.hpp"
#include "core/hub/edge_state.hpp"
#include "core/logging/logging.hpp"
#include "core/net/url.hpp"
#include "core/records/detector_activations.hpp"
#include "core/records/edge_automation.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/vision/cloud_sync/automation_flush.hpp"
#include "core/vision/cloud_sync/event_upload.hpp"
#include "core/vision/workers/vision_detect_runtime.hpp"

namespace corvane::vision {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

const logging::Logger kLog{"corvane_core::vision::vision_sync"};

constexpr std::string_view kSettingsColumns = "warehouse_id,timezone,closed_windows,exemptions,updated_at";
constexpr std::string_view kCoverageColumns = "camera_id,target_kind,target_ref,role";

// ---- the pass ----

// `in.(…)` of quoted, percent-encoded items.
std::string in_list(std::vector<std::string>::const_iterator first, std::vector<std::string>::const_iterator last) {
  std::string list;
  for (auto it = first; it != last; ++it) {
    if (!list.empty()) list += ',';
    list += cloud::postgrest_quoted_item(*it);
  }
  return list;
}

// Each chunk of `ids` as its request's query.
std::vector<std::string> chunked_queries(const std::vector<std::string>& ids, std::string_view organization_id,
                                         std::string_view column, std::string_view tail) {
  std::vector<std::string> queries;
  for (std::size_t at = 0; at < ids.size(); at += kSyncLookupChunk) {
    const auto first = ids.begin() + static_cast<std::ptrdiff_t>(at);
    const auto last = ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kSyncLookupChunk));
    queries.push_back(fmt::format("?organization_id=eq.{}&{}=in.({}){}", net::percent_encode(organization_id), column,
                                  in_list(first, last), tail));
  }
  return queries;
}

using SettingsTable = std::unordered_map<std::string, json>;
using Binding = std::pair<std::string, std::string>;
using BindingTable = std::unordered_map<std::string, Binding>;

asio::awaitable<SettingsTable> fetch_settings(const cloud::RestClient& client, const std::string& organization_id,
                                              const json& rows) {
  SettingsTable settings;
  const std::string tail = fmt::format("&select={}", kSettingsColumns);
  for (std::string& query : chunked_queries(collect_warehouse_ids(rows), organization_id, "warehouse_id", tail)) {
    auto reply = co_await cloud::postgrest_rows(client, "vision_warehouse_settings", std::move(query));
    if (!reply) {
      kLog.debug("vision 仓设置未就绪（879 未应用时可忽略）：{}", reply.error().text);
      continue;
    }
    if (!reply->is_array()) continue;
    for (json& row : *reply) {
      if (const std::string* id = json_text_member(row, "warehouse_id")) {
        std::string key = *id;
        settings.insert_or_assign(std::move(key), std::move(row));
      }
    }
  }
  co_return settings;
}

asio::awaitable<BindingTable> fetch_bindings(const cloud::RestClient& client, const std::string& organization_id,
                                             const json& rows) {
  BindingTable bindings;
  const std::string tail = fmt::format("&effective_to=is.null&select={}&limit=1000", kCoverageColumns);
  for (std::string& query : chunked_queries(collect_row_ids(rows), organization_id, "camera_id", tail)) {
    auto reply = co_await cloud::postgrest_rows(client, "vision_coverage", std::move(query));
    if (!reply) {
      if (reply.error().kind == ErrorKind::kTableMissing) {
        kLog.debug("vision 覆盖绑定未就绪（879 未应用时可忽略）：{}", reply.error().text);
      } else {
        kLog.warn("vision 覆盖绑定拉取失败（主绑定走派生兜底）：{}", reply.error().text);
      }
      continue;
    }
    if (!reply->is_array()) continue;
    for (const json& row : *reply) {
      const std::string* role = json_text_member(row, "role");
      const std::string* camera = json_text_member(row, "camera_id");
      const std::string* kind = json_text_member(row, "target_kind");
      const std::string* ref = json_text_member(row, "target_ref");
      if (role == nullptr || *role != "primary" || camera == nullptr || kind == nullptr || ref == nullptr) continue;
      bindings.insert_or_assign(*camera, Binding{*kind, *ref});
    }
  }
  co_return bindings;
}

// A member's JSON text; absent: the empty text.
std::string member_text(const json& row, std::string_view key) {
  const json* found = json_member(row, key);
  return found == nullptr ? std::string() : codec::json_text(*found);
}

// The camera's own list when it is a non-empty array, else the settings' member as it is, else [].
json schedule_part(const json& detect_config, const json* settings, std::string_view key) {
  if (const json* own = json_member(detect_config, key); own != nullptr && own->is_array() && !own->empty())
    return *own;
  if (settings != nullptr) {
    if (const json* shared = json_member(*settings, key)) return *shared;
  }
  return json::array();
}

struct PlanInputs {
  const cloud::CloudContext& identity;
  const SettingsTable& settings;
  const BindingTable& bindings;
  const std::optional<edge::AppliedActivations>& activations;  // only when in effect
};

std::optional<CameraDetectConfig> plan_for_row(const json& row, const PlanInputs& in) {
  const std::string* id = json_text_member(row, "id");
  if (id == nullptr) return std::nullopt;
  if (const std::string* status = json_text_member(row, "status"); status != nullptr && *status == "disabled") {
    return std::nullopt;
  }
  CameraDetectConfig plan;
  plan.camera_id = *id;
  plan.organization_id = in.identity.org_id;
  if (const std::string* name = json_text_member(row, "name")) plan.name = *name;
  if (!plan.name.empty()) {
    plan.label = plan.name;
  } else if (const std::string* kind = json_text_member(row, "point_kind")) {
    plan.label = *kind;
  }
  if (in.identity.hub_row_id && !in.identity.hub_row_id->empty()) plan.hub_id = in.identity.hub_row_id;
  const std::string* warehouse = json_text_member(row, "warehouse_id");
  if (warehouse != nullptr) plan.warehouse_id = *warehouse;
  if (const std::string* host = json_text_member(row, "nvr_host"); host != nullptr && !host->empty()) {
    plan.nvr_key = "nvr:" + *host;
  }
  if (const json* config = json_member(row, "detect_config")) plan.detect_config = *config;

  const json* settings = nullptr;
  if (warehouse != nullptr) {
    if (const auto it = in.settings.find(*warehouse); it != in.settings.end()) settings = &it->second;
  }
  const std::string* zone = settings != nullptr ? json_text_member(*settings, "timezone") : nullptr;
  plan.schedule = parse_closed_schedule(schedule_part(plan.detect_config, settings, "closed_windows"),
                                        schedule_part(plan.detect_config, settings, "exemptions"),
                                        zone != nullptr ? *zone : std::string("UTC"));

  if (const auto it = in.bindings.find(plan.camera_id); it != in.bindings.end()) {
    plan.target_kind = it->second.first;
    plan.target_ref = it->second.second;
  } else if (const std::string* station = json_text_member(row, "station_id")) {
    plan.target_kind = "packing_station";
    plan.target_ref = *station;
  } else if (const std::string* zone_id = json_text_member(row, "zone_id")) {
    plan.target_kind = "zone";
    plan.target_ref = *zone_id;
  }

  std::string settings_text;
  if (settings != nullptr) {
    settings_text =
        fmt::format("{}|{}|{}|{}", member_text(*settings, "timezone"), member_text(*settings, "closed_windows"),
                    member_text(*settings, "exemptions"), member_text(*settings, "updated_at"));
  }
  plan.config_fingerprint = fingerprint_texts({codec::json_text(plan.detect_config), std::move(settings_text),
                                               plan.target_kind.value_or(""), plan.target_ref.value_or("")});
  if (in.activations) plan.activations = edge::detectors_for_camera(*in.activations, plan.camera_id);
  return plan;
}

}  // namespace

// ---- record helpers ----

// ---- the pass ----

asio::awaitable<void> vision_sync_pass(std::shared_ptr<hub::HubState> state, cloud::RestClient client,
                                       cloud::CloudContext identity, json rows, bool enabled,
                                       VisionSyncPassOptions options) {
  const std::shared_ptr<DetectionRuntime> runtime = state->detection.get();
  const std::shared_ptr<edge::EdgeState> automation = state->edge.get();
  ApplyDetectConfigs apply = std::move(options.apply);
  if (!apply) {
    apply = [runtime](std::vector<CameraDetectConfig> plans) -> asio::awaitable<void> {
      if (runtime) co_await reconcile_detection_workers(std::move(plans), runtime);
    };
  }
  if (!enabled) {
    co_await apply({});
    co_return;
  }
  if (!rows.is_array()) co_return;

  const SettingsTable settings = co_await fetch_settings(client, identity.org_id, rows);
  const BindingTable bindings = co_await fetch_bindings(client, identity.org_id, rows);

  std::optional<edge::AppliedActivations> activations =
      co_await runtime::run_blocking([] { return edge::load_detector_activations(edge::vision_pack_dir()); });
  if (activations && edge::activations_in_effect(*activations)) {
    if (automation) automation->set_engine_hub_id(identity.hub_row_id.value_or(""));
  } else {
    activations.reset();
  }

  std::vector<CameraDetectConfig> plans;
  const PlanInputs inputs{identity, settings, bindings, activations};
  for (const json& row : rows) {
    if (auto plan = plan_for_row(row, inputs)) plans.push_back(std::move(*plan));
  }
  co_await apply(std::move(plans));

  if (runtime) co_await upload_vision_events(runtime->outbox(), client, identity.org_id);
  if (automation) {
    if (const auto queue = automation->action_queue()) co_await upload_automation_trail(*queue, client);
  }
}

VisionSyncPass vision_sync_pass_hook(VisionSyncPassOptions options) {
  // Not a coroutine itself: the pass takes its own copies before it first waits.
  return [options = std::move(options)](std::shared_ptr<hub::HubState> state, cloud::RestClient client,
                                        cloud::CloudContext identity, json rows, bool enabled) {
    return vision_sync_pass(std::move(state), std::move(client), std::move(identity), std::move(rows), enabled,
                            options);
  };
}

}  // namespace corvane::vision
