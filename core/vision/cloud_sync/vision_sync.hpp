#pragma once
// The vision sync pass: the half of every vision sync cycle that follows the roster fetch. It turns
// the camera rows, their warehouses' closed hours, the cameras' primary coverage bindings and the
// applied detector activations into one fingerprinted CameraDetectConfig per camera for the
// detection runtime, then uploads the queued vision events and flushes the automation records.
// The small pure helpers it reads cloud rows with are in vision_sync_records.hpp.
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
#include "core/vision/cloud_sync/vision_sync_records.hpp"
#include "core/vision/ingest/vision_roster_sync.hpp"
#include "core/vision/workers/vision_detect_plan.hpp"

namespace corvane::vision {

// Ids per settings or coverage request (bounds the request address).
inline constexpr std::size_t kSyncLookupChunk = 100;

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
