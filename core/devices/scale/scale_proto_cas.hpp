#pragma once
// CAS scales: the fixed 22-byte "CAS-22" frame, and the comma-separated line of the HB/HBI models.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/devices/scale/scale_protocols.hpp"

namespace corvane::devices {

// Takes a complete 22-byte fixed frame (CR LF included) from the front; otherwise cuts a line.
FramerResult cas_framer(std::span<const std::uint8_t> buffer);

// Fixed form for 22-byte frames with commas at 2, 5 and 9; free form ("ST,GS,+ 1.5 kg") otherwise.
FrameOutcome parse_cas_frame(std::span<const std::uint8_t> frame, const std::optional<std::string>& unit_hint);

}  // namespace corvane::devices
