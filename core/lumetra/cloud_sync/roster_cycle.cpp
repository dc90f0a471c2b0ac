/*
 * Brings the cloud's camera rows and the local capture devices together once per call and pushes
 * the outcome to the shared runtime, config.toml and the cloud. Data flows one way: rows are
 * pulled and published, devices are listed, both go into the configuration's reconciliation, and
 * its plans and resolved devices feed the write-back and the discovery report. The order matters,
 * because the cloud is told about a binding after config.toml holds it. Failures end the cycle or
 * skip a step with a log line, and nothing is rolled back.
 */
#include "core/lumetra/cloud_sync/roster_cycle.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/debug_text.hpp"
#include "core/base/instant.hpp"
#include "core/base/json_optional.hpp"
#include "core/capture/video_source.hpp"
#include "core/cloud/rest_client.hpp"
#include "core/config/config_store.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cameras/camera_identity.hpp"
#include "core/lumetra/cameras/pack_camera_row.hpp"
#include "core/lumetra/cameras/roster_diagnostics.hpp"
#include "core/lumetra/cloud_sync/discovered_cameras.hpp"
#include "core/net/url.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::lumetra {

namespace {

using nlohmann::json;

const logging::Logger kLog{"corvane_core::lumetra::roster_cycle"};

// The two column lists differ in `stable_id` alone, so a column added to one belongs in the other
// too. The last item embeds the related station's name under the key `station`.
constexpr std::string_view kSelectWithStableId =
    "id,name,source_type,source_ref,enabled,station_id,stable_id,station:wms_packing_stations(name)";
constexpr std::string_view kSelectWithoutStableId =
    "id,name,source_type,source_ref,enabled,station_id,station:wms_packing_stations(name)";

// The ascending creation order is relied on later: cloud_camera_summary takes the first fitting
// row, so without it the chosen camera could change from pull to pull.
std::string rows_query(std::string_view hub_row_id, std::string_view select) {
  // Never more rows than a reply's rows are kept.
  return fmt::format("?hub_id=eq.{}&select={}&order=created_at.asc&limit={}", net::percent_encode(hub_row_id), select,
                     cloud::kMaxCloudRows);
}

// Whole milliseconds since `start`; 0 when the clock reads earlier.
std::uint64_t elapsed_ms(const Clock& clock, MonoTime start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono_now() - start).count();
  // The sign is checked before the cast, as a negative count turned unsigned would become a huge
  // duration.
  return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

// ["a", "b"]: each text quoted and escaped.
std::string debug_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(texts[i]);
  }
  return out + "]";
}

void log_snapshot_lines(const std::string& cycle, const std::vector<PackCameraRow>& rows,
                        const std::vector<capture::CaptureDevice>& devices) {
  // Tested before the texts are built, so a cycle without debug logging does not pay for them.
  if (!logging::debug_logging()) return;
  std::vector<std::string> row_texts;
  for (const PackCameraRow& row : rows) {
    row_texts.push_back(
        fmt::format("{}|{}|stable={}|enabled={}", row.id, row.name, debug_optional(row.stable_id), row.enabled));
  }
  logging::log_diag_info(fmt::format("lm-cycle {}: 云端登记行 {} 台 {}", cycle, rows.size(), debug_list(row_texts)));
  std::vector<std::string> device_texts;
  for (const capture::CaptureDevice& device : devices) {
    device_texts.push_back(fmt::format("{}|stable={}|key={}|cap={}", device.label, debug_optional(device.stable_id),
                                       device.local_key, device.capability));
  }
  logging::log_diag_info(
      fmt::format("lm-cycle {}: 本地发现快照 {} 台 {}", cycle, devices.size(), debug_list(device_texts)));
}

// Picks the first enabled row, or the first row when none is enabled. For rows A (disabled), B
// (enabled) and C (enabled) it gives B with a count of 3, since the count covers disabled rows
// too.
std::optional<CloudCamera> cloud_camera_summary(const std::vector<PackCameraRow>& rows) {
  if (rows.empty()) return std::nullopt;
  const PackCameraRow* chosen = &rows.front();
  for (const PackCameraRow& row : rows) {
    if (row.enabled) {
      chosen = &row;
      break;
    }
  }
  return CloudCamera{chosen->name, chosen->source_type, chosen->station_id, chosen->station_name, rows.size()};
}

