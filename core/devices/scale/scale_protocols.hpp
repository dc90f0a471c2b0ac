#pragma once
// Serial scale protocol presets, the framers and parsers they carry, and the number and unit helpers
// the parsers share. No input or output and no state: the reader engine owns port, buffer and timing.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/record_codec.hpp"
#include "core/base/text.hpp"
#include "core/config/printer_scale_entries.hpp"
#include "core/devices/scale/scale_line_splitter.hpp"

namespace corvane::devices {

struct ScaleReading {
  std::string unit;  // as the parser found it, or as configured
  double weight_g = 0.0;
  bool stable = false;

  bool operator==(const ScaleReading&) const = default;
};
// As the window sees it: weight_g, unit, stable; a weight that is not finite is written as null.
const codec::RecordInfo& describe(codec::Tag<ScaleReading>);

// One serial scale protocol offered to the user: the preset's code and its serial values.
struct ScaleProtocolPreset {
  std::string code;
  std::string name_key;  // "scale.proto." + code
  std::uint32_t baud = 9600;
  std::uint8_t data_bits = 8;
  std::string parity;  // "none" or "even"
  std::uint8_t stop_bits = 1;
  bool poll = false;  // true: each reading is asked for with a request

  bool operator==(const ScaleProtocolPreset&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<ScaleProtocolPreset>);

// What a parser makes of one frame.
struct FrameOutcome {
  enum class Kind {
    Reading,    // `reading` is set
    NoReading,  // the frame holds no weight; dropped silently
    Overload,
    Invalid,  // `message` says why
  };
  Kind kind = Kind::NoReading;
  ScaleReading reading;
  std::string message;

  static FrameOutcome of(ScaleReading reading) { return {Kind::Reading, std::move(reading), {}}; }
  static FrameOutcome no_reading() { return {Kind::NoReading, {}, {}}; }
  static FrameOutcome overload() { return {Kind::Overload, {}, {}}; }
  static FrameOutcome invalid(std::string message) { return {Kind::Invalid, {}, std::move(message)}; }
  bool operator==(const FrameOutcome&) const = default;
};

// Only the generic ASCII parser reads the unit hint.
using Parser = FrameOutcome (*)(std::span<const std::uint8_t> frame, const std::optional<std::string>& unit_hint);

// One built-in preset; its serial values are the defaults offered for a new scale.
struct ScalePreset {
  std::string_view code;
  std::string_view name_key;
  std::string_view parity;  // "none" or "even"
  Framer framer = nullptr;
  Parser parser = nullptr;
  std::span<const std::uint8_t> poll_command;  // empty: the scale streams on its own
  std::optional<std::chrono::milliseconds> poll_interval;
  std::uint32_t baud = 9600;
  std::uint8_t data_bits = 8;
  std::uint8_t stop_bits = 1;
};

// The preset resolved for one configured scale, with that scale's own serial values.
struct ScaleProtocol {
  std::string id;
  std::string parity;
  std::optional<std::string> unit_hint;
  std::string name_key;
  Framer framer = nullptr;
  Parser parser = nullptr;
  std::vector<std::uint8_t> poll_command;
  std::optional<std::chrono::milliseconds> poll_interval;
  std::uint32_t baud = 9600;
  std::uint8_t data_bits = 8;
  std::uint8_t stop_bits = 1;
};

// Looks a preset up by id (trimmed, case-sensitive): "" and "custom_ascii" give generic_ascii,
// "cas_continuous" gives cas. Unknown ids give nullptr. The record lives for the whole program.
const ScalePreset* scale_protocol_presets(std::string_view id);

// The protocol for a configured scale: the preset's framing, parsing and polling with the entry's own
// serial values and unit hint (the preset's serial values are only the defaults the window lists).
std::optional<ScaleProtocol> preset_for_entry(std::string_view id, const config::ScaleEntry& entry);
// The generic ASCII protocol under the id "custom_ascii".
ScaleProtocol custom_ascii_preset(const config::ScaleEntry& entry);

// The preset list shown by the window: a JSON array of ScaleProtocolPreset records,
// the five presets followed by custom_ascii.
std::string list_scale_presets();

// Framers and parsers of the presets defined here (nci and cas have modules of their own).
FramerResult toledo_framer(std::span<const std::uint8_t> buffer);
FrameOutcome parse_generic_ascii(std::span<const std::uint8_t> frame, const std::optional<std::string>& unit_hint);
FrameOutcome parse_toledo_frame(std::span<const std::uint8_t> frame, const std::optional<std::string>& unit_hint);
FrameOutcome parse_and_frame(std::span<const std::uint8_t> frame, const std::optional<std::string>& unit_hint);

// Grams for a value in a unit word (trimmed, any ASCII case): g, t, lb/lbs, mg, kg, oz. None for
// another word, or when the grams are beyond the range of double.
std::optional<double> to_grams(double value, std::string_view unit);

struct FoundNumber {
  double value = 0.0;
  std::size_t end = 0;  // byte index just past the number
};
// The first decimal number at or after `start`, with an optional sign directly in front.
std::optional<FoundNumber> find_number(std::string_view text, std::size_t start);

// The first unit word (kg, mg, lb, oz, g, t; lower case) at or after `start` that is not followed by
// an ASCII letter.
std::optional<std::string> find_unit_word(std::string_view text, std::size_t start);

// A frame's bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);
// A decimal floating-point number filling the whole text (optional sign, digits, '.', exponent);
// never locale-dependent. Non-finite values are refused.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace corvane::devices
