#pragma once
// A camera's detector set and the event policy of each detector output. The worker of a camera
// builds the set once when it starts and owns it until it ends; it asks for a key's policy the first
// time it meets that key.
//
// No lock, no clock; the only side effect is the warning logged for each detector left out. Building
// a set constructs detectors, which may load models, so the worker builds it on the detection
// runtime's compute pool.
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/vision/detectors/vision_detectors.hpp"
#include "core/vision/workers/vision_detect_plan.hpp"
#include "core/vision/workers/vision_event_guard.hpp"

namespace corvane::vision {

// One detector of a camera's set.
struct DetectorSlot {
  nlohmann::json params;                       // the manifest's defaults with the configured values over them
  const DetectorManifest* manifest = nullptr;  // the catalogue entry; never null in a built set
  std::unique_ptr<Detector> detector;          // configured with `params`
  bool shadow = false;                         // copied into every event of the detector
};

// Makes an unconfigured detector for a catalogue code, or null when it cannot.
using DetectorFactory = std::function<std::unique_ptr<Detector>(std::string_view code, const DetectorLoaders& loaders)>;

// A copy of the manifest's defaults; when both it and `configured` are objects, every member of
// `configured` replaces or adds the member of its key (one level: a nested object replaces whole).
nlohmann::json merge_detector_params(const DetectorManifest& manifest, const nlohmann::json& configured);

// The camera's detectors, in order. With `config.activations` present: one slot per activation, in
// list order, shadow false (an empty list: no detector at all). Without: the catalogue walked in its
// order over `detect_config`'s "detectors", the two camera health detectors taken unless disabled.
// Codes not in the catalogue and codes the factory cannot make are logged and left out; never fails.
std::vector<DetectorSlot> build_detector_set(const CameraDetectConfig& config, const DetectorLoaders& loaders,
                                             std::span<const DetectorManifest* const> catalogue = detector_catalogue(),
                                             const DetectorFactory& factory = create_detector);

// The persistence, recovery hold and aggregation window of one output of the slot's detector, read
// from the slot's parameters (only non-negative integers count; anything else takes the fallback).
EventPolicy event_policy_for(const DetectorSlot& slot, std::string_view event_code);

}  // namespace corvane::vision
