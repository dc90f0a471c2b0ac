/*
 * Turns a guard episode or a detector pause into the JSON row that vision_post.cpp puts in the
 * event outbox. Both builders start from base_row, which holds what the context alone decides, and
 * then add their own members. The context is made beforehand, from a camera's plan or, for an NVR,
 * from the context of one of its cameras. Nothing here keeps state or reads a clock, so equal
 * arguments give equal rows.
 */
#include "core/vision/workers/vision_event_payload.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include <fmt/core.h>

#include "core/base/instant.hpp"
#include "core/base/json_optional.hpp"
#include "core/base/json_writer.hpp"

namespace corvane::vision {
namespace {

using nlohmann::json;

std::string time_text(WallTime time) { return format_rfc3339(time, TimeForm::kOffset); }

// A 32-bit confidence as the double of its shortest decimal form, so 0.9f is written 0.9 and not
// 0.8999999761581421; null when not finite.
json confidence_value(const std::optional<float>& confidence) {
  // JSON has no way to write NaN or infinity, so those become null just as a missing confidence
  // does.
  if (!confidence || !std::isfinite(*confidence)) return nullptr;
  return std::strtod(codec::format_f32(*confidence).c_str(), nullptr);
}

// The members every row has from its context.
json base_row(const EventContext& context) {
  json row = json::object();
  row["organization_id"] = context.organization_id;
  row["warehouse_id"] = codec::value_or_null(context.warehouse_id);
  row["hub_id"] = codec::value_or_null(context.hub_id);
  row["point_label"] = codec::value_or_null(context.point_label);
  // The starting tier. attach_clip in vision_post.cpp changes it to "edge_clip" once a clip has
  // been cut, so a failed cut needs no undoing.
  row["evidence_tier"] = "keyframe_only";
  row["delayed"] = false;
  return row;
}

// Takes ref as JSON, not as text, because the callers differ: an event passes a string that may be
// empty, a pause may pass null.
json business_ref(const EventContext& context, json ref) {
  return json{{"kind", codec::value_or_null(context.kind)},
              {"ref", std::move(ref)},
              {"camera_name", context.camera_name},
              {"pack_key", "vision-core"}};
}

json camera_id_or_null(std::string_view camera_id) {
  return camera_id.empty() ? json(nullptr) : json(std::string(camera_id));
}

}  // namespace

EventContext build_event_context(const CameraDetectConfig& plan) {
  EventContext context;
  context.organization_id = plan.organization_id;
  context.camera_name = plan.name;
  context.warehouse_id = plan.warehouse_id;
  context.hub_id = plan.hub_id;
  context.camera_id = plan.camera_id;
  context.point_label = plan.label;
  context.kind = plan.target_kind;
  context.ref = plan.target_ref;
  return context;
}

// camera_id stays unset, and has_camera in vision_post.cpp relies on that: an NVR event gets no
// frame push, no clip and no automation run.
EventContext build_nvr_event_context(const EventContext& camera_context, std::string_view nvr_key) {
  EventContext context;
  context.organization_id = camera_context.organization_id;
  context.camera_name = std::string(nvr_key);
  context.warehouse_id = camera_context.warehouse_id;
  context.hub_id = camera_context.hub_id;
  context.kind = "nvr";
  context.ref = std::string(nvr_key);
  return context;
}

json build_event_payload(const EventEpisode& episode, const EventContext& context, const EventKey& key) {
  json row = base_row(context);
  row["event_id"] = episode.event_id;
  row["event_type"] = episode.code;
  row["category"] = episode.category;
  row["severity"] = episode.priority;
  row["lifecycle"] = episode.status;
  row["started_at"] = time_text(episode.started_at);
  row["last_seen_at"] = time_text(episode.last_seen);
  // Both branches are wrapped in json because the conditional operator needs one common type for
  // text and null.
  row["recovered_at"] = episode.ended_at ? json(time_text(*episode.ended_at)) : json(nullptr);
  row["trigger_count"] = episode.occurrences;
  row["confidence"] = confidence_value(episode.confidence);
  row["shadow"] = episode.shadow;
  row["camera_id"] = camera_id_or_null(key.camera_id);
  std::string ref = !key.subject.empty() ? key.subject : context.ref.value_or("");
  row["business_ref"] = business_ref(context, std::move(ref));
  row["detector_code"] = episode.detector_code;
  row["detector_version"] = episode.detector_version;
  row["pack_version"] = episode.pack_version;
  row["detail"] = episode.context;
  return row;
}

json build_pause_event_payload(const EventContext& context, std::string_view camera_id, std::string_view detector_code,
                               std::string_view reason, WallTime now) {
  // Floored, so the id's number does not round up: 5.0009 s after the epoch gives 5000, not 5001.
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::string at = time_text(now);
  json row = base_row(context);
  row["event_id"] = fmt::format("evt_pause_{}_{}_{}", camera_id, millis, detector_code);
  row["event_type"] = "detector_auto_paused";
  row["category"] = "device";
  row["severity"] = "P2";
  // Start, last sight and recovery share one time, so the row is complete at once and no later row
  // has to close it.
  row["lifecycle"] = "recovered";
  row["started_at"] = at;
  row["last_seen_at"] = at;
  row["recovered_at"] = at;
  row["trigger_count"] = 1;
  row["shadow"] = false;
  row["camera_id"] = camera_id_or_null(camera_id);
  row["business_ref"] = business_ref(context, codec::value_or_null(context.ref));
  row["detector_code"] = std::string(detector_code);
  row["detector_version"] = "1.0.0";
  row["pack_version"] = "1.0.0";
  row["detail"] = json{{"reason", std::string(reason)}};
  return row;
}

}  // namespace corvane::vision
