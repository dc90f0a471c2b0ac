#include "core/cloud/device_sync.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "core/cloud/cloud_part.hpp"
#include "core/cloud/device_ledger.hpp"
#include "core/cloud/report_segments.hpp"
#include "core/config/config_store.hpp"
#include "core/config/env_inputs.hpp"
#include "core/hub/report_memory.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/ws/bindings_store.hpp"

namespace corvane::cloud {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

const logging::Logger kLog{"corvane_core::cloud"};

constexpr std::string_view kRosterRowMissing =
    "名册条目的云端行不存在（已被删/吊销），本轮台账同步跳过，等对账收敛（段 2 建行支拆分：名册路径绝不建行）";
constexpr std::string_view kRosterRowRevoked =
    "名册条目的云端行已被吊销，本轮台账同步跳过，等对账收敛（名册路径绝不建行）";
constexpr std::string_view kLegacyRowRevoked =
    "云端 Hub 行已被吊销，已清本地单槽并回落未配对，本轮台账同步跳过（不重建行）";
constexpr std::string_view kNoIdReturned = "corvanes 建行未返回 id";

std::string row_state_text(std::string_view binding_state) {
  return fmt::format("云端 Hub 行状态为 {}（非 active），本轮台账同步跳过，不清槽、不重建，等对账收敛或状态恢复",
                     binding_state.empty() ? std::string_view("未知（binding_state 缺失）") : binding_state);
}

// What the heartbeat found out about the row.
enum class RowFound { kBound, kMissing };

// The configuration's cloud slot is still the one the context was built from: a pass must not
// clear or re-point a slot the user has bound anew while its requests were under way.
bool same_slot(const config::CloudSection& live, const CloudContext& ctx) {
  return live.supabase_url == ctx.url && live.organization_id == ctx.org_id && live.hub_row_id == ctx.hub_row_id;
}

// Applies `change` to the live configuration and saves it, both under the write lock, so that no
// concurrent change is lost and nothing is read back from disk. A failed save keeps the change in
// memory (the next save writes it). False, with nothing changed, when the slot has moved on.
asio::awaitable<bool> change_live_slot(hub::HubState& state, const CloudContext& ctx,
                                       const std::function<void(config::HubConfig&)>& change) {
  auto live = co_await state.config.write();
  if (!same_slot(live->cloud, ctx)) co_return false;
  change(*live);
  const config::HubConfig& record = *live;
  const codec::Sealer* sealer = state.sealer();
  const Status saved =
      co_await runtime::run_blocking([&record, sealer] { return config::save_config(record, sealer); });
  if (!saved) kLog.warn("云端行状态回写落盘失败（内存已生效，下次保存重试）: {}", saved.error().text);
  co_return true;
}

// The legacy row was revoked: the configuration leaves its cloud slot. Always ends the pass.
asio::awaitable<Result<RowFound>> consume_revocation(hub::HubState& state, const CloudContext& ctx) {
  const bool cleared =
      co_await change_live_slot(state, ctx, [](config::HubConfig& config) { clear_legacy_slot(config); });
  if (!cleared) co_return fail(row_state_text("revoked"));
  kLog.warn("本机绑定已被云端吊销，已清本地单槽并回落未配对");
  co_return fail(std::string(kLegacyRowRevoked));
}

// The heartbeat matched no bound row: ask the row's state.
asio::awaitable<Result<RowFound>> probe_missed_row(hub::HubState& state, const RestClient& client,
                                                   const CloudContext& ctx, const std::string& row, bool roster_path) {
  const auto probe = co_await postgrest_rows(client, "corvanes", binding_state_filter(row));
  if (!probe) {
    co_return failf("心跳未命中且探查云端 Hub 行状态失败，本轮台账同步跳过（不重建、不清槽，下轮重试）: {}",
                    probe.error().text);
  }
  if (!probe->is_array() || probe->empty()) co_return RowFound::kMissing;
  std::string binding_state;
  if (const json& first = probe->front(); first.is_object()) {
    const auto it = first.find("binding_state");
    if (it != first.end() && it->is_string()) binding_state = it->get<std::string>();
  }
  if (binding_state == "revoked") {
    if (roster_path) co_return fail(std::string(kRosterRowRevoked));
    co_return co_await consume_revocation(state, ctx);
  }
  if (binding_state == "active") co_return RowFound::kMissing;
  co_return fail(row_state_text(binding_state));
}

// The first roster entry of the row and the roster's epoch, copied under one short read lock.
asio::awaitable<std::optional<std::pair<ws::BindingEntry, std::uint64_t>>> roster_entry_of(hub::HubState& state,
                                                                                           const std::string& row) {
  auto roster = co_await state.roster().file().read();
  for (const ws::BindingEntry& entry : roster->entries) {
    if (entry.hub_row_id && *entry.hub_row_id == row) co_return std::make_pair(entry, roster->roster_epoch);
  }
  co_return std::nullopt;
}

// PATCH the row with the richest body the backend accepts; on a hit mark what that body carried.
asio::awaitable<Result<RowFound>> write_heartbeat(hub::HubState& state, const RestClient& client,
                                                  const CloudContext& ctx, const std::string& row, bool roster_path,
                                                  const config::HubConfig& config, env::EnvInputs inputs,
                                                  ReportMemory& memory, const ReportHooks& hooks) {
  const Clock& clock = state.clock();
  ReportSegments segments;
  segments.env = co_await memory.env.refresh(row, std::move(inputs));
  const std::optional<DimSegment> dim = dim_report_segment_if_due(memory, hooks, config, row, clock);
  if (dim) segments.dim = dim->segment;
  if (hooks.build_live_status_report) {
    segments.live = hooks.build_live_status_report(row);
    if (segments.live && !segments.live->is_object()) segments.live.reset();
  }
  segments.nvr = nvr_capability_segment(memory, row);
  segments.node_class = node_class_segment(memory, row);
  if (const auto found = co_await roster_entry_of(state, row)) {
    json settle = settle_segment(found->first, found->second, clock.wall_now());
    if (!settle_segment_delivered(memory, row, settle)) segments.settle = std::move(settle);
    json slots = browser_slots_segment(found->first);
    if (!browser_slots_segment_delivered(memory, row, slots)) segments.browser_slots = std::move(slots);
  }

  const std::vector<HeartbeatRung> ladder = heartbeat_body_ladder(ctx, segments, clock);
  Error last_error;
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    const HeartbeatRung& rung = ladder[i];
    const auto reply = co_await postgrest_request(client, "PATCH", "corvanes", active_hub_row_filter(row), rung.body);
    if (!reply) {
      last_error = reply.error();
      // The last rung's error ends the pass; the caller logs it.
      if (i + 1 < ladder.size()) {
        kLog.warn("状态报告段随台账同步写失败，逐段剥离重试（先剥申报组段、后剥量方/直播段）：{}", last_error.text);
      }
      continue;
    }
    if (!reply->is_array() || reply->empty()) co_return co_await probe_missed_row(state, client, ctx, row, roster_path);

    if (segments.env) memory.env.mark_sent(row);
    if (dim && rung.has_dim_report) mark_dim_report_delivered(memory, row, dim->fingerprint, clock);
    if (rung.has_nvr_capability) mark_nvr_capability_delivered(memory, row);
    if (rung.has_node_class) mark_node_class_delivered(memory, row);
    if (segments.settle && rung.body.contains("hub_settle_state")) {
      remember_settle_segment(memory, row, *segments.settle);
    }
    if (segments.browser_slots && rung.body.contains("browser_slots")) {
      remember_browser_slots_segment(memory, row, *segments.browser_slots);
    }
    co_return RowFound::kBound;
  }
  co_return std::unexpected(std::move(last_error));
}

