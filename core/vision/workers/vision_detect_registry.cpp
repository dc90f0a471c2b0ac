/*
 * Turns a camera's plan into configured detectors and later reads the timing of their events from
 * the same parameters. build_detector_set takes one of two routes, the activation list or the walk
 * over the catalogue; both merge the configured values over the manifest's defaults, make the
 * detector, configure it and keep the merged object in the slot. event_policy_for reads that
 * stored object, so a detector and its event timing work from one set of values. Parameters of an
 * unexpected type are passed over in favour of a fallback instead of raising an error.
 */
#include "core/vision/workers/vision_detect_registry.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/logging/logging.hpp"

namespace corvane::vision {

namespace {

using nlohmann::json;

const logging::Logger kLog{"corvane_core::vision::vision_detect_runtime"};

// These two codes need no configuration entry to be taken in configured_set.
bool is_health_detector(std::string_view code) { return code == "camera_occlusion" || code == "camera_offline"; }

// The member of an object, or null when `value` is no object or lacks it.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(std::string(key));
  // The pointer leads into `value` itself and is good only while that object lives unchanged.
  return it == value.end() ? nullptr : &*it;
}

// Counts only a number written as a non-negative integer: decimals, exponents and numbers too large
// for 64 bits are held as floats and count as absent, as do negatives and texts.
std::optional<std::uint64_t> whole_number(const json& params, std::string_view key) {
  const json* value = member(params, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // JSON parsed from text holds 5 as unsigned, but a value built from a C++ int is held as signed;
  // this branch accepts the latter.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// Null entries are skipped, and the first match wins if a code appears twice.
const DetectorManifest* find_manifest(std::span<const DetectorManifest* const> catalogue, std::string_view code) {
  for (const DetectorManifest* manifest : catalogue) {
    if (manifest != nullptr && manifest->code == code) return manifest;
  }
  return nullptr;
}

// A factory that throws counts as one that could not make the detector: the set never fails.
std::unique_ptr<Detector> make_detector(const DetectorFactory& factory, std::string_view code,
                                        const DetectorLoaders& loaders) {
  if (!factory) return nullptr;
  try {
    return factory(code, loaders);
  } catch (...) {
    return nullptr;
  }
}

// Requires config.activations to be present, since it is dereferenced unchecked. A code listed
// twice gives two slots, and an "enabled" member in the parameters is not consulted here.
std::vector<DetectorSlot> activated_set(const CameraDetectConfig& config, const DetectorLoaders& loaders,
                                        std::span<const DetectorManifest* const> catalogue,
                                        const DetectorFactory& factory) {
  std::vector<DetectorSlot> slots;
  for (const auto& [code, params] : *config.activations) {
    const DetectorManifest* manifest = find_manifest(catalogue, code);
    if (manifest == nullptr) {
      kLog.warn("vision detect: 相机 {} 的激活检测器 {} 未注册，跳过", config.camera_id, code);
      continue;
    }
    json effective = merge_detector_params(*manifest, params);
    auto detector = make_detector(factory, code, loaders);
    if (!detector) {
      kLog.warn("vision detect: 相机 {} 的激活检测器 {} 无法构造，跳过", config.camera_id, code);
      continue;
    }
    detector->configure(effective);
    // configure() must come before this line, which moves both the parameters and the detector
    // into the slot.
    slots.push_back(DetectorSlot{std::move(effective), manifest, std::move(detector), false});
  }
  return slots;
}

std::vector<DetectorSlot> configured_set(const CameraDetectConfig& config, const DetectorLoaders& loaders,
                                         std::span<const DetectorManifest* const> catalogue,
                                         const DetectorFactory& factory) {
  // Static, so that the reference bound to it below stays valid when a health detector has no
  // entry.
  static const json kNoConfiguration = json::object();
  const json* detectors = member(config.detect_config, "detectors");
  std::vector<DetectorSlot> slots;
  for (const DetectorManifest* manifest : catalogue) {
    if (manifest == nullptr) continue;
    const json* entry = detectors == nullptr ? nullptr : member(*detectors, manifest->code);
    // Only a boolean false disables: 0 or the text "false" does not. The test comes before the
    // health check, so health detectors can be switched off too.
    if (const json* enabled = entry == nullptr ? nullptr : member(*entry, "enabled");
        enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>()) {
      continue;
    }
    // For other detectors an empty object is not enough, while {"enabled": true} is, because it
    // has a member.
    const bool wanted =
        is_health_detector(manifest->code) || (entry != nullptr && entry->is_object() && !entry->empty());
    if (!wanted) continue;
    const json& configured = entry == nullptr ? kNoConfiguration : *entry;
    json effective = merge_detector_params(*manifest, configured);
    // Looked up in the configured entry, not in the merged parameters, so a "shadow" among the
    // manifest's defaults has no effect on the slot.
    const json* shadow = member(configured, "shadow");
    auto detector = make_detector(factory, manifest->code, loaders);
    if (!detector) {
      kLog.warn("vision detect: 相机 {} 的检测器 {} 未注册，跳过", config.camera_id, manifest->code);
      continue;
    }
    detector->configure(effective);
    slots.push_back(DetectorSlot{std::move(effective), manifest, std::move(detector),
                                 shadow != nullptr && shadow->is_boolean() && shadow->get<bool>()});
  }
  return slots;
}

}  // namespace

json merge_detector_params(const DetectorManifest& manifest, const json& configured) {
  json merged = manifest.default_params;
  if (!merged.is_object() || !configured.is_object()) return merged;
  // Defaults {"a":1,"b":{"x":1,"y":2}} with {"b":{"x":5}} give {"a":1,"b":{"x":5}}: "y" is lost. A
  // configured null also replaces its default.
  for (const auto& [key, value] : configured.items()) merged[key] = value;
  return merged;
}

// The slots keep pointers to the manifests, so the catalogue's entries must outlive the returned
// set.
std::vector<DetectorSlot> build_detector_set(const CameraDetectConfig& config, const DetectorLoaders& loaders,
                                             std::span<const DetectorManifest* const> catalogue,
                                             const DetectorFactory& factory) {
  // Presence decides, not content: once activations exist, detect_config is not read.
  if (config.activations) return activated_set(config, loaders, catalogue, factory);
  return configured_set(config, loaders, catalogue, factory);
}

EventPolicy event_policy_for(const DetectorSlot& slot, std::string_view event_code) {
  const json& params = slot.params;
  // A slot without a manifest gets an empty code and so falls through to the general branch below.
  const std::string_view code = slot.manifest != nullptr ? std::string_view(slot.manifest->code) : std::string_view();
  EventPolicy policy;
  // The event code is tested before the detector code, so these events have no persistence
  // whichever detector raises them.
  if (event_code == "camera_offline" || event_code == "link_unstable") {
    policy.persistence = 0;
  } else if (code == "intrusion") {
    // Absent gives 3, 0 is raised to 1 and 25 is cut to 10.
    const std::uint64_t seconds = whole_number(params, "persist_s").value_or(3);
    policy.persistence = std::clamp<std::uint64_t>(seconds, 1, 10);
  } else if (code == "camera_occlusion") {
    // Absent gives 30, 5 is raised to 10 and 600 is cut to 120.
    policy.persistence = std::clamp<std::uint64_t>(whole_number(params, "duration_s").value_or(30), 10, 120);
  } else if (code == "dock_door_open") {
    // Minutes, clamped before they become seconds.
    const auto minutes = whole_number(params, "threshold_min");
    // 2 minutes become 5 and so 300 s, 90 become 60 and so 3600 s, and absent gives 900 s.
    // Clamping first also keeps a huge value from overflowing the multiplication.
    policy.persistence = minutes ? std::clamp<std::uint64_t>(*minutes, 5, 60) * 60 : 900;
  } else {
    // No clamp here: any non-negative integer is used as given.
    policy.persistence = whole_number(params, "persistence_s").value_or(0);
  }
  // This and the aggregation window are read for every event, including those whose persistence
  // was fixed at 0. The fallback applies when the merged parameters lack a usable number, so a
  // manifest default comes before it.
  policy.recovery_hold = whole_number(params, "recovery_hold_s").value_or(30);
  policy.aggregation_window = whole_number(params, "aggregation_window_s").value_or(300);
  return policy;
}

}  // namespace corvane::vision
