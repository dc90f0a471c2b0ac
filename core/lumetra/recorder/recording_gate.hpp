#pragma once
// Whether the hub and each configured camera may record, and the status entry every camera
// publishes. The hub gate comes from the runtime's cloud recording switch; a camera's gate code from
// its row among the cloud camera rows; evaluate_camera_gates condenses both with the camera's own
// runtime into the list the window, the local API and the cloud read.
//
// Threading: the async functions run inside the supervisor task and take one runtime part lock at a
// time; the rest is pure.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config/lumetra_section.hpp"
#include "core/lumetra/cameras/camera_status.hpp"
#include "core/lumetra/cameras/pack_camera_row.hpp"
#include "core/lumetra/cameras/status_reason.hpp"

namespace corvane::lumetra {

class LumetraRuntime;
struct ReleaseFailure;

// Camera gate codes.
inline constexpr std::string_view kGateRecord = "record";
inline constexpr std::string_view kGateStationNotBound = "station_not_bound";
inline constexpr std::string_view kGateCloudDisabled = "cloud_disabled";
inline constexpr std::string_view kGateNotBound = "not_bound";

inline constexpr std::string_view kStationNotBoundText =
    "这台摄像头已启用但还没绑定打包工位，先在云端绑定工位后自动开始录像";
inline constexpr std::string_view kNotBoundText = "这台摄像头还没绑定云端登记（在网页的选择器里绑定后生效）";

// Open when the switch is set and true, CloudOff when set and false, Unknown when unset.
CloudGate cloud_gate_of(std::optional<bool> recording_switch);
// "Open", "CloudOff", "Unknown".
std::string_view cloud_gate_name(CloudGate gate);

// The camera's cloud id when it has one (not blank).
std::optional<std::string> camera_cloud_id(const config::LocalCameraEntry& entry);
// The first row whose id equals `camera_id` byte for byte; null when none.
const PackCameraRow* find_camera_row(const std::vector<PackCameraRow>& rows, std::string_view camera_id);

// From the camera's row (null: no id or no row): "cloud_disabled" without a row or when it is
// disabled, "station_not_bound" when its station id is absent or blank, else "record".
std::string_view camera_gate_code(const PackCameraRow* row);
// The code of a configured camera as its chain line shows it: "not_bound" without a cloud id, else
// camera_gate_code of its row.
std::string_view camera_gate_line_code(const config::LocalCameraEntry& entry, const std::vector<PackCameraRow>& rows);

// Writes "lm-chain step=camera_gate ..." (INFO) for every camera whose code differs from the one
// `last_codes` holds for its key, and stores the code (also when INFO is off).
void log_camera_gate_changes(const std::vector<config::LocalCameraEntry>& cameras,
                             const std::vector<PackCameraRow>& rows, std::map<std::string, std::string>& last_codes);

// What a camera with a release debt shows: state Error, reason "camera_release_failed" and the
// release-failure text naming the sub-reason, the pid ("pid 未知" when unknown) and since when.
struct ReleaseFailureStatus {
  RecorderState state = RecorderState::kError;
  std::string reason;
  std::string detail;
};
ReleaseFailureStatus camera_release_failure_status(const ReleaseFailure& failure);

// The further cameras' runtimes, by camera key.
using CameraRuntimes = std::map<std::string, std::shared_ptr<LumetraRuntime>>;

// One entry per camera of the section's effective list, in order: the gate's own reasons, a
// release debt over "cloud_disabled", or on the recording path the recorder's derived reason with
// the preview facts ("preview_stale" once the last preview is more than segment_seconds + 20 whole
// seconds old, by the main runtime's clock). The first camera reads `main`, the others their entry
// in `cameras` (none: "cloud_disabled"). Never fails.
boost::asio::awaitable<std::vector<LumetraCameraStatus>> evaluate_camera_gates(std::vector<PackCameraRow> rows,
                                                                               config::LumetraSection section,
                                                                               std::shared_ptr<LumetraRuntime> main,
                                                                               CameraRuntimes cameras);

}  // namespace corvane::lumetra