// POST a new row for the legacy context and keep its id in the configuration.
asio::awaitable<Result<std::string>> create_hub_row(hub::HubState& state, const RestClient& client,
                                                    const CloudContext& ctx, const config::HubConfig& config,
                                                    env::EnvInputs inputs, ReportMemory& memory,
                                                    const ReportHooks& hooks) {
  const Clock& clock = state.clock();
  const json env = env::env_summary_json(co_await memory.env.collect(std::move(inputs)));
  const std::optional<DimSegment> dim = dim_report_segment(hooks, config, clock);
  const std::optional<json> dim_segment = dim ? std::optional<json>(dim->segment) : std::nullopt;

  auto reply = co_await postgrest_request(client, "POST", "corvanes", "",
                                          hub_row_insert_body(ctx, env, dim_segment, true, clock));
  bool dim_sent = dim.has_value();
  // Only a body that carried the report is worth a second try without it.
  if (!reply && dim && is_schema_mismatch_error(reply.error())) {
    kLog.warn("量方状态报告随建行被确定性拒绝，本轮只丢报告、以不带 dim 段重试建行：{}", reply.error().text);
    reply = co_await postgrest_request(client, "POST", "corvanes", "",
                                       hub_row_insert_body(ctx, env, dim_segment, false, clock));
    dim_sent = false;
  }
  if (!reply) co_return std::unexpected(reply.error());

  // An empty id would make the next pass create yet another row.
  if (!reply->is_array() || reply->empty() || !reply->front().is_object()) co_return fail(std::string(kNoIdReturned));
  const auto id = reply->front().find("id");
  if (id == reply->front().end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    co_return fail(std::string(kNoIdReturned));
  }
  std::string row = id->get<std::string>();

  memory.env.mark_sent(row);
  if (dim_sent) mark_dim_report_delivered(memory, row, dim->fingerprint, clock);
  const bool kept =
      co_await change_live_slot(state, ctx, [&row](config::HubConfig& live) { live.cloud.hub_row_id = row; });
  if (!kept) co_return failf("本地云端单槽已在本轮同步中改变，新建的云端 Hub 行 {} 未回填，本轮台账同步跳过", row);
  co_return row;
}

}  // namespace