// A device without a stable id keeps the key with a null value, so the entries all have the same
// four keys.
json local_snapshot(const std::vector<capture::CaptureDevice>& devices) {
  json out = json::array();
  for (const capture::CaptureDevice& device : devices) {
    out.push_back({{"label", device.label},
                   {"stable_id", codec::value_or_null(device.stable_id)},
                   {"local_key", device.local_key},
                   {"capability", device.capability}});
  }
  return out;
}

boost::asio::awaitable<void> write_record(json record) {
  if (!logging::debug_logging()) co_return;
  // The reference stays valid because `record` is a parameter held in this coroutine's frame,
  // which lives until the awaited work has ended.
  co_await runtime::run_blocking([&record] { write_cycle_record(record); });
}

// The cloud rows by the first query, else by the one without `stable_id`.
boost::asio::awaitable<Result<json>> pull_rows(const cloud::RestClient& client, const std::string& hub_row_id) {
  // Any failure of the first query leads to the second, not just a missing column. When both fail,
  // the caller sees the second one's error.
  auto first = co_await cloud::postgrest_rows(client, kPackCamerasTable, pack_cameras_query(hub_row_id));
  if (first) co_return first;
  co_return co_await cloud::postgrest_rows(client, kPackCamerasTable, pack_cameras_query_without_stable_id(hub_row_id));
}

// Publishes the rows to the shared state, each field under its own lock, in this order.
boost::asio::awaitable<void> publish_rows(LumetraRuntime& rt, const cloud::CloudContext& identity,
                                          const std::string& hub_row_id, bool from_roster,
                                          const std::vector<PackCameraRow>& rows) {
  // Stays empty for an identity that is not from the roster, and is still set below, so an
  // identity published by an earlier cycle does not linger.
  std::optional<RosterIdentity> source;
  if (from_roster) source = RosterIdentity{identity.org_id, hub_row_id};
  co_await rt.set_roster_identity(std::move(source));
  co_await rt.set_cloud_camera(cloud_camera_summary(rows));
  // One enabled row is enough to turn the switch on; a hub without rows gets false.
  bool any_enabled = false;
  for (const PackCameraRow& row : rows) any_enabled = any_enabled || row.enabled;
  co_await rt.set_cloud_recording_switch(any_enabled);
  co_await rt.set_roster_rows(rows);
}

// How far the configuration step got. kReconciled also covers the case where nothing had to change
// and no save took place.
enum class ConfigStage { kReconciled, kRereadFailed, kSaveFailed };

// Re-reads config.toml, reconciles it and saves it when it changed, all under the configuration's
// write lock; on success the two reconciled parts replace the live record's.
boost::asio::awaitable<ConfigStage> reconcile_config(hub::HubState& hub, const std::vector<PackCameraRow>& rows,
                                                     const std::vector<capture::CaptureDevice>& devices,
                                                     const RosterCycleOptions& options, CameraReconciliation& out) {
  // Held until this coroutine returns, so the re-read, the save and the copy into the live record
  // act as one change towards other holders of the lock.
  auto live = co_await hub.config.write();
  Result<config::HubConfig> reread =
      co_await runtime::run_blocking([&hub] { return config::load_config(hub.sealer(), hub.clock()); });
  if (!reread) {
    kLog.warn("Lumetra 身份对账重读磁盘配置失败（下轮重试）: {}", reread.error().text);
    co_return ConfigStage::kRereadFailed;
  }
  if (options.after_reread) options.after_reread();
  config::HubConfig& fresh = *reread;
  // Filled before the save is tried, so after kSaveFailed `out` describes a state that is not on
  // disk; the caller must not act on it.
  out = reconcile_camera_config(fresh, rows, devices);
  // An unchanged configuration is not written again, but `out` may still carry plans and resolved
  // devices for the caller.
  if (!out.changed()) co_return ConfigStage::kReconciled;
  const Status saved =
      co_await runtime::run_blocking([&hub, &fresh] { return config::save_config(fresh, hub.sealer()); });
  if (!saved) {
    kLog.warn("Lumetra 身份/绑定落盘失败（下轮重试）: {}", saved.error().text);
    co_return ConfigStage::kSaveFailed;
  }
  // Moved only after save_config has read `fresh`, and only once the save succeeded, so the live
  // record does not run ahead of the file. The other live sections are left as they are.
  live->lumetra = std::move(fresh.lumetra);
  live->camera_identity_map = std::move(fresh.camera_identity_map);
  kLog.info("Lumetra: 身份映射/相机绑定已按云端名册对账更新");
  co_return ConfigStage::kReconciled;
}

