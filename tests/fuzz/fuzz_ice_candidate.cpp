// Candidate lines: a line read without error is written in the usual form and reads back to the
// same candidate.
#include <cstdint>

#include "core/live/webrtc/sdp.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace webrtc = corvane::live::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  auto c = webrtc::parse_candidate(text);
  if (!c) return 0;
  FUZZ_CHECK(text.size() <= webrtc::kMaxCandidateLine, "a long line is refused");
  FUZZ_CHECK(c->transport == "udp", "only UDP is read");
  const auto line = webrtc::format_candidate(*c);
  auto back = webrtc::parse_candidate(line);
  FUZZ_CHECK(back.has_value(), "a written candidate reads back");
  FUZZ_CHECK(back->foundation == c->foundation && back->component == c->component && back->priority == c->priority &&
                 back->address == c->address && back->type == c->type,
             "the candidate reads back unchanged");
  return 0;
}
