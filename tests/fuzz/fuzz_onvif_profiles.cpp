// GetProfiles answers: any text gives profiles whose texts all appear in the answer, and every
// profile's window stays inside the answer and within its size limit.
#include <cstdint>
#include <string_view>

#include "core/vision/onvif_scan.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer = fuzz::as_text(data, size);
  const auto profiles = corvane::vision::parse_onvif_profiles(answer);
  for (const auto& p : profiles) {
    for (const std::string_view text : {std::string_view(p.token), std::string_view(p.name),
                                        std::string_view(p.encoding), std::string_view(p.source_token)}) {
      FUZZ_CHECK(answer.find(text) != std::string_view::npos, "a profile text is a piece of the answer");
    }
  }
  for (std::size_t start = 0; start <= size; start += 997) {
    const auto segment = corvane::vision::onvif_profile_segment(answer, start);
    FUZZ_CHECK(segment.size() <= corvane::vision::kProfileSegmentBytes, "the window keeps its limit");
    FUZZ_CHECK(segment.data() == answer.data() + start, "the window starts where asked");
  }
  return 0;
}
