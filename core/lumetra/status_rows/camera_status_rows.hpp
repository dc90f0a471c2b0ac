#pragma once
// The recorder's per-camera statuses as rows of the backend table `pack_hub_camera_status`, one row
// per cloud camera keyed by (`hub_id`, `camera_id`), each written with its own upsert so that one
// refused row does not fail the others. Cameras that the cloud roster no longer lists are left out
// (the table's foreign key would refuse the whole write) and named in a warning.
//
// Threading: upsert_camera_status runs inside its caller's tick task and takes one runtime part lock
// at a time. The log memo's two texts sit behind their own mutexes, held only to compare and replace.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/lumetra/cameras/camera_status.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"

namespace corvane::lumetra {

class LumetraRuntime;

inline constexpr std::string_view kCameraStatusTable = "pack_hub_camera_status";

// The texts of the last two warnings, so an unchanged warning is not repeated every tick.
struct CameraStatusLogMemo {
  std::mutex stale_mutex;
  std::string last_stale_ids;  // the comma-joined stale ids last logged
  std::mutex failure_mutex;
  std::string last_row_failure;  // "<camera id>:<failure text>" of the last logged row failure
};

// The memo the running hub uses (one for the process).
CameraStatusLogMemo& camera_status_log_memo();

struct CameraStatusRows {
  std::vector<nlohmann::json> rows;    // in status list order
  std::vector<std::string> stale_ids;  // camera ids the roster lacks, in status list order
};

// Entries without a camera id are skipped; with a non-empty roster, entries whose camera id it
// lacks become stale ids. Each row holds every column (absent values as null) and `updated_at`
// from `clock` when it is built.
CameraStatusRows build_camera_status_rows(const std::vector<LumetraCameraStatus>& statuses,
                                          const std::string& organization_id, const std::string& hub_id,
                                          const std::set<std::string>& roster_ids, const Clock& clock);

// One upsert per row of the runtime's camera statuses against its roster rows. Never fails:
// failures are warnings (each distinct text once) and the next tick sends every row again.
boost::asio::awaitable<void> upsert_camera_status(const LumetraCloudContext& context, LumetraRuntime& runtime,
                                                  CameraStatusLogMemo& memo = camera_status_log_memo());

}  // namespace corvane::lumetra
