#pragma once
// What a detection worker does with the event guard's verdicts for one signal: auto-pauses go to the
// pause store and the outbox as meta events; events go to the outbox with their keyframes, ended
// door-open and intrusion events get an evidence clip cut from the camera ring, and opened or
// reopened events go to edge automation. Every failure is logged and the next verdict handled.
//
// Threading: awaited inline by the worker of a camera, on the detection runtime's threads; workers
// of different cameras meet in the outbox lock, the pause store's lock and the ring settings' lock.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/records/detect_outbox.hpp"
#include "core/vision/workers/vision_event_guard.hpp"
#include "core/vision/workers/vision_event_payload.hpp"

namespace corvane::vision {

class DetectionRuntime;

// A clip reaches this far before the event's start and after its end.
inline constexpr std::chrono::seconds kClipMargin{60};
inline constexpr std::string_view kRecoveredKeyframeRole = "recovered";

// `runtime folder`/clips.
std::filesystem::path detection_clips_dir(const std::filesystem::path& runtime_folder);

// Handles the actions in order. Onset keyframes and the trigger keyframe go with every Triggered
// action, the recovery keyframe (as role "recovered") with every Recovered one. The activity mark,
// the clip and the automation take the context's camera id; without one (an NVR event) the events
// only reach the outbox.
boost::asio::awaitable<void> consolidate_event_evidence(std::vector<GuardAction> actions,
                                                        std::vector<records::KeyframeImage> onset_keyframes,
                                                        std::optional<std::string> trigger_keyframe,
                                                        std::optional<std::string> recovery_keyframe,
                                                        std::shared_ptr<DetectionRuntime> runtime, EventContext context,
                                                        EventKey key);

}  // namespace corvane::vision
