#include "core/frame_pipe/frame_roster.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/text.hpp"
#include "core/cloud/identity.hpp"
#include "core/cloud/rest_client.hpp"
#include "core/config/config_store.hpp"
#include "core/frame_pipe/frame_records.hpp"
#include "core/hub/framepipe_shared.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cameras/pack_camera_row.hpp"
#include "core/lumetra/cameras/roster_diagnostics.hpp"
#include "core/lumetra/cloud_sync/roster_cycle.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/net/url.hpp"
#include "core/runtime/timers.hpp"
#include "core/vision/ingest/vision_camera_row.hpp"

namespace corvane::frame_pipe {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

const logging::Logger kLog{"corvane_core::framepipe"};

constexpr const char* kSwitchKey = "vision_frame_pipeline.enabled";
constexpr const char* kVisionSelect =
    "id,source_type,adapter_code,nvr_host,channel_no,source_ref,stream_sub,stream_main,status,credential_set,name,"
    "warehouse_id,zone_id,station_id,point_kind,detect_config";
constexpr const char* kPackSelect = "id,name,source_type,source_ref,enabled,station_id";

asio::awaitable<Result<json>> get_rows(const cloud::RestClient& client, const char* table, std::string query) {
  return cloud::postgrest_rows(client, table, std::move(query));
}

// The value one switch key decides; none when the key is missing or its value undecided.
asio::awaitable<Result<std::optional<bool>>> read_switch_key(const cloud::RestClient& client, const std::string& key) {
  const Result<json> reply =
      co_await get_rows(client, "platform_config", fmt::format("?key=eq.{}&select=value", net::percent_encode(key)));
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->is_array() || reply->empty() || !reply->front().is_object()) co_return std::nullopt;
  const auto value = reply->front().find("value");
  if (value == reply->front().end()) co_return std::nullopt;
  switch (parse_switch_value(*value)) {
    case SwitchValue::kYes: co_return true;
    case SwitchValue::kNo: co_return false;
    case SwitchValue::kUnknown: break;
  }
  co_return std::nullopt;
}

// The organisation's key, then the global one; the first that decides wins. Undecided is off.
asio::awaitable<Result<bool>> read_switch(const cloud::RestClient& client, const std::string& org_id) {
  const std::array<std::string, 2> keys{fmt::format("{}.{}", kSwitchKey, org_id), std::string(kSwitchKey)};
  for (const std::string& key : keys) {
    const Result<std::optional<bool>> decided = co_await read_switch_key(client, key);
    if (!decided) co_return std::unexpected(decided.error());
    if (*decided) co_return **decided;
  }
  co_return false;
}

// Vision cameras in row order, then the pack cameras that a local Lumetra camera records.
std::vector<config::FrameCameraEntry> roster_entries(const json& vision_reply, const json& pack_reply,
                                                     const config::LumetraSection& section) {
  std::vector<config::FrameCameraEntry> entries;
  for (const vision::VisionCameraRow& row : vision::parse_vision_camera_rows(vision_reply)) {
    entries.push_back(vision_camera_frame_entry(row));
  }
  for (const lumetra::PackCameraRow& row : lumetra::pack_camera_rows(pack_reply)) {
    const std::optional<std::filesystem::path> snapshot = lumetra_snapshot_path(section, row.id);
    if (!snapshot) continue;
    entries.push_back(config::FrameCameraEntry{.origin = "pack",
                                               .camera_id = row.id,
                                               .source_kind = config::FrameSourceKind::kUsbSnapshot,
                                               .source_ref = snapshot->string(),
                                               .enabled = row.enabled,
                                               .nvr_host = std::nullopt});
  }
  return entries;
}