// One `camera_bind` chain line per plan, then the learnt stable ids written back to their rows.
boost::asio::awaitable<void> bind_and_write_back(const cloud::RestClient& client, const logging::ChainContext& chain,
                                                 const std::vector<CameraBindPlan>& plans) {
  for (const CameraBindPlan& plan : plans) {
    logging::ChainContext ctx = chain;
    // The chain line names the device by its stable id when it has one, otherwise by the cloud
    // row's id.
    ctx.dev = plan.stable_id ? *plan.stable_id : plan.camera_id;
    logging::log_chain_step("camera_bind", ctx, std::nullopt, "ok", std::nullopt,
                            fmt::format("绑定规划命中：云端相机行 {} ← 本机设备 {}（source_type={}）", plan.camera_id,
                                        plan.local_key, plan.source_type));
  }
  for (const CameraBindPlan& plan : plans) {
    // A plan without a stable id has nothing to teach the cloud row; sending it would need a value
    // that does not exist.
    if (!plan.stable_id) continue;
    auto written = co_await cloud::postgrest_request(client, "PATCH", kPackCamerasTable,
                                                     "?id=eq." + net::percent_encode(plan.camera_id),
                                                     json{{"stable_id", *plan.stable_id}});
    // A failed PATCH does not stop the loop, so one bad row cannot keep the others from getting
    // their ids.
    if (!written) kLog.warn("Lumetra stable_id 回写失败（下轮重试）: {}", written.error().text);
  }
}

}  // namespace

std::string pack_cameras_query(std::string_view hub_row_id) { return rows_query(hub_row_id, kSelectWithStableId); }

std::string pack_cameras_query_without_stable_id(std::string_view hub_row_id) {
  return rows_query(hub_row_id, kSelectWithoutStableId);
}

