/*
 * Carries out what the event guard decided for one signal: it stores pauses, queues event rows
 * with their images, cuts clips and starts automations. consolidate_event_evidence walks the
 * actions in order and finishes one before starting the next. A pause goes to handle_pause; an
 * action with an episode goes to handle_event, which builds the payload, adds a clip if one is
 * due, queues the row and then runs automation. Failures to queue a row or cut a clip are logged
 * and do not stop the rest.
 */
#include "core/vision/workers/vision_post.hpp"

#include <utility>
#include <variant>

#include "core/hub/edge_state.hpp"
#include "core/hub/framepipe_shared.hpp"
#include "core/logging/logging.hpp"
#include "core/records/detector_activations.hpp"
#include "core/records/edge_automation.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/vision/ingest/vision_clip.hpp"
#include "core/vision/ingest/vision_ingest.hpp"
#include "core/vision/workers/evidence_retention.hpp"
#include "core/vision/workers/vision_detect_runtime.hpp"
#include "core/vision/workers/vision_pause_store.hpp"

namespace corvane::vision {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

const logging::Logger kLog{"corvane_core::vision::vision_detect_runtime"};

// An empty id counts as no camera, the same as a missing one; callers test this before they
// dereference camera_id.
bool has_camera(const EventContext& context) { return context.camera_id && !context.camera_id->empty(); }

asio::awaitable<void> handle_pause(const guard_action::AutoPause& pause, DetectionRuntime& runtime,
                                   const EventContext& context) {
  // The store comes first, so a pause event that cannot be queued does not cost the stored pause.
  co_await add_detect_pause(runtime.pause_store(), pause.camera_id, pause.detector_code);
  json payload = build_pause_event_payload(context, pause.camera_id, pause.detector_code, pause.reason,
                                           runtime.outbox().clock().wall_now());
  const Status queued = co_await records::append_event_outbox(runtime.outbox(), std::move(payload), std::nullopt, {});
  if (!queued) kLog.warn("vision detect: 自动暂停元事件落箱失败：{}", queued.error().text);
}

// Cuts the ended event's clip and names it in the payload; a failure leaves the keyframe tier.
asio::awaitable<void> attach_clip(const EventEpisode& episode, const std::string& camera_id, DetectionRuntime& runtime,
                                  json& payload) {
  // Event ids are the guard's UUIDs; only name-safe bytes reach the path all the same.
  const std::string file_name = records::keyframe_name_part(episode.event_id) + ".mp4";
  // The clip reaches kClipMargin beyond the event on both sides. An episode without an end uses
  // its last sight instead.
  const WallTime start = episode.started_at - kClipMargin;
  const WallTime end = episode.ended_at.value_or(episode.last_seen) + kClipMargin;
  std::string failure;
  if (!runtime.ring()) {
    failure = std::string(kClipNoSegmentsText);
  } else {
    auto clip = co_await cut_evidence_clip(runtime.ring()->settings, camera_id,
                                           detection_clips_dir(runtime.folder()) / file_name, start, end);
    if (clip) {
      // Both members change together and only after the cut has succeeded, so a row that says
      // "edge_clip" also names its file.
      if (payload.is_object()) {
        payload["evidence_tier"] = "edge_clip";
        payload["clip_ref"] = file_name;
      }
      co_return;
    }
    failure = std::move(clip.error());
  }
  kLog.debug("vision detect: 事件 {} 证据固化失败（保留关键帧档）：{}", episode.event_id, failure);
}

asio::awaitable<void> run_automation(const EventEpisode& episode, const EventContext& context, const EventKey& key,
                                     DetectionRuntime& runtime) {
  if (!runtime.automation()) co_return;
  const std::filesystem::path pack = edge::vision_pack_dir();
  // The files are read on the blocking pool to keep the coroutine's thread free. The lambda holds
  // its own copy of the path.
  auto files = co_await runtime::run_blocking(
      [pack] { return std::make_pair(edge::load_applied_automations(pack), edge::load_activations_in_effect(pack)); });
  // The camera test must come before the trigger is built, because that dereferences
  // context.camera_id. An NVR event has none and stops here.
  if (!files.first || !has_camera(context)) co_return;
  edge::EdgeAutomationTrigger trigger{
      episode.event_id, episode.code,     episode.detector_code, *context.camera_id, context.organization_id,
      context.hub_id,   episode.priority, key.subject,           episode.context};
  co_await runtime.automation()->run_automation(std::move(trigger), std::move(*files.first), std::move(files.second));
}

asio::awaitable<void> handle_event(const GuardAction& action, const EventEpisode& episode,
                                   const std::vector<records::KeyframeImage>& onset_keyframes,
                                   const std::optional<std::string>& trigger_keyframe,
                                   const std::optional<std::string>& recovery_keyframe, DetectionRuntime& runtime,
                                   const EventContext& context, const EventKey& key) {
  const bool triggered = std::holds_alternative<guard_action::Triggered>(action);
  const bool recovered = std::holds_alternative<guard_action::Recovered>(action);
  const bool retriggered = std::holds_alternative<guard_action::Retriggered>(action);
  if (triggered && has_camera(context) && runtime.framepipe()) {
    runtime.framepipe()->request_frame_push("vision", *context.camera_id, "detect_event");
  }
  json payload = build_event_payload(episode, context, key);
  // The clip is cut before the row is queued, because the row has to name it; the row therefore
  // waits for the cut. Other codes keep the keyframe tier.
  if (recovered && has_camera(context) && (episode.code == "dock_door_open" || episode.code == "intrusion")) {
    co_await attach_clip(episode, *context.camera_id, runtime, payload);
  }
  std::optional<std::string> keyframe;
  std::vector<records::KeyframeImage> extra;
  // Updated and Retriggered rows go out without images. A Recovered row puts its image among the
  // extras under its own role, so the main keyframe stays empty.
  if (triggered) {
    keyframe = trigger_keyframe;
    extra = onset_keyframes;
  } else if (recovered && recovery_keyframe) {
    extra.push_back(records::KeyframeImage{std::string(kRecoveredKeyframeRole), *recovery_keyframe});
  }
  const Status queued = co_await records::append_event_outbox(runtime.outbox(), std::move(payload), std::move(keyframe),
                                                              std::move(extra));
  if (!queued) kLog.warn("vision detect: 事件落箱失败：{}", queued.error().text);
  // Runs after the queueing attempt and also when that failed, so an outbox error does not hold
  // back automations.
  if (triggered || retriggered) co_await run_automation(episode, context, key, runtime);
}

}  // namespace

