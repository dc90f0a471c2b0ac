#pragma once
// Small records for the codec tests, shaped like the hub's own records.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/record_codec.hpp"

namespace codec_test {

namespace codec = corvane::codec;

enum class Color { kRed, kGreen, kBlue };
enum class Mode { kWeb, kStandalone };

// Three fields, the last two with defaults (like a printer snapshot).
struct Snapshot {
  std::string name;
  std::optional<std::string> model;
  std::uint32_t dpi = 203;
  bool operator==(const Snapshot&) const = default;
};

// Fourteen fields; the 5th has a default, the 6th has not (like a queued diagnostic event).
struct Event {
  std::uint64_t seq = 0;
  std::string level;
  std::string step;
  std::string message;
  std::optional<std::string> code;
  std::string occurred_at;
  std::optional<std::string> device;
  std::optional<std::string> job;
  std::optional<std::string> session;
  std::optional<std::string> camera;
  std::optional<Snapshot> printer;
  std::string hub_version;
  std::string os;
  std::uint32_t attempts = 0;
};

struct Numbers {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::size_t size = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;
  bool operator==(const Numbers&) const = default;
};

// Every other kind.
struct Mixed {
  std::string text;
  bool flag = false;
  Color color = Color::kRed;
  Mode mode = Mode::kWeb;
  corvane::WallTime at{};
  std::optional<corvane::WallTime> at_millis;
  std::optional<corvane::WallTime> at_offset;
  nlohmann::json extra;
  std::vector<Snapshot> printers;
  std::array<double, 3> triple{};
  std::map<std::string, std::uint32_t> counts;
  std::vector<std::optional<std::int32_t>> holes;
  std::string memo = "kept";  // memory only
  bool operator==(const Mixed&) const = default;
};

const codec::EnumInfo& describe(codec::Tag<Color>);
const codec::EnumInfo& describe(codec::Tag<Mode>);
const codec::RecordInfo& describe(codec::Tag<Snapshot>);
const codec::RecordInfo& describe(codec::Tag<Event>);
const codec::RecordInfo& describe(codec::Tag<Numbers>);
const codec::RecordInfo& describe(codec::Tag<Mixed>);

}  // namespace codec_test
