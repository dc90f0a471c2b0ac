#pragma once
// The applied-automations file of the detector pack folder (`automations-applied.json`): rules,
// devices and camera areas that edge automation applies to detection events. The hub only reads it,
// afresh for every event; nothing is cached and read failures are not reported.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/record_codec.hpp"

namespace corvane::edge {

inline constexpr std::string_view kAutomationsFileName = "automations-applied.json";

// ---- Target area of an action: `kind` "explicit" (with `zone_id`) or "follow-trigger-zone" ----
struct ExplicitZone {
  std::string zone_id;
  bool operator==(const ExplicitZone&) const = default;
};
// The area of the camera that saw the event.
struct FollowTriggerZone {
  bool operator==(const FollowTriggerZone&) const = default;
};
using TargetZone = std::variant<ExplicitZone, FollowTriggerZone>;

// ---- Who drives a device: `kind` "edge_box", "desktop_hub" (both with `hub_id`) or "cloud_direct" ----
struct EdgeBoxOwner {
  std::string hub_id;
  bool operator==(const EdgeBoxOwner&) const = default;
};
struct DesktopHubOwner {
  std::string hub_id;
  bool operator==(const DesktopHubOwner&) const = default;
};
struct CloudDirectOwner {
  bool operator==(const CloudDirectOwner&) const = default;
};
using DeviceOwner = std::variant<EdgeBoxOwner, DesktopHubOwner, CloudDirectOwner>;

struct EdgeDevice {
  std::string device_id;
  std::string device_code;
  std::string name;
  std::optional<std::string> area_id;
  DeviceOwner owner;
  std::optional<std::string> endpoint;  // absent or empty: the device cannot be reached
  std::vector<std::string> capabilities;
  std::string health_status;  // exactly "offline": the device cannot be reached
};

struct EdgeAction {
  std::string code;
  nlohmann::json params;  // a text member `device_ref` names one device
  std::optional<TargetZone> target_zone;
};

struct EdgeRule {
  std::string id;
  std::string name;
  std::string trigger_source = "vision";
  std::string trigger_code;  // empty: no code
  std::vector<std::string> trigger_codes;
  nlohmann::json condition;  // see condition_matches
  std::vector<EdgeAction> actions;
  nlohmann::json binding_scope;  // kept, not consulted
  std::int64_t priority = 0;     // kept; rules run in list order
  bool enabled = true;
  bool shadow = false;  // actions are only proposed
  std::int64_t current_version = 1;
  std::uint64_t cooldown_s = 0;  // per triggering area; 0: none
};

struct CameraArea {
  std::string camera_id;
  std::string area_id;
};

struct ManifestAutomations {
  std::vector<EdgeRule> rules;
  std::vector<EdgeDevice> devices;
  std::vector<CameraArea> camera_areas;
};

const codec::TaggedInfo& describe(codec::Tag<TargetZone>);
const codec::TaggedInfo& describe(codec::Tag<DeviceOwner>);
const codec::RecordInfo& describe(codec::Tag<ExplicitZone>);
const codec::RecordInfo& describe(codec::Tag<FollowTriggerZone>);
const codec::RecordInfo& describe(codec::Tag<EdgeBoxOwner>);
const codec::RecordInfo& describe(codec::Tag<DesktopHubOwner>);
const codec::RecordInfo& describe(codec::Tag<CloudDirectOwner>);
const codec::RecordInfo& describe(codec::Tag<EdgeDevice>);
const codec::RecordInfo& describe(codec::Tag<EdgeAction>);
const codec::RecordInfo& describe(codec::Tag<EdgeRule>);
const codec::RecordInfo& describe(codec::Tag<CameraArea>);
const codec::RecordInfo& describe(codec::Tag<ManifestAutomations>);

// The environment variable `variable` when set and not empty, else $HOME/.cache/quillory-vision/<leaf>
// ("." in place of HOME when HOME is not set). Recomputed on every call; nothing is created.
std::filesystem::path vision_cache_dir(const char* variable, std::string_view leaf);

// The detector pack folder: VISION_PACK_DIR when set and not empty, else
// $HOME/.cache/quillory-vision/packs ("." in place of HOME when HOME is not set).
std::filesystem::path vision_pack_dir();

// `automations-applied.json` of the folder, or nothing when it is missing, unreadable or invalid
// (one bad element spoils the whole file). The error is dropped on purpose: a file being replaced
// from outside is an ordinary state, and the next event reads it again.
std::optional<ManifestAutomations> load_applied_automations(const std::filesystem::path& pack_folder);

// What the rule tests look at in a detection event.
struct EdgeEvent {
  std::string_view code;
  std::string_view severity;
  std::string_view camera_id;
  std::string_view entity_key;
  const nlohmann::json* detail = nullptr;  // none counts as not an object
  std::string_view detector_code;
};

// True when the rule's source is exactly "vision" and the code equals one of `trigger_codes` or a
// non-empty `trigger_code`; a rule code starting "vision." (7 bytes or more) is compared without it.
bool rule_matches_event_code(const EdgeRule& rule, std::string_view event_code);

// True when the condition is not an object or is empty, else when every known test passes
// (`severity`, `severity_in`, `camera_id`, `camera_id_in`, `entity_key`, `entity_key_eq`,
// `detail_eq`); other members are ignored.
bool condition_matches(const nlohmann::json& condition, const EdgeEvent& event);

// JSON equality for `detail_eq`: same type and content; integers (signed or unsigned) by value,
// floats only with floats, objects regardless of member order, arrays in order.
bool json_strictly_equal(const nlohmann::json& a, const nlohmann::json& b);

// The triggering area of a camera: the first `camera_areas` entry naming it.
std::optional<std::string> trigger_area_of(const ManifestAutomations& automations, std::string_view camera_id);

}  // namespace corvane::edge
