#pragma once
// The per-camera detection plan that the vision sync pass builds from cloud rows and the detection
// runtime runs: which detectors, the camera's identity for event payloads, and the warehouse's
// closed hours. Plain values, copied freely.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::vision {

// A weekly window of closed hours. Day 0 is Sunday, 6 Saturday. start and end are minutes of the
// day (0-1439); an end at or before its start runs across midnight into the next day.
struct WeeklyWindow {
  std::vector<std::uint8_t> days;
  std::uint16_t start = 0;
  std::uint16_t end = 0;

  bool operator==(const WeeklyWindow&) const = default;
};

// A wall-clock reading without offset (date, time and fraction), read in the schedule's zone.
using LocalDateTime = std::chrono::local_time<std::chrono::nanoseconds>;

// An exemption from closed hours: from (inclusive) to (exclusive), both local to the schedule's zone.
struct DateTimeRange {
  LocalDateTime from{};
  LocalDateTime to{};

  bool operator==(const DateTimeRange&) const = default;
};

// A warehouse's closed hours.
struct ClosedSchedule {
  std::vector<WeeklyWindow> windows;
  std::vector<DateTimeRange> exemptions;
  std::string timezone = "UTC";  // a time-zone database name; a name that does not resolve counts as UTC

  bool operator==(const ClosedSchedule&) const = default;
};

// One camera's detection plan.
struct CameraDetectConfig {
  std::string camera_id;
  std::string organization_id;
  std::string name;  // display name, may be empty
  std::optional<std::string> label;
  std::optional<std::string> hub_id;
  std::optional<std::string> warehouse_id;
  std::optional<std::string> target_kind;  // kind of the camera's primary binding, e.g. "packing_station", "zone"
  std::optional<std::string> target_ref;
  std::optional<std::string> nvr_key;  // "nvr:<host>" for NVR channels
  nlohmann::json detect_config = nlohmann::json::object();
  ClosedSchedule schedule;
  std::string config_fingerprint;  // 16 lower-case hex digits over the plan's inputs
  // (detector code, parameters) pairs; present only when activations decide the detector set.
  std::optional<std::vector<std::pair<std::string, nlohmann::json>>> activations;

  bool operator==(const CameraDetectConfig&) const = default;
};

}  // namespace corvane::vision
