#include "core/lumetra/status_rows/camera_status_rows.hpp"

#include <optional>
#include <utility>

#include "core/base/instant.hpp"
#include "core/base/json_optional.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/shared_state/runtime.hpp"

namespace corvane::lumetra {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

const logging::Logger kLog{"corvane_core::lumetra"};

std::string joined(const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) {
    if (!text.empty()) text += ',';
    text += id;
  }
  return text;
}

// Stores `text` and says so when it differs from `last`.
bool replace_if_changed(std::mutex& mutex, std::string& last, const std::string& text) {
  std::lock_guard lock(mutex);
  if (text == last) return false;
  last = text;
  return true;
}

}  // namespace

CameraStatusLogMemo& camera_status_log_memo() {
  // process-wide: keeps repeats out of the process's log
  static CameraStatusLogMemo memo;
  return memo;
}

CameraStatusRows build_camera_status_rows(const std::vector<LumetraCameraStatus>& statuses,
                                          const std::string& organization_id, const std::string& hub_id,
                                          const std::set<std::string>& roster_ids, const Clock& clock) {
  CameraStatusRows out;
  for (const LumetraCameraStatus& status : statuses) {
    if (!status.camera_id || status.camera_id->empty()) continue;
    if (!roster_ids.empty() && !roster_ids.contains(*status.camera_id)) {
      out.stale_ids.push_back(*status.camera_id);
      continue;
    }
    out.rows.push_back(json{{"organization_id", organization_id},
                            {"hub_id", hub_id},
                            {"camera_id", *status.camera_id},
                            {"local_key", status.local_key},
                            {"state", status.state},
                            {"reason", codec::value_or_null(status.reason)},
                            {"detail", codec::value_or_null(status.detail)},
                            {"station_id", codec::value_or_null(status.station_id)},
                            {"last_snapshot_at", codec::value_or_null(status.last_snapshot_at)},
                            {"snapshot_degraded_reason", codec::value_or_null(status.snapshot_degraded_reason)},
                            {"snapshot_reason", codec::value_or_null(status.snapshot_reason)},
                            {"updated_at", format_rfc3339(clock.wall_now(), TimeForm::kOffset)}});
  }
  return out;
}

asio::awaitable<void> upsert_camera_status(const LumetraCloudContext& context, LumetraRuntime& runtime,
                                           CameraStatusLogMemo& memo) {
  const std::vector<LumetraCameraStatus> statuses = co_await runtime.lumetra_camera_list();
  std::set<std::string> roster_ids;
  for (const PackCameraRow& row : co_await runtime.lumetra_roster_rows()) roster_ids.insert(row.id);

  CameraStatusRows built =
      build_camera_status_rows(statuses, context.rest.org_id, context.hub_row_id, roster_ids, runtime.clock());
  if (!built.stale_ids.empty()) {
    const std::string ids = joined(built.stale_ids);
    if (replace_if_changed(memo.stale_mutex, memo.last_stale_ids, ids)) {
      kLog.warn("lumetra: 每相机状态含已不在云端名册的 camera_id（条目身份陈旧，已剔除防整批外键失败）：{}", ids);
    }
  }
  for (json& row : built.rows) {
    const std::string camera_id = row["camera_id"].get<std::string>();
    auto written = co_await lumetra_rest_upsert(context.rest, std::string(kCameraStatusTable), "hub_id,camera_id",
                                                json::array({std::move(row)}));
    if (written) continue;
    if (replace_if_changed(memo.failure_mutex, memo.last_row_failure, camera_id + ":" + written.error().text)) {
      kLog.warn("lumetra: 每相机状态单行上行失败（camera_id={}，下轮重试）：{}", camera_id, written.error().text);
    }
  }
}

}  // namespace corvane::lumetra
