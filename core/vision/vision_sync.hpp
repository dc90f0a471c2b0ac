#pragma once
// The vision sync pass: the half of every vision sync cycle that follows the roster fetch. It turns
// the camera rows, their warehouses' closed hours, the cameras' primary coverage bindings and the
// applied detector activations into one fingerprinted CameraDetectConfig per camera for the
// detection runtime, then uploads the queued vision events and flushes the automation records.
// Also the small pure helpers it reads cloud rows with.
//
// Threading: a pass runs on the vision sync task (cloud sync runtime); passes never overlap. It
// takes no configuration lock; the outbox and the action queue are changed only under their own
// locks, never held across a request.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/cloud/cloud_context.hpp"
#include "core/cloud/rest_client.hpp"
#include "core/hub/hub_state.hpp"
#include "core/records/detect_outbox.hpp"
#include "core/vision/vision_detect_plan.hpp"
#include "core/vision/vision_roster_sync.hpp"

namespace corvane::vision {

// Ids per settings or coverage request (bounds the request address).
inline constexpr std::size_t kSyncLookupChunk = 100;

// ---- Record helpers (pure, never fail) ----

// A warehouse's closed hours from the `closed_windows` and `exemptions` values of a settings row (or
// a camera's detect_config) and a zone name (exact, case-sensitive; one that does not resolve: UTC).
ClosedSchedule parse_closed_schedule(const nlohmann::json& closed_windows, const nlohmann::json& exemptions,
                                     const std::string& timezone);

// "8:05" and "08:05" -> 485; hour <= 23, minute <= 59, each digits with an optional leading "+".
std::optional<std::uint16_t> parse_clock_minutes(std::string_view text);

// The text `id` of every object row, in order (empty texts and repeats too).
std::vector<std::string> collect_row_ids(const nlohmann::json& rows);
// The non-empty text `warehouse_id`s, each once, in order of first appearance.
std::vector<std::string> collect_warehouse_ids(const nlohmann::json& rows);

// FNV-1a 64 over each text followed by the byte 0xFF, as 16 lower-case hex digits.
std::string fingerprint_texts(const std::vector<std::string>& texts);

// `folder`/name for a plain keyframe name of the outbox (no "/", begins "kf-"); nothing otherwise,
// so a queued line can never point the upload at another file.
std::optional<std::filesystem::path> keyframe_path(const std::filesystem::path& folder, std::string_view name);
// The entry's primary keyframe, as above; nothing when it has none.
std::optional<std::filesystem::path> keyframe_path(const std::filesystem::path& folder,
                                                   const records::DetectOutboxEntry& entry);

// ---- The pass ----

// Hands the plans to the detection runtime.
using ApplyDetectConfigs = std::function<boost::asio::awaitable<void>(std::vector<CameraDetectConfig> plans)>;

struct VisionSyncPassOptions {
  // Empty: reconcile_detection_workers with the hub's detection runtime (nothing without one).
  ApplyDetectConfigs apply;
};

// One pass over the roster answer as it came. `enabled` false stops every worker and ends the pass;
// an answer that is not an array ends it at once. Failures are logged; none skips a later step.
boost::asio::awaitable<void> vision_sync_pass(std::shared_ptr<hub::HubState> state, cloud::RestClient client,
                                              cloud::CloudContext identity, nlohmann::json rows, bool enabled,
                                              VisionSyncPassOptions options = {});

// The pass as the roster sync's hook.
VisionSyncPass vision_sync_pass_hook(VisionSyncPassOptions options = {});

}  // namespace corvane::vision
