/*
 * Turns the applied-automations JSON into records and answers what is asked of them for a
 * detection event: whether a rule listens to its code, whether the condition holds, and which area
 * the camera belongs to. The describe functions hold the field tables that let
 * load_applied_automations read the whole tree in one call. The matching functions work only on
 * their arguments and keep no state between calls. Neither rule test looks at enabled, shadow or
 * cooldown_s, so a caller that honours those has to do so itself.
 */
#include "core/records/edge_automation.hpp"

#include <cstdlib>

#include "core/base/atomic_file.hpp"

namespace corvane::edge {

const codec::RecordInfo& describe(codec::Tag<ExplicitZone>) {
  // Built once, on the first call, and shared afterwards; C++ makes the initialisation of a
  // function-local static thread-safe. The other tables below work the same way.
  static const codec::RecordInfo info =
      codec::record<ExplicitZone>("TargetZone::Explicit").field("zone_id", &ExplicitZone::zone_id);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<FollowTriggerZone>) {
  static const codec::RecordInfo info = codec::record<FollowTriggerZone>("TargetZone::FollowTriggerZone");
  return info;
}

const codec::TaggedInfo& describe(codec::Tag<TargetZone>) {
  // The labels stand in the order of the variant's alternatives, and nothing else here ties a
  // label to its type, so reorder both together.
  static const codec::TaggedInfo info =
      codec::tagged<TargetZone>("TargetZone", "kind", {"explicit", "follow-trigger-zone"});
  return info;
}

const codec::RecordInfo& describe(codec::Tag<EdgeBoxOwner>) {
  static const codec::RecordInfo info =
      codec::record<EdgeBoxOwner>("DeviceOwner::EdgeBox").field("hub_id", &EdgeBoxOwner::hub_id);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<DesktopHubOwner>) {
  static const codec::RecordInfo info =
      codec::record<DesktopHubOwner>("DeviceOwner::DesktopHub").field("hub_id", &DesktopHubOwner::hub_id);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<CloudDirectOwner>) {
  static const codec::RecordInfo info = codec::record<CloudDirectOwner>("DeviceOwner::CloudDirect");
  return info;
}

const codec::TaggedInfo& describe(codec::Tag<DeviceOwner>) {
  // Same positional pairing as TargetZone: "edge_box" is alternative 0, "cloud_direct" alternative
  // 2.
  static const codec::TaggedInfo info =
      codec::tagged<DeviceOwner>("DeviceOwner", "kind", {"edge_box", "desktop_hub", "cloud_direct"});
  return info;
}

const codec::RecordInfo& describe(codec::Tag<EdgeDevice>) {
  // The owner is required because a default-constructed DeviceOwner would hold its first
  // alternative, an EdgeBoxOwner with an empty hub_id, and so name an owner nobody had stated.
  static const codec::RecordInfo info = codec::record<EdgeDevice>("EdgeDevice", codec::kDefault)
                                            .field("device_id", &EdgeDevice::device_id, codec::kRequired)
                                            .field("device_code", &EdgeDevice::device_code)
                                            .field("name", &EdgeDevice::name)
                                            .field("area_id", &EdgeDevice::area_id)
                                            .field("owner", &EdgeDevice::owner, codec::kRequired)
                                            .field("endpoint", &EdgeDevice::endpoint)
                                            .field("capabilities", &EdgeDevice::capabilities)
                                            .field("health_status", &EdgeDevice::health_status);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<EdgeAction>) {
  static const codec::RecordInfo info = codec::record<EdgeAction>("EdgeAction", codec::kDefault)
                                            .field("code", &EdgeAction::code, codec::kRequired)
                                            .field("params", &EdgeAction::params)
                                            .field("target_zone", &EdgeAction::target_zone);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<EdgeRule>) {
  // Only the id is required; the defaults of the other members are the initialisers in the struct,
  // so changing one there changes how short rules are read.
  static const codec::RecordInfo info = codec::record<EdgeRule>("EdgeRule", codec::kDefault)
                                            .field("id", &EdgeRule::id, codec::kRequired)
                                            .field("name", &EdgeRule::name)
                                            .field("trigger_source", &EdgeRule::trigger_source)
                                            .field("trigger_code", &EdgeRule::trigger_code)
                                            .field("trigger_codes", &EdgeRule::trigger_codes)
                                            .field("condition", &EdgeRule::condition)
                                            .field("actions", &EdgeRule::actions)
                                            .field("binding_scope", &EdgeRule::binding_scope)
                                            .field("priority", &EdgeRule::priority)
                                            .field("enabled", &EdgeRule::enabled)
                                            .field("shadow", &EdgeRule::shadow)
                                            .field("current_version", &EdgeRule::current_version)
                                            .field("cooldown_s", &EdgeRule::cooldown_s);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<CameraArea>) {
  static const codec::RecordInfo info = codec::record<CameraArea>("CameraArea")
                                            .field("camera_id", &CameraArea::camera_id)
                                            .field("area_id", &CameraArea::area_id);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<ManifestAutomations>) {
  static const codec::RecordInfo info = codec::record<ManifestAutomations>("ManifestAutomations", codec::kDefault)
                                            .field("rules", &ManifestAutomations::rules)
                                            .field("devices", &ManifestAutomations::devices)
                                            .field("camera_areas", &ManifestAutomations::camera_areas);
  return info;
}

std::filesystem::path vision_cache_dir(const char* variable, std::string_view leaf) {
  const char* set = std::getenv(variable);
  // The variable's value is the whole path and leaf is not added: VISION_PACK_DIR=/data/p gives
  // /data/p, not /data/p/packs.
  if (set != nullptr && *set != '\0') return set;
  const char* home = std::getenv("HOME");
  const std::filesystem::path base = home != nullptr ? std::filesystem::path(home) : std::filesystem::path(".");
  return base / ".cache" / "quillory-vision" / leaf;
}

std::filesystem::path vision_pack_dir() { return vision_cache_dir("VISION_PACK_DIR", "packs"); }

std::optional<ManifestAutomations> load_applied_automations(const std::filesystem::path& pack_folder) {
  auto bytes = read_file_bytes(pack_folder / kAutomationsFileName);
  if (!bytes) return std::nullopt;
  auto automations = codec::read_json<ManifestAutomations>(*bytes);
  if (!automations) return std::nullopt;
  // The result is a named object, so without the move every rule and device would be copied.
  return std::move(*automations);
}

namespace {

constexpr std::string_view kVisionPrefix = "vision.";

// Strips one prefix at most: "vision.fall" becomes "fall", and a code without the prefix comes
// back unchanged. The result is a view into the caller's text and must not outlive it.
std::string_view without_vision_prefix(std::string_view code) {
  if (code.size() >= kVisionPrefix.size() && code.starts_with(kVisionPrefix)) code.remove_prefix(kVisionPrefix.size());
  return code;
}

bool text_equals(const nlohmann::json& test, std::string_view value) {
  // The type check has to come first, as get_ref throws on a value that is not a string. A number
  // never equals a text, so 3 does not match "3".
  return test.is_string() && test.get_ref<const std::string&>() == value;
}

// An array of texts one of which equals the value; an empty array never passes.
bool text_in(const nlohmann::json& test, std::string_view value) {
  // A bare text is not taken as a list of one: "severity_in": "high" fails, ["high"] can pass.
  // Elements that are not texts are skipped.
  if (!test.is_array()) return false;
  for (const auto& element : test) {
    if (text_equals(element, value)) return true;
  }
  return false;
}

// A subset test: each member of the test must be in the detail with an equal value, and extra
// detail members do not matter. {"count": 2} passes for {"count": 2, "side": "left"} but fails for
// {"count": 2.0}.
bool detail_matches(const nlohmann::json& test, const nlohmann::json* detail) {
  if (!test.is_object()) return false;
  // Decided before the detail is looked at, so an empty test passes even for an event without
  // detail.
  if (test.empty()) return true;
  if (detail == nullptr || !detail->is_object()) return false;
  for (auto it = test.begin(); it != test.end(); ++it) {
    const auto found = detail->find(it.key());
    if (found == detail->end() || !json_strictly_equal(*found, it.value())) return false;
  }
  return true;
}

}  // namespace

bool rule_matches_event_code(const EdgeRule& rule, std::string_view event_code) {
  if (rule.trigger_source != "vision") return false;
  // Only the rule's code is stripped; event_code is compared as given, so it is expected without
  // the prefix. The emptiness check keeps a rule with no trigger_code from matching an empty event
  // code.
  if (!rule.trigger_code.empty() && without_vision_prefix(rule.trigger_code) == event_code) return true;
  for (const auto& code : rule.trigger_codes) {
    if (without_vision_prefix(code) == event_code) return true;
  }
  return false;
}

bool condition_matches(const nlohmann::json& condition, const EdgeEvent& event) {
  if (!condition.is_object()) return true;
  for (auto it = condition.begin(); it != condition.end(); ++it) {
    const std::string& name = it.key();
    const nlohmann::json& test = it.value();
    // Starts as true so that an unknown name leaves the outcome alone. A misspelt test therefore
    // widens the rule instead of switching it off.
    bool passes = true;
    if (name == "severity") {
      passes = text_equals(test, event.severity);
    } else if (name == "severity_in") {
      passes = text_in(test, event.severity);
    } else if (name == "camera_id") {
      passes = text_equals(test, event.camera_id);
    } else if (name == "camera_id_in") {
      passes = text_in(test, event.camera_id);
    } else if (name == "entity_key" || name == "entity_key_eq") {
      passes = text_equals(test, event.entity_key);
    } else if (name == "detail_eq") {
      passes = detail_matches(test, event.detail);
    }
    // All tests are joined by "and": {"severity": "high", "camera_id_in": ["c1"]} needs both, and
    // the first failure ends the check.
    if (!passes) return false;
  }
  return true;
}

bool json_strictly_equal(const nlohmann::json& a, const nlohmann::json& b) {
  using Type = nlohmann::json::value_t;
  // The JSON library stores integers as signed or unsigned, and the same number can arrive as
  // either, so both types count as one kind here.
  const auto integer = [](const nlohmann::json& v) {
    return v.type() == Type::number_integer || v.type() == Type::number_unsigned;
  };
  if (integer(a) || integer(b)) {
    // An integer never equals a float, so 3 and 3.0 differ; the library's own == would convert and
    // call them equal.
    if (!integer(a) || !integer(b)) return false;
    const bool a_negative = a.type() == Type::number_integer && a.get<std::int64_t>() < 0;
    const bool b_negative = b.type() == Type::number_integer && b.get<std::int64_t>() < 0;
    // Signs are compared before values, because -1 read as unsigned is 18446744073709551615 and
    // would equal that number. Past this point two negatives fit int64 and two non-negatives fit
    // uint64.
    if (a_negative != b_negative) return false;
    if (a_negative) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::object: {
      // With equal sizes and unique keys, finding each member of a in b is enough; no second pass
      // from b is needed.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end() || !json_strictly_equal(it.value(), *other)) return false;
      }
      return true;
    }
    case Type::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_strictly_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Type::number_float: return a.get<double>() == b.get<double>();
    // Strings, booleans and null hold no nested numbers, so the library's comparison does not
    // loosen the integer and float rule.
    default: return a == b;
  }
}

// When a camera is listed twice the earlier entry wins, so list order matters. An unlisted camera
// gives nothing, which differs from an entry with an empty area_id.
std::optional<std::string> trigger_area_of(const ManifestAutomations& automations, std::string_view camera_id) {
  for (const auto& area : automations.camera_areas) {
    if (area.camera_id == camera_id) return area.area_id;
  }
  return std::nullopt;
}

}  // namespace corvane::edge