// A camera that is new and on, or whose switch changed, asks for one picture; nothing is asked
// before the first stored roster, for new cameras that are off or for cameras that left.
void request_switch_pictures(FramePipeShared& pipe, const std::optional<CloudFrameRoster>& previous,
                             const std::vector<config::FrameCameraEntry>& entries) {
  if (!previous) return;
  for (const config::FrameCameraEntry& entry : entries) {
    const std::string key = camera_key(entry.origin, entry.camera_id);
    const config::FrameCameraEntry* old = nullptr;
    for (const config::FrameCameraEntry& candidate : previous->cameras) {
      if (camera_key(candidate.origin, candidate.camera_id) == key) {
        old = &candidate;
        break;
      }
    }
    if (old ? old->enabled == entry.enabled : !entry.enabled) continue;
    pipe.request_frame_push(entry.origin, entry.camera_id, entry.enabled ? "roster_enable" : "roster_disable");
  }
}

const char* flag_text(bool on) { return on ? "true" : "false"; }

}  // namespace

asio::awaitable<void> frame_roster_pass(std::shared_ptr<hub::HubState> state) {
  const std::shared_ptr<FramePipeShared> pipe = state->framepipe.get();
  const std::shared_ptr<lumetra::LumetraRuntime> recorder = state->lumetra_runtime.get();
  if (!pipe || !recorder) co_return;  // both are set at start-up, before any task runs
  lumetra::RosterDiagnostics& diagnostics = recorder->roster_diagnostics();

  const cloud::IdentitySnapshot snapshot = co_await cloud::resolve_identity_snapshot(state);
  if (!snapshot.identity) co_return;
  const cloud::CloudContext& identity = *snapshot.identity;
  // A row id of white space names no row either.
  if (!identity.hub_row_id || text::trim_white(*identity.hub_row_id).empty()) {
    diagnostics.log_on_change("no_row_id", "framepipe: 名册同步跳过：快照已解析但缺 Hub 行 id，下轮再来");
    co_return;
  }
  const std::string hub_filter = net::percent_encode(*identity.hub_row_id);
  const cloud::RestClient client = cloud::new_rest_client(identity.url, identity.anon_key, identity.org_id);

  const Result<bool> enabled = co_await read_switch(client, identity.org_id);
  if (!enabled) {
    kLog.warn("framepipe: 开关读取失败（下轮重试）：{}", enabled.error().text);
    co_return;
  }
  const Result<json> vision_reply =
      co_await get_rows(client, "vision_cameras",
                        fmt::format("?hub_id=eq.{}&status=neq.disabled&select={}&order=created_at.asc&limit=1000",
                                    hub_filter, kVisionSelect));
  if (!vision_reply) {
    kLog.warn("framepipe: vision 名册拉取失败（保留旧名册，下轮重试）：{}", vision_reply.error().text);
    co_return;
  }
  const Result<json> pack_reply = co_await get_rows(
      client, lumetra::kPackCamerasTable,
      fmt::format("?hub_id=eq.{}&select={}&order=created_at.asc&limit=1000", hub_filter, kPackSelect));
  if (!pack_reply) {
    kLog.warn("framepipe: pack 名册拉取失败（保留旧名册，下轮重试）：{}", pack_reply.error().text);
    co_return;
  }

  config::HubConfig config;
  {
    const auto live = co_await state->config.read();
    config = config::clone_hub_config(*live);
  }
  std::vector<config::FrameCameraEntry> entries = roster_entries(*vision_reply, *pack_reply, config.lumetra);
  request_switch_pictures(*pipe, pipe->framepipe_cloud_roster(), entries);

  const std::size_t count = entries.size();
  const WallTime now = state->clock().wall_now();
  pipe->framepipe_store_cloud_roster(CloudFrameRoster{std::move(entries), now, *enabled});
  pipe->framepipe_mark_roster_synced(now);

  diagnostics.log_on_change(fmt::format("ok:{}:{}:{}", flag_text(snapshot.from_roster), flag_text(*enabled), count),
                            fmt::format("framepipe: 名册同步完成（来源={} 开关 enabled={} 相机 {} 台）",
                                        snapshot.from_roster ? "roster" : "legacy", flag_text(*enabled), count));
}

asio::awaitable<void> frame_pipeline_roster_loop(std::shared_ptr<hub::HubState> state, FrameRosterOptions options) {
  for (;;) {
    co_await runtime::pause_for(options.period);
    co_await frame_roster_pass(state);
  }
}

}  // namespace corvane::frame_pipe
