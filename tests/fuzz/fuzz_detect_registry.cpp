// A camera's detector set and event policies from any detector configuration and activations: the
// set never throws, keeps catalogue or activation order, merges every configured member over the
// defaults, and each policy stays inside its clamps.
//
// Input: one JSON text. Its member "detect_config" (else the whole value) is the camera's detector
// configuration; a member "activations" that is an array gives the activation list, one
// [code, params] pair per element (a non-text code counts as ""; a missing params as null).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/vision/detectors/vision_detectors.hpp"
#include "core/vision/workers/vision_detect_registry.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using corvane::vision::DetectorManifest;
using corvane::vision::DetectorSlot;
using nlohmann::json;

// Stands in for the detectors that are not built yet; remembers what it was configured with.
class StandIn final : public corvane::vision::Detector {
 public:
  explicit StandIn(const DetectorManifest& manifest) : manifest_(manifest) {}
  const DetectorManifest& manifest() const override { return manifest_; }
  void configure(const json& params) override {
    configured = params;
    ++configure_calls;
  }
  std::vector<corvane::vision::DetectorOutput> process(const corvane::vision::DetectorFrame*,
                                                       corvane::WallTime) override {
    return {};
  }
  // A copy of the last parameters given, which check_merge compares with the slot's own; the count
  // beside it tells one configure call from repeated ones.
  json configured;
  int configure_calls = 0;

 private:
  const DetectorManifest& manifest_;
};

// Finds the manifest by address, not by code. A pointer that is not in the catalogue gives the
// catalogue's size, which a caller can test for as out of range.
std::size_t catalogue_index(const DetectorManifest* manifest) {
  const auto& catalogue = corvane::vision::detector_catalogue();
  return static_cast<std::size_t>(std::find(catalogue.begin(), catalogue.end(), manifest) - catalogue.begin());
}

// The event code is tested before the detector's code, so an offline or unstable event must have
// persistence 0 even on a detector with a range of its own, such as intrusion with its minimum of
// 1.
void check_policy(const DetectorSlot& slot, std::string_view event_code) {
  const auto policy = corvane::vision::event_policy_for(slot, event_code);
  const std::string& code = slot.manifest->code;
  if (event_code == "camera_offline" || event_code == "link_unstable") {
    FUZZ_CHECK(policy.persistence == 0, "offline and unstable open at once");
  } else if (code == "intrusion") {
    FUZZ_CHECK(policy.persistence >= 1 && policy.persistence <= 10, "intrusion persistence 1-10 s");
  } else if (code == "camera_occlusion") {
    FUZZ_CHECK(policy.persistence >= 10 && policy.persistence <= 120, "occlusion persistence 10-120 s");
  } else if (code == "dock_door_open") {
    FUZZ_CHECK(policy.persistence >= 300 && policy.persistence <= 3600 && policy.persistence % 60 == 0,
               "door persistence whole minutes 5-60");
  }
}