boost::asio::awaitable<void> run_camera_roster_cycle(std::string cycle_id, std::shared_ptr<hub::HubState> hub,
                                                     cloud::CloudContext identity, bool from_roster,
                                                     RosterCycleOptions options) {
  const std::string& cycle = cycle_id;
  // The row id is the filter of the cloud query and part of the published identity, so without it
  // there is nothing to pull or publish.
  if (!identity.hub_row_id || identity.hub_row_id->empty()) {
    logging::log_diag_info(fmt::format("lm-cycle {}: 快照无行 id，跳过", cycle));
    co_return;
  }
  const std::shared_ptr<LumetraRuntime> rt = hub->lumetra_runtime.get();
  if (!rt) co_return;  // set at start-up before any task runs
  RosterDiagnostics& diagnostics = rt->roster_diagnostics();
  const Clock& clock = hub->clock();
  const std::string hub_row_id = *identity.hub_row_id;

  logging::ChainContext chain = logging::new_chain_context();
  chain.org = identity.org_id;
  chain.hub = hub_row_id;
  // Taken before the pull, so the elapsed time in the closing chain line includes the network
  // calls.
  const MonoTime start = clock.mono_now();
  logging::log_diag_info(fmt::format("lm-cycle {}: 开始 hub_row_id={} from_roster={}", cycle, hub_row_id, from_roster));
  const cloud::RestClient client = cloud::new_rest_client(identity.url, identity.anon_key, identity.org_id);

  auto reply = co_await pull_rows(client, hub_row_id);
  if (!reply) {
    const std::string& error = reply.error().text;
    kLog.warn("Lumetra 云端相机拉取失败（下轮重试）: {}", error);
    logging::log_chain_step("lm_camera_sync", chain, elapsed_ms(clock, start), "fail", "camera_pull_failed",
                            fmt::format("云端相机名册拉取失败（下轮重试）: {}", error));
    logging::log_diag_info(
        fmt::format("lm-cycle {}: 云端登记行拉取失败（两档 select 均败）: {}——本轮终止、发现不上报", cycle, error));
    // The record of an aborted cycle carries `skipped` in place of the counts and lists, which
    // sets it apart from one that ran and found nothing.
    co_await write_record(json{{"cycle_id", cycle},
                               {"at", format_rfc3339(clock.wall_now(), TimeForm::kOffset)},
                               {"hub_row_id", hub_row_id},
                               {"skipped", "cloud_rows_fetch_failed"}});
    co_return;
  }
  const std::vector<PackCameraRow> rows = pack_camera_rows(*reply);
  // Published before the devices are listed and the configuration is touched: the recording switch
  // and the rows follow the cloud even when a later step of this cycle fails.
  co_await publish_rows(*rt, identity, hub_row_id, from_roster, rows);

  std::vector<capture::CaptureDevice> devices;
  if (options.list_devices) {
    devices = co_await options.list_devices(*rt);
  } else {
    devices = co_await capture::list_capture_devices(rt->capture_device_cache(), rt->clock());
  }
  // Warns just for the mismatch of registered cameras and no local device; a hub with neither is
  // not worth a warning.
  if (!rows.empty() && devices.empty()) diagnostics.warn_cloud_cameras_without_local_devices(rows.size());
  log_snapshot_lines(cycle, rows, devices);

  CameraReconciliation reconciled;
  const ConfigStage stage = co_await reconcile_config(*hub, rows, devices, options, reconciled);
  // Ends here because the plans rest on bindings that were not saved. Writing their stable ids to
  // the cloud would leave it ahead of config.toml.
  if (stage == ConfigStage::kSaveFailed) co_return;
  if (stage == ConfigStage::kReconciled) {
    // reconcile_config has returned by now and its write lock is released, so slow requests here
    // do not hold up other writers of the configuration.
    co_await bind_and_write_back(client, chain, reconciled.plans);
    DiscoveryReport report =
        co_await report_discovered_cameras(DiscoveryReportContext{cycle, identity.org_id, hub_row_id, client},
                                           reconciled.resolved, devices.size(), clock, diagnostics);

    // The same any-row-enabled rule as in publish_rows, so the logged value agrees with the switch
    // that was published.
    bool desired = false;
    for (const PackCameraRow& row : rows) desired = desired || row.enabled;
    diagnostics.log_roster_sync_chain(RosterSyncValues{
        .cycle_id = cycle,
        .org_id = identity.org_id,
        .hub_row_id = hub_row_id,
        .from_roster = from_roster,
        .pulled = rows.size(),
        .desired = desired,
        .plans = reconciled.plans.size(),
        .accepted = report.accepted,
        .rejected = report.last_rejection.has_value(),
    });
    // The reported and dropped devices stand next to the full local snapshot, so that a device
    // absent from the cloud can be traced to the step that left it out.
    co_await write_record(json{{"cycle_id", cycle},
                               {"at", format_rfc3339(clock.wall_now(), TimeForm::kOffset)},
                               {"hub_row_id", hub_row_id},
                               {"cloud_registered", rows.size()},
                               {"local_snapshot", local_snapshot(devices)},
                               {"reported", json(report.reported)},
                               {"dropped", json(report.dropped)},
                               {"upsert_ok", report.accepted},
                               {"upsert_error", codec::value_or_null(report.last_rejection)}});
  }
  logging::log_chain_step("lm_camera_sync", chain, elapsed_ms(clock, start), "ok", std::nullopt,
                          fmt::format("LM 云端相机名册同步轮完成（云端行 {} 台）", rows.size()));
}

}  // namespace corvane::lumetra
