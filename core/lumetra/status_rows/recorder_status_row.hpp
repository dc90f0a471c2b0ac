#pragma once
// The hub's one row in the backend table `pack_hub_recorder_status` (keyed by `hub_id`): whether this
// hub records pack video and, if not, why (state word, reason code, a sentence for people), the disk
// figures of its recording folder and how many closed segments the cloud has not seen yet. The
// reason code and that count also go into the runtime's status snapshot, for the window and the
// local API. A backend without the three newer columns gets the basic column set.
//
// Threading: runs inside the caller's task (cloud tick or supervisor beacon); every runtime read
// takes one part lock for one copy; nothing is held across the network writes.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/config/lumetra_section.hpp"
#include "core/lumetra/cameras/camera_status.hpp"
#include "core/lumetra/cameras/status_reason.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"
#include "core/lumetra/segments/segment_files.hpp"

namespace corvane::lumetra {

class LumetraRuntime;

inline constexpr std::string_view kRecorderStatusTable = "pack_hub_recorder_status";
inline constexpr std::string_view kRemoteViewNote = "；远程查看暂不可用（Hub 与云端的连接未就绪）";

// When the reason is not "recording", the first camera whose state is "recording" makes it
// recording / "ok" with that camera's detail (when not empty) or "正在录像".
void apply_recording_camera_override(RecorderReason& reason, const std::vector<LumetraCameraStatus>& cameras);

// The kept segments that started strictly after the last sync; all of them when it is unknown.
std::uint64_t count_pending_segments(const std::vector<SegmentFile>& kept, std::optional<WallTime> last_sync);

// The row's `camera_permission` text: granted is "authorized", the others as they are; none when
// the access state is not known.
std::optional<std::string_view> camera_permission_column(std::optional<CameraAccess> access);

// Derives the row from the runtime (refreshing the disk facts first), updates the status snapshot,
// and upserts the full column set, then on failure (a WARN line) the basic set. Success when either
// write succeeded, else the basic write's failure text. Logs nothing on success.
boost::asio::awaitable<Status> upsert_recorder_status(const LumetraCloudContext& context,
                                                      const config::LumetraSection& section, LumetraRuntime& runtime,
                                                      CloudGate gate, bool binding_ready);

}  // namespace corvane::lumetra
