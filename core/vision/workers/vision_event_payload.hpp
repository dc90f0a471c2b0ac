#pragma once
// The rows of the cloud's vision events: a guarded event of a camera (or of an NVR), and the meta
// event that records a detector paused by its guard. Pure: the pause time is an argument.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/vision/workers/vision_detect_plan.hpp"
#include "core/vision/workers/vision_event_guard.hpp"

namespace corvane::vision {

// Who an event belongs to, taken once from the camera's plan.
struct EventContext {
  std::string organization_id;
  std::string camera_name;
  std::optional<std::string> warehouse_id;
  std::optional<std::string> hub_id;
  std::optional<std::string> camera_id;
  std::optional<std::string> point_label;
  std::optional<std::string> kind;  // kind of the camera's primary binding
  std::optional<std::string> ref;   // reference of that binding

  bool operator==(const EventContext&) const = default;
};

EventContext build_event_context(const CameraDetectConfig& plan);

// The context of an NVR's event, from a camera of that NVR: the NVR key as camera name and
// reference, kind "nvr", no camera id and no point label.
EventContext build_nvr_event_context(const EventContext& camera_context, std::string_view nvr_key);

// The event's row: members in byte order when written; times as "...+00:00"; "camera_id" null for
// an empty key camera id; "business_ref.ref" the key's subject, else the context's ref, else "".
nlohmann::json build_event_payload(const EventEpisode& episode, const EventContext& context, const EventKey& key);

// The "detector_auto_paused" meta event, born recovered at `now`. Its id
// "evt_pause_<camera>_<unix ms>_<detector code>" keeps two pauses of one camera in one millisecond
// apart (the cloud keeps one row per id).
nlohmann::json build_pause_event_payload(const EventContext& context, std::string_view camera_id,
                                         std::string_view detector_code, std::string_view reason, WallTime now);

}  // namespace corvane::vision
