#pragma once
// NCI scales (Weigh-Tronix PC-905 and alike): a "W" CR request answered by one frame ended by ETX.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/devices/scale/scale_protocols.hpp"

namespace corvane::devices {

// Cuts everything before the first ETX (0x03); the ETX is consumed. Without ETX, more than 512 bytes
// are discarded as an empty frame.
FramerResult etx_framer(std::span<const std::uint8_t> buffer);

// Reads LF, weight line, CR, LF, status bytes, CR. The unit hint is not used.
FrameOutcome parse_nci_frame(std::span<const std::uint8_t> frame, const std::optional<std::string>& unit_hint);

// The bytes with every CR and LF removed.
std::vector<std::uint8_t> nci_status_bytes(std::span<const std::uint8_t> bytes);

}  // namespace corvane::devices
