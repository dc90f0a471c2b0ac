// Compound RTCP from the viewer: reading never runs past the packet, and the sequence numbers a
// NACK asks for, written as a NACK again, read back as the same set.
#include <cstdint>
#include <set>

#include "core/live/webrtc/rtp_h264.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace webrtc = corvane::live::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::as_text(data, size);
  constexpr std::uint32_t kSsrc = 0x11223344;
  auto feedback = webrtc::parse_rtcp_compound(bytes, kSsrc);
  if (!feedback) return 0;
  FUZZ_CHECK(size % 4 == 0, "a read compound packet is whole 32-bit words");
  if (feedback->nacked.empty()) return 0;
  auto again = webrtc::parse_rtcp_compound(webrtc::build_nack_for_tests(1, kSsrc, feedback->nacked), kSsrc);
  FUZZ_CHECK(again.has_value(), "a written NACK reads back");
  const std::set<std::uint16_t> asked(feedback->nacked.begin(), feedback->nacked.end());
  const std::set<std::uint16_t> back(again->nacked.begin(), again->nacked.end());
  FUZZ_CHECK(asked == back, "the NACK asks for the same packets");
  return 0;
}