std::filesystem::path detection_clips_dir(const std::filesystem::path& runtime_folder) {
  return runtime_folder / records::kDetectClipsFolderName;
}

// Parameters are taken by value because the coroutine suspends: its frame then owns the actions
// and images, and the shared pointer keeps the runtime alive until the end. An empty action list
// does nothing and skips the file bounding.
asio::awaitable<void> consolidate_event_evidence(std::vector<GuardAction> actions,
                                                 std::vector<records::KeyframeImage> onset_keyframes,
                                                 std::optional<std::string> trigger_keyframe,
                                                 std::optional<std::string> recovery_keyframe,
                                                 std::shared_ptr<DetectionRuntime> runtime, EventContext context,
                                                 EventKey key) {
  for (const GuardAction& action : actions) {
    if (const auto* pause = std::get_if<guard_action::AutoPause>(&action)) {
      co_await handle_pause(*pause, *runtime, context);
    } else if (const EventEpisode* episode = action_episode(action)) {
      co_await handle_event(action, *episode, onset_keyframes, trigger_keyframe, recovery_keyframe, *runtime, context,
                            key);
    }
  }
  // What this call added to the folder is bounded before the worker goes on.
  if (!actions.empty()) co_await bound_detection_files(*runtime);
}

}  // namespace corvane::vision