json hub_row_insert_body(const CloudContext& ctx, const std::optional<json>& env, const std::optional<json>& dim,
                         bool with_dim, const Clock& clock) {
  json body = json::object();
  body["organization_id"] = ctx.org_id;
  body["warehouse_id"] = ctx.warehouse_id ? json(*ctx.warehouse_id) : json(nullptr);
  body["name"] = ctx.hub_name;
  body["platform"] = ctx.platform;
  body["hub_version"] = CORVANE_VERSION;
  body["last_heartbeat_at"] = now_rfc3339_millis(clock);
  body = merge_json_objects(std::move(body), env);
  if (with_dim) body = merge_json_objects(std::move(body), dim);
  return body;
}

asio::awaitable<Result<DeviceSyncOutcome>> device_sync(std::shared_ptr<hub::HubState> state, CloudContext ctx,
                                                       bool roster_path) {
  // create_hub_state sets it; a state built otherwise gets its own at its first pass.
  const std::shared_ptr<ReportMemory> memory =
      state->report_memory.get_or_make([&] { return std::make_shared<ReportMemory>(state->clock_ptr()); });
  RestClient client = new_rest_client(ctx.url, ctx.anon_key, ctx.org_id);
  const config::HubConfig config = co_await state->config.copy();
  const auto part = state->cloud.get();
  const ReportHooks hooks = part ? part->reports() : ReportHooks{};
  env::EnvInputs inputs = config::env_inputs_from_config(config, env::CloudCoordinates{ctx.url, ctx.anon_key});

  std::optional<std::string> resolved;
  if (ctx.hub_row_id && !ctx.hub_row_id->empty()) {
    const auto found = co_await write_heartbeat(*state, client, ctx, *ctx.hub_row_id, roster_path, config,
                                                std::move(inputs), *memory, hooks);
    if (!found) co_return std::unexpected(found.error());
    if (*found == RowFound::kBound) resolved = *ctx.hub_row_id;
  }
  if (!resolved) {
    if (roster_path) co_return fail(std::string(kRosterRowMissing));
    auto created = co_await create_hub_row(
        *state, client, ctx, config,
        config::env_inputs_from_config(config, env::CloudCoordinates{ctx.url, ctx.anon_key}), *memory, hooks);
    if (!created) co_return std::unexpected(created.error());
    resolved = std::move(*created);
  }

  auto mappings = co_await write_device_ledger(client, ctx, *resolved);
  if (!mappings) co_return std::unexpected(mappings.error());
  co_return DeviceSyncOutcome{std::move(client), std::move(*mappings), std::move(*resolved)};
}

}  // namespace corvane::cloud
