#pragma once
// Drives one serial framer and parser the way the reader engine does: bytes arrive in chunks, the
// framer cuts frames off the front of the buffer, each frame goes to the parser.
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/devices/scale/scale_protocols.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace fuzz {

inline void check_outcome(const corvane::devices::FrameOutcome& outcome) {
  using Kind = corvane::devices::FrameOutcome::Kind;
  if (outcome.kind == Kind::Reading) {
    FUZZ_CHECK(std::isfinite(outcome.reading.weight_g), "a reading is a finite weight");
  }
  if (outcome.kind == Kind::Invalid) FUZZ_CHECK(!outcome.message.empty(), "an invalid frame says why");
}

// The first byte picks the chunk size (and, for the generic parser, a unit hint); the rest is the wire.
inline void drive_serial(const std::uint8_t* data, std::size_t size, corvane::devices::Framer framer,
                         std::initializer_list<corvane::devices::Parser> parsers) {
  if (size == 0) return;
  const std::size_t chunk = 1 + data[0] % 64;
  static const char* const kHints[] = {nullptr, "g", "kg", "lb", "oz", "", " KG ", "t"};
  std::optional<std::string> hint;
  if (const char* h = kHints[(data[0] >> 6) % 4 + ((data[0] & 1) ? 4 : 0)]) hint = h;
  std::span<const std::uint8_t> wire(data + 1, size - 1);

  std::vector<std::uint8_t> buffer;
  std::size_t fed = 0;
  while (fed < wire.size()) {
    const std::size_t n = std::min(chunk, wire.size() - fed);
    buffer.insert(buffer.end(), wire.begin() + fed, wire.begin() + fed + n);
    fed += n;
    while (!buffer.empty()) {
      auto frame = framer(buffer);
      if (!frame) {
        FUZZ_CHECK(buffer.size() <= corvane::devices::kMaxUnterminatedFrame, "a framer gives up on a long buffer");
        break;
      }
      FUZZ_CHECK(frame->consumed >= 1 && frame->consumed <= buffer.size(), "a frame consumes 1 to all bytes");
      FUZZ_CHECK(frame->bytes.size() <= frame->consumed, "a frame holds no more than it consumed");
      for (auto parser : parsers) check_outcome(parser(frame->bytes, hint));
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(frame->consumed));
    }
  }
}

}  // namespace fuzz