// Defaults a=1, b=2 with configured b=5, c=6 must give a=1, b=5, c=6. Values are compared whole,
// so a configured object replaces a default object instead of blending with it. A configuration
// that is not an object must leave the defaults as they were.
void check_merge(const DetectorSlot& slot, const json& configured) {
  FUZZ_CHECK(slot.params.is_object(), "effective parameters are an object");
  for (const auto& [key, value] : slot.manifest->default_params.items()) {
    FUZZ_CHECK(slot.params.contains(key), "every default key stays");
    if (!configured.is_object() || !configured.contains(key))
      FUZZ_CHECK(slot.params[key] == value, "unset default kept");
  }
  if (configured.is_object()) {
    for (const auto& [key, value] : configured.items()) FUZZ_CHECK(slot.params[key] == value, "configured member wins");
  }
  const auto* stand_in = dynamic_cast<const StandIn*>(slot.detector.get());
  if (stand_in != nullptr) {
    FUZZ_CHECK(stand_in->configure_calls == 1 && stand_in->configured == slot.params,
               "configured once with the slot's");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = corvane::codec::parse_json(fuzz::as_text(data, size));
  if (!parsed) return 0;
  const json& input = *parsed;

  corvane::vision::CameraDetectConfig config;
  config.camera_id = "cam";
  config.detect_config = input.is_object() && input.contains("detect_config") ? input["detect_config"] : input;
  if (input.is_object() && input.contains("activations") && input["activations"].is_array()) {
    // Set even for an empty array: an empty list takes the activation branch below and allows no
    // slots, whereas a missing list takes the catalogue branch.
    config.activations.emplace();
    for (const auto& element : input["activations"]) {
      std::string code;
      json params;
      if (element.is_array() && !element.empty() && element[0].is_string()) code = element[0].get<std::string>();
      if (element.is_array() && element.size() > 1) params = element[1];
      config.activations->emplace_back(std::move(code), std::move(params));
    }
  }

  const corvane::vision::DetectorFactory factory =
      [](std::string_view code,
         const corvane::vision::DetectorLoaders& loaders) -> std::unique_ptr<corvane::vision::Detector> {
    if (auto real = corvane::vision::create_detector(code, loaders)) return real;
    // Every third catalogue code cannot be made, so the warning path runs too.
    for (const auto* manifest : corvane::vision::detector_catalogue()) {
      if (manifest->code == code && catalogue_index(manifest) % 3 != 2) return std::make_unique<StandIn>(*manifest);
    }
    return nullptr;
  };

  // A failed FUZZ_CHECK aborts instead of throwing, so the catch below cannot swallow it.
  try {
    const auto slots = corvane::vision::build_detector_set(config, {}, corvane::vision::detector_catalogue(), factory);
    if (config.activations) {
      FUZZ_CHECK(slots.size() <= config.activations->size(), "at most one slot per activation");
      // Both lists are walked forward once. Activations that gave no slot are skipped and a
      // matched one is used up, so two slots of the same code need two activations: A, B, A may
      // give slots A, A, matched at 0 and 2.
      std::size_t next = 0;
      for (const auto& slot : slots) {
        while (next < config.activations->size() && (*config.activations)[next].first != slot.manifest->code) ++next;
        FUZZ_CHECK(next < config.activations->size(), "slots follow the activation order");
        FUZZ_CHECK(!slot.shadow, "activated slots never shadow");
        check_merge(slot, (*config.activations)[next].second);
        ++next;
      }
    } else {
      // The contains test comes before operator[] because config is not const here, and looking up
      // a missing key would insert a null member.
      const json* detectors = config.detect_config.is_object() && config.detect_config.contains("detectors")
                                  ? &config.detect_config["detectors"]
                                  : nullptr;
      std::size_t last = 0;
      // Lets the first slot sit at index 0 although last also starts at 0. After it the index must
      // rise strictly: 0, 2, 3 passes and 0, 2, 2 fails.
      bool first = true;
      for (const auto& slot : slots) {
        const std::size_t index = catalogue_index(slot.manifest);
        FUZZ_CHECK(index < corvane::vision::detector_catalogue().size(), "a slot's manifest is in the catalogue");
        FUZZ_CHECK(first || index > last, "catalogue order, each detector once");
        first = false;
        last = index;
        const json none = json::object();
        const json& entry = detectors != nullptr && detectors->is_object() && detectors->contains(slot.manifest->code)
                                ? (*detectors)[slot.manifest->code]
                                : none;
        check_merge(slot, entry);
        // A number 1 or a text "true" does not equal the boolean, so neither may switch shadow on.
        FUZZ_CHECK(slot.shadow == (entry.is_object() && entry.contains("shadow") && entry["shadow"] == true),
                   "shadow only from a boolean true");
      }
    }
    for (const auto& slot : slots) {
      FUZZ_CHECK(slot.detector != nullptr && slot.manifest != nullptr, "a slot is whole");
      for (const auto& event_code : slot.manifest->event_codes) check_policy(slot, event_code);
      // Tried even on a slot whose manifest does not list this code, since its rule holds whatever
      // the detector.
      check_policy(slot, "link_unstable");
    }
  } catch (...) {
    FUZZ_CHECK(false, "the registry never throws");
  }
  return 0;
}
